/* Aligned tracked blocks. The category allocator promises malloc's
 * alignment only; a tracked request for more is served from a JVM block
 * over-allocated by the alignment, and the caller gets the aligned address
 * inside it. The registry knows the JVM's block; this table knows, for
 * each aligned address that is not the block's own start, the block it
 * lies in, so that a release or resize of the address (which the registry
 * does not know, and so hands to libvorlap.so's free or realloc) reaches
 * the block. Internal to the agent. */
#ifndef VORLAP_AGENT_ALIGNED_BLOCKS_H
#define VORLAP_AGENT_ALIGNED_BLOCKS_H

#include <stddef.h>
#include <stdint.h>

/* size bytes at alignment (a power of two) from the JVM under tag and
 * category; null with errno ENOMEM when the JVM or the table refuses, or
 * size plus the alignment overflows. */
void* vorlap_aligned_allocate(size_t alignment, size_t size, const char* tag, int category);

/* Whether address may be an aligned block's: 0 means surely not, for one
 * load and no lock (inline: every release of a block the JVM does not own
 * asks). */
#define VORLAP_ALIGNED_PAGE_BITS 16
extern __attribute__((__visibility__("hidden"))) uint32_t vorlap_aligned_pages[1u << VORLAP_ALIGNED_PAGE_BITS];
static inline uint32_t* vorlap_aligned_page(uintptr_t address) {
    return &vorlap_aligned_pages[((uint64_t)(address >> 12) * 0x9e3779b97f4a7c15u) >> (64 - VORLAP_ALIGNED_PAGE_BITS)];
}
/* Set once the first aligned address is recorded: until then a release
 * pays one load. */
extern __attribute__((__visibility__("hidden"))) int vorlap_aligned_ever;
static inline int vorlap_aligned_maybe(const void* address) {
    return __atomic_load_n(&vorlap_aligned_ever, __ATOMIC_RELAXED) &&
           __atomic_load_n(vorlap_aligned_page((uintptr_t)address), __ATOMIC_RELAXED) != 0;
}

/* Releases the JVM block behind an aligned address; 0 (nothing done) when
 * address is not one. */
int vorlap_aligned_release(void* address);

/* Resizes an aligned block as realloc does: a new tracked block of bytes
 * under the block's own tag and category, its contents copied, the old
 * block released; bytes 0 releases it and gives null. 0 (nothing done)
 * when address is not one; *out is the result. */
int vorlap_aligned_resize(void* address, size_t bytes, void** out);

#endif
