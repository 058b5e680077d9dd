// A plainly built library that asks for aligned memory in every form, and
// releases and resizes it; its heap imports are what the tests track.
#ifndef VORLAP_TESTS_ALIGNED_LIBRARY_H
#define VORLAP_TESTS_ALIGNED_LIBRARY_H

#include <stddef.h>

extern "C" {
int aligned_posix_memalign(void** out, size_t alignment, size_t size);
void* aligned_aligned_alloc(size_t alignment, size_t size);
void* aligned_memalign(size_t alignment, size_t size);
void* aligned_valloc(size_t size);
void* aligned_pvalloc(size_t size);
void* aligned_new(size_t size, size_t alignment);
void* aligned_new_array(size_t size, size_t alignment);
void* aligned_new_nothrow(size_t size, size_t alignment);
void aligned_delete(void* block, size_t alignment);
void aligned_delete_sized(void* block, size_t size, size_t alignment);
void aligned_delete_array(void* block, size_t alignment);
void* aligned_realloc(void* block, size_t size);
void aligned_free(void* block);
}

#endif
