/* The development allocator: glibc's heap under a 16-byte header that
 * names the block's category and callsite, and counters per category and
 * per callsite. Counters are relaxed atomics, each slot on a cache line of
 * its own; a tag is known by its pointer (tags from the agent and the
 * heap mapping are interned or literal, one pointer per callsite). It
 * refuses nothing that glibc serves. */
#define _GNU_SOURCE
#include "development_allocator.h"

#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "allocator_counters.h"

/* Keeps glibc's 16-byte alignment. */
struct header {
    size_t size;
    uint32_t category_slot;
    uint32_t callsite_slot;
};
_Static_assert(sizeof(struct header) == 16, "the header keeps malloc's alignment");

static struct header* headerOf(void* block) { return (struct header*)block - 1; }

static void* handOut(struct header* h, size_t size, const char* tag, int category) {
    const struct vorlap_slots slots = vorlap_count_in(tag, category, size);
    h->size = size;
    h->category_slot = slots.category;
    h->callsite_slot = slots.callsite;
    return h + 1;
}

void* JVM_RawAllocateInCategory(size_t size, const char* tag, int category) {
    if (size > SIZE_MAX - sizeof(struct header)) {
        errno = ENOMEM;
        return NULL;
    }
    struct header* h = malloc(sizeof(struct header) + size);
    return h != NULL ? handOut(h, size, tag, category) : NULL;
}

void* JVM_RawCallocInCategory(size_t count, size_t size, const char* tag, int category) {
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes) || bytes > SIZE_MAX - sizeof(struct header)) {
        errno = ENOMEM;
        return NULL;
    }
    struct header* h = calloc(1, sizeof(struct header) + bytes);
    return h != NULL ? handOut(h, bytes, tag, category) : NULL;
}

/* A null block allocates; size 0 keeps a block (glibc's realloc(p, 0)
 * would free it). A refused resize leaves the block and its counts. */
void* JVM_RawReallocInCategory(void* block, size_t size, const char* tag, int category) {
    if (block == NULL) return JVM_RawAllocateInCategory(size, tag, category);
    if (size > SIZE_MAX - sizeof(struct header)) {
        errno = ENOMEM;
        return NULL;
    }
    struct header* old = headerOf(block);
    const struct header was = *old;
    struct header* h = realloc(old, sizeof(struct header) + size);
    if (h == NULL) return NULL;
    vorlap_count_out(was.category_slot, was.callsite_slot, was.size);
    return handOut(h, size, tag, category);
}

void JVM_RawFree(void* block) {
    if (block == NULL) return;
    struct header* h = headerOf(block);
    vorlap_count_out(h->category_slot, h->callsite_slot, h->size);
    free(h);
}

int JVM_ActiveProcessorCount(void) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? (int)online : 1;
}
