/* Built mapped in every dialect and linked in every order: its blocks must
 * be tracked under the category, tagged with their lines. */
#define _XOPEN_SOURCE 700
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mapping_case.h"

#ifdef PROBE_WITH_LIBRARY
void* probe_library_allocate(size_t size);
void probe_library_release(void* block);
#endif

int main(void) {
    void* block;
    char* copy;
    size_t frees;

    mapping_switch_on();
    block = malloc(16);
    CHECK(mapping_is_jvm_block(block) && mapping_category_of(block) == 41);
    CHECK(mapping_tag_is(mapping_tag_of(block), "probe.c", __LINE__ - 2));
    block = realloc(block, 4000);
    copy = strdup("probe");
    CHECK(mapping_is_jvm_block(block) && mapping_is_jvm_block(copy));
    frees = mapping_jvm_frees();
    free(copy);
    (free)(block);
    CHECK(mapping_jvm_frees() == frees + 2);
#ifdef PROBE_WITH_LIBRARY
    /* A block of the mapped library, released by this file and the other
     * way round. */
    block = probe_library_allocate(24);
    CHECK(mapping_is_jvm_block(block) && mapping_tag_is(mapping_tag_of(block), "probe_library.c", 7));
    free(block);
    probe_library_release(malloc(8));
    CHECK(mapping_jvm_frees() == frees + 4);
#endif
    return mapping_finish("probe");
}
