/* A mapped library for the link-order cases. */
#include <stdlib.h>

void* probe_library_allocate(size_t size);
void probe_library_release(void* block);

void* probe_library_allocate(size_t size) { return malloc(size); }

void probe_library_release(void* block) { free(block); }
