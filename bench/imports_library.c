/* A library's own heap pair, built twice: once named for tracking, once
 * not (its free then routed by ownership). */
#include <stdlib.h>

void imports_library_pair(size_t size) {
    void* block = malloc(size);
    __asm__ volatile("" : : "r"(block) : "memory");
    free(block);
}
