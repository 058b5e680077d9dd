/* <malloc.h> after <stdlib.h>: both declare the heap functions, and the
 * second must read its declarations unmapped. */
#include <stdlib.h>
#include <malloc.h>
#include <string.h>

#include "mapping_case.h"

int main(void) {
    mapping_switch_on();
    void* block = malloc(100);
    CHECK(mapping_is_jvm_block(block));
    CHECK(mapping_tag_is(mapping_tag_of(block), "malloc_h_after_stdlib.c", __LINE__ - 2));
    void* aligned = memalign(64, 100);
    CHECK(aligned != NULL && !mapping_is_jvm_block(aligned));
    free(aligned);
    /* reallocarray is <malloc.h>'s too. */
    block = reallocarray(block, 50, 4);
    CHECK(mapping_is_jvm_block(block));
    free(block);
    return mapping_finish("malloc_h_after_stdlib");
}
