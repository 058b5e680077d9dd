/* The table of aligned addresses: striped by hashed page, each stripe an
 * open-addressing table under a spin lock of its own (held for a few
 * probes; its growth, rare, maps memory under it), grown from mmap (never
 * through a redirected function); and a count of live aligned addresses
 * per hashed page, which a release of anything else reads without a lock.
 * Every page of one count lies in one stripe, so the count changes under
 * that stripe's lock with a plain store, not a locked instruction. An
 * address is counted before the caller gets it and uncounted before its
 * block is released, so whoever may release it sees it counted. */
#define _GNU_SOURCE
#include "replacements/aligned_blocks.h"

#include <errno.h>
#include <sched.h>
#include <stdalign.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <vorlap/dbgmalloc.h>

#include "agent_atomics.h"

/* What the category allocator promises, as malloc does. */
#define JVM_ALIGNMENT alignof(max_align_t)

struct aligned_entry {
    uintptr_t address; /* 0: empty */
    void* raw;         /* the JVM's block */
    size_t size;       /* what the caller asked for */
    const char* tag;
    int category;
};

#define STRIPES 64
#define FIRST_CAPACITY 64

struct stripe {
    int locked;
    struct aligned_entry* entries;
    size_t capacity; /* a power of two, or 0 before the first */
    size_t used;
} __attribute__((aligned(64)));

static struct stripe stripes[STRIPES];

static void lockStripe(struct stripe* s) {
    for (unsigned spins = 0; __atomic_exchange_n(&s->locked, 1, __ATOMIC_ACQUIRE); ++spins)
        while (LOAD_RELAXED(s->locked))
            if (++spins % 64 == 0) sched_yield();
}

static void unlockStripe(struct stripe* s) { STORE_RELEASE(s->locked, 0); }

uint32_t vorlap_aligned_pages[1u << VORLAP_ALIGNED_PAGE_BITS];
int vorlap_aligned_ever;

static uint64_t hashOf(uintptr_t address) { return (uint64_t)(address >> 4) * 0x9e3779b97f4a7c15u; }

#define pageCount vorlap_aligned_page

/* The stripe of address's page count: the count's index, top bits first. */
_Static_assert(STRIPES == 64 && VORLAP_ALIGNED_PAGE_BITS >= 6, "a stripe holds whole page counts");
static struct stripe* stripeOf(uintptr_t address) {
    return &stripes[(size_t)(pageCount(address) - vorlap_aligned_pages) >> (VORLAP_ALIGNED_PAGE_BITS - 6)];
}

/* Under the stripe's lock, which serialises every writer of the count;
 * readers load it without. */
static void countPage(uintptr_t address, int change) {
    uint32_t* count = pageCount(address);
    STORE_RELAXED(*count, LOAD_RELAXED(*count) + (uint32_t)change);
}

static size_t homeOf(const struct stripe* s, uintptr_t address) {
    return (size_t)(hashOf(address) >> 16) & (s->capacity - 1);
}

/* Under the stripe's lock. */
static struct aligned_entry* findIn(struct stripe* s, uintptr_t address) {
    if (s->capacity == 0) return NULL;
    for (size_t i = homeOf(s, address);; i = (i + 1) & (s->capacity - 1)) {
        struct aligned_entry* e = &s->entries[i];
        if (e->address == address) return e;
        if (e->address == 0) return NULL;
    }
}

static void placeIn(struct stripe* s, const struct aligned_entry* entry) {
    size_t i = homeOf(s, entry->address);
    while (s->entries[i].address != 0) i = (i + 1) & (s->capacity - 1);
    s->entries[i] = *entry;
}

/* Kept at most three quarters full. Under the stripe's lock. */
static int makeRoom(struct stripe* s) {
    if (s->capacity != 0 && (s->used + 1) * 4 <= s->capacity * 3) return 1;
    const size_t capacity = s->capacity == 0 ? FIRST_CAPACITY : s->capacity * 2;
    void* memory = mmap(NULL, capacity * sizeof(struct aligned_entry), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return 0;
    struct aligned_entry* old = s->entries;
    const size_t old_capacity = s->capacity;
    s->entries = memory;
    s->capacity = capacity;
    for (size_t i = 0; i < old_capacity; ++i)
        if (old[i].address != 0) placeIn(s, &old[i]);
    if (old != NULL) munmap(old, old_capacity * sizeof(struct aligned_entry));
    return 1;
}

static int record(const struct aligned_entry* entry) {
    struct stripe* s = stripeOf(entry->address);
    lockStripe(s);
    const int room = makeRoom(s);
    if (room) {
        placeIn(s, entry);
        ++s->used;
        countPage(entry->address, 1);
        if (!LOAD_RELAXED(vorlap_aligned_ever)) STORE_RELAXED(vorlap_aligned_ever, 1);
    }
    unlockStripe(s);
    return room;
}

/* Takes address's entry out, shifting the run after it back so that no
 * search stops short. */
static int take(uintptr_t address, struct aligned_entry* out) {
    struct stripe* s = stripeOf(address);
    lockStripe(s);
    struct aligned_entry* e = findIn(s, address);
    if (e != NULL) {
        *out = *e;
        const size_t mask = s->capacity - 1;
        size_t hole = (size_t)(e - s->entries);
        for (size_t i = (hole + 1) & mask; s->entries[i].address != 0; i = (i + 1) & mask) {
            const size_t home = homeOf(s, s->entries[i].address);
            /* Moves back when its home does not lie in (hole, i]. */
            if (((i - home) & mask) >= ((i - hole) & mask)) {
                s->entries[hole] = s->entries[i];
                hole = i;
            }
        }
        s->entries[hole].address = 0;
        --s->used;
        countPage(address, -1);
    }
    unlockStripe(s);
    return e != NULL;
}

void* vorlap_aligned_allocate(size_t alignment, size_t size, const char* tag, int category) {
    if (alignment <= JVM_ALIGNMENT) {
        void* block = dbgMalloc(size, tag, category);
        if (block == NULL) errno = ENOMEM;
        /* The allocator's promise, checked: a block short of it is served
         * like a larger alignment. */
        if (block == NULL || ((uintptr_t)block & (alignment - 1)) == 0) return block;
        dbgFree(block);
    }
    size_t bytes = 0;
    if (__builtin_add_overflow(size, alignment - 1, &bytes)) {
        errno = ENOMEM;
        return NULL;
    }
    char* raw = dbgMalloc(bytes, tag, category);
    if (raw == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    const uintptr_t aligned = ((uintptr_t)raw + alignment - 1) & ~(uintptr_t)(alignment - 1);
    /* The block's own start: the registry knows it as it is. */
    if (aligned == (uintptr_t)raw) return raw;
    const struct aligned_entry entry = {aligned, raw, size, tag, category};
    if (!record(&entry)) {
        dbgFree(raw);
        errno = ENOMEM;
        return NULL;
    }
    return (void*)aligned;
}

int vorlap_aligned_release(void* address) {
    struct aligned_entry entry;
    if (!vorlap_aligned_maybe(address) || !take((uintptr_t)address, &entry)) return 0;
    dbgFree(entry.raw);
    return 1;
}

int vorlap_aligned_resize(void* address, size_t bytes, void** out) {
    struct aligned_entry entry;
    if (!vorlap_aligned_maybe(address) || !take((uintptr_t)address, &entry)) return 0;
    void* grown = NULL;
    if (bytes != 0) {
        grown = dbgMalloc(bytes, entry.tag, entry.category);
        if (grown == NULL) {
            /* realloc's failure leaves the block as it was; its stripe has
             * the room it just gave up. */
            record(&entry);
            errno = ENOMEM;
            *out = NULL;
            return 1;
        }
        memcpy(grown, address, bytes < entry.size ? bytes : entry.size);
    }
    dbgFree(entry.raw);
    *out = grown;
    return 1;
}
