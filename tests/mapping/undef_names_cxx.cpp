// C++ after the mapped names are lifted: std::free, std::realloc and the
// names themselves reach the library by symbol, with either compiler.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mapping_case.h"

#undef malloc
#undef calloc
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
    void* b = ::calloc(2, 8);
    CHECK(trackedByName(b));
    b = ::realloc(b, 3000);
    CHECK(trackedByName(b));
    const size_t frees = mapping_jvm_frees();
    std::free(a);
    ::free(b);
    void (*release)(void*) = std::free;
    char* s = strdup("x");
    CHECK(trackedByName(s));
    release(s);
    void (*global_release)(void*) = &::free;
    void* c = ::malloc(8);
    CHECK(trackedByName(c));
    global_release(c);
    CHECK(mapping_jvm_frees() == frees + 4);
    return mapping_finish("undef_names_cxx");
}
