// Built mapped in every C++ dialect: its blocks must be tracked under the
// category, tagged with their lines, also once the file lifts the names.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mapping_case.h"

static void checkLiftedNames();

int main() {
    mapping_switch_on();
    void* block = std::malloc(16);
    CHECK(mapping_is_jvm_block(block) && mapping_category_of(block) == 41);
    CHECK(mapping_tag_is(mapping_tag_of(block), "probe.cpp", __LINE__ - 2));
    block = std::realloc(block, 4000);
    char* copy = strdup("probe");
    std::string text(copy);
    CHECK(mapping_is_jvm_block(block) && mapping_is_jvm_block(copy) && text == "probe");
    const size_t frees = mapping_jvm_frees();
    std::free(copy);
    free(block);
    CHECK(mapping_jvm_frees() == frees + 2);
    checkLiftedNames();
    return mapping_finish("probe");
}

#undef calloc
#undef free
static void checkLiftedNames() {
    void* block = calloc(1, 8);
    CHECK(mapping_is_jvm_block(block) && mapping_category_of(block) == 41);
    const size_t frees = mapping_jvm_frees();
    std::free(block);
    CHECK(mapping_jvm_frees() == frees + 1);
}
