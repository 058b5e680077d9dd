/* A C library whose constructor requests memory while it loads; built
 * also without the start files (no _init), as some toolchains link. */
#include <stdlib.h>

#include "constructing.h"

static void* block;

__attribute__((constructor)) static void requestAtLoad(void) { block = calloc(1, 36887); }
__attribute__((destructor)) static void releaseAtUnload(void) { free(block); }

void* dependency_block(void) { return block; }
void* dependency_malloc(size_t n) { return malloc(n); }
