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

/* size bytes at alignment (a power of two) from the JVM under tag and
 * category; null with errno ENOMEM when the JVM or the table refuses, or
 * size plus the alignment overflows. */
void* vorlap_aligned_allocate(size_t alignment, size_t size, const char* tag, int category);

/* Whether address may be an aligned block's: 0 means surely not, for one
 * load and no lock. */
int vorlap_aligned_maybe(const void* address);

/* Releases the JVM block behind an aligned address; 0 (nothing done) when
 * address is not one. */
int vorlap_aligned_release(void* address);

/* Resizes an aligned block as realloc does: a new tracked block of bytes
 * under tag and category (null keeps the block's own), its contents
 * copied, the old block released; bytes 0 releases it and gives null.
 * 0 (nothing done) when address is not one; *out is the result. */
int vorlap_aligned_resize(void* address, size_t bytes, const char* tag, int category, void** out);

#endif
