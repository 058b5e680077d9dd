// C++ after the mapped names are lifted: std::free, std::realloc and the
// names themselves reach the library by symbol.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mapping_case.h"

#undef malloc
#undef realloc
#undef free
#undef strdup

namespace {
bool trackedByName(const void* block) {
    return mapping_is_jvm_block(block) && mapping_category_of(block) == 41 &&
           mapping_tag_is(mapping_tag_of(block), "undef_names_cxx.cpp", 0);
}
}  // namespace

int main() {
    mapping_switch_on();
    void* a = std::malloc(16);
    CHECK(trackedByName(a));
    a = std::realloc(a, 2000);
    CHECK(trackedByName(a));
    const size_t frees = mapping_jvm_frees();
    std::free(a);
    void (*release)(void*) = std::free;
    char* s = strdup("x");
    CHECK(trackedByName(s));
    release(s);
    CHECK(mapping_jvm_frees() == frees + 2);
    return mapping_finish("undef_names_cxx");
}
