/* Blocks that stay libc's: aligned allocations and the blocks libc
 * allocates for its caller. The mapped free returns each to libc. */
#define _GNU_SOURCE
#include <dirent.h>
#include <limits.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mapping_case.h"

static int keepAll(const struct dirent* entry) { return entry != NULL; }

int main(void) {
    mapping_switch_on();
    void* blocks[5] = {NULL};
    CHECK(posix_memalign(&blocks[0], 64, 100) == 0);
    blocks[1] = aligned_alloc(128, 256);
    blocks[2] = memalign(256, 10);
    blocks[3] = valloc(100);
    blocks[4] = pvalloc(100);
    for (int i = 0; i < 5; ++i) {
        CHECK(blocks[i] != NULL && !mapping_is_jvm_block(blocks[i]));
        free(blocks[i]);
    }
    /* A libc block resized by the mapped realloc stays libc's. */
    void* aligned = aligned_alloc(64, 64);
    aligned = realloc(aligned, 1000);
    CHECK(aligned != NULL && !mapping_is_jvm_block(aligned));
    free(aligned);

    char* printed = NULL;
    CHECK(asprintf(&printed, "%d-%s", 42, "x") == 4 && !mapping_is_jvm_block(printed));
    free(printed);
    char* resolved = realpath(".", NULL);
    CHECK(resolved != NULL && !mapping_is_jvm_block(resolved));
    free(resolved);
    struct dirent** entries = NULL;
    const int count = scandir(".", &entries, keepAll, alphasort);
    CHECK(count >= 2);
    for (int i = 0; i < count; ++i) free(entries[i]);
    free(entries);

    /* Beside them, a tracked block. */
    char* tracked = strdup("tracked");
    CHECK(mapping_is_jvm_block(tracked));
    CHECK(mapping_tag_is(mapping_tag_of(tracked), "libc_blocks.c", __LINE__ - 2));
    free(tracked);
    return mapping_finish("libc_blocks");
}
