// Each function is one call of the form it names, so that its request's
// return address lies here.
#include "aligned_library.h"

#include <malloc.h>
#include <stdlib.h>

#include <new>

extern "C" {
// The outcome is the returned error number, not errno; the block goes to out.
int aligned_posix_memalign(void** out, size_t alignment, size_t size) { return posix_memalign(out, alignment, size); }
void* aligned_aligned_alloc(size_t alignment, size_t size) { return aligned_alloc(alignment, size); }
void* aligned_memalign(size_t alignment, size_t size) { return memalign(alignment, size); }
void* aligned_valloc(size_t size) { return valloc(size); }
// Rounds the size up to whole pages: with 4096-byte pages, 5000 becomes 8192.
void* aligned_pvalloc(size_t size) { return pvalloc(size); }
// Passing align_val_t explicitly selects the aligned overload even for small alignments.
void* aligned_new(size_t size, size_t alignment) { return ::operator new(size, std::align_val_t(alignment)); }
void* aligned_new_array(size_t size, size_t alignment) { return ::operator new[](size, std::align_val_t(alignment)); }
// Failure gives null here, where the two forms above throw std::bad_alloc.
void* aligned_new_nothrow(size_t size, size_t alignment) {
    return ::operator new(size, std::align_val_t(alignment), std::nothrow);
}
void aligned_delete(void* block, size_t alignment) { ::operator delete(block, std::align_val_t(alignment)); }
// Both size and alignment must equal those of the request.
void aligned_delete_sized(void* block, size_t size, size_t alignment) {
    ::operator delete(block, size, std::align_val_t(alignment));
}
void aligned_delete_array(void* block, size_t alignment) { ::operator delete[](block, std::align_val_t(alignment)); }
// Contents are kept, but a moved block has only malloc's ordinary alignment guaranteed.
void* aligned_realloc(void* block, size_t size) { return realloc(block, size); }
void aligned_free(void* block) { free(block); }
}
