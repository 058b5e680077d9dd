/* realloc and reallocarray: from null they give a tracked block, size 0
 * releases, reallocarray keeps its overflow check, and a block keeps its
 * owner when it is resized. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "mapping_case.h"

int main(void) {
    char* early = realloc(NULL, 32);
    strcpy(early, "early");
    mapping_switch_on();

    char* block = realloc(NULL, 10);
    CHECK(mapping_is_jvm_block(block));
    CHECK(mapping_tag_is(mapping_tag_of(block), "realloc_from_null.c", __LINE__ - 2));
    CHECK(mapping_category_of(block) == VORLAP_TRACK_CATEGORY);
    memcpy(block, "123456789", 10);
    block = realloc(block, 5000);
    CHECK(mapping_is_jvm_block(block) && strcmp(block, "123456789") == 0);

    int* numbers = reallocarray(NULL, 100, sizeof(int));
    CHECK(mapping_is_jvm_block(numbers));
    numbers[99] = 7;
    errno = 0;
    CHECK(reallocarray(numbers, SIZE_MAX / 2, 4) == NULL && errno == ENOMEM);
    CHECK(mapping_is_jvm_block(numbers) && numbers[99] == 7);
    numbers = reallocarray(numbers, 200, sizeof(int));
    CHECK(mapping_is_jvm_block(numbers) && numbers[99] == 7);

    /* A libc block resized after the switch-over stays libc's. */
    early = realloc(early, 4000);
    CHECK(!mapping_is_jvm_block(early) && strcmp(early, "early") == 0);
    CHECK(realloc(early, 0) == NULL);

    /* Size 0 releases the block, as glibc's realloc does. */
    const size_t frees = mapping_jvm_frees();
    CHECK(realloc(block, 0) == NULL);
    CHECK(mapping_jvm_frees() == frees + 1 && !mapping_is_jvm_block(block));
    CHECK(reallocarray(numbers, 0, sizeof(int)) == NULL && !mapping_is_jvm_block(numbers));

    /* A refused resize leaves the block as it was. */
    char* kept = malloc(8);
    strcpy(kept, "kept");
    mapping_refuse_next();
    CHECK(realloc(kept, 1 << 20) == NULL);
    CHECK(mapping_is_jvm_block(kept) && strcmp(kept, "kept") == 0);
    free(kept);
    return mapping_finish("realloc_from_null");
}
