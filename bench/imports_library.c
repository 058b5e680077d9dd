/* A library's own heap pair, built twice: once named for tracking, once
 * not (its free then routed by ownership). */
#include <stdlib.h>

void imports_library_pair(size_t size) {
    void* block = malloc(size);
    __asm__ volatile("" : : "r"(block) : "memory");
    free(block);
}

/* The same pair three calls down, so that a tag of four frames has four
 * in the library and its caller. */
__attribute__((noinline)) static void* nestedAllocate(size_t size, int depth) {
    void* block = depth == 0 ? malloc(size) : nestedAllocate(size, depth - 1);
    __asm__ volatile("" : : "r"(block) : "memory");
    return block;
}

void imports_library_nested_pair(size_t size) {
    void* block = nestedAllocate(size, 2);
    free(block);
}

/* An aligned pair: beyond the category allocator's alignment, so that a
 * tracked one is served from an over-allocated block. */
void imports_library_aligned_pair(size_t size) {
    void* block = aligned_alloc(64, size);
    __asm__ volatile("" : : "r"(block) : "memory");
    free(block);
}
