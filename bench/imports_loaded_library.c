/* A library that requests while it loads: its constructor's blocks, given
 * back by its destructor, so that every load and unload is the same work.
 * Built twice: named for tracking, and not. */
#include <stdlib.h>

enum { BLOCKS = 8 };
static void* blocks[BLOCKS];

__attribute__((constructor)) static void requestAtLoad(void) {
    for (int i = 0; i < BLOCKS; ++i) blocks[i] = malloc((size_t)64 << i);
}

__attribute__((destructor)) static void releaseAtUnload(void) {
    for (int i = 0; i < BLOCKS; ++i) free(blocks[i]);
}

void* imports_loaded_block(int i) { return i >= 0 && i < BLOCKS ? blocks[i] : NULL; }
