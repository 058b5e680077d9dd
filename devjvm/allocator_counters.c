/* Open-addressed tables keyed by category and by tag pointer; a key is
 * claimed with one compare-and-swap and never released, so a slot, once
 * found, is the key's for good. A callsite's counters are found by a
 * number of its own, given in the order that callsites first request: a
 * thread's ledger then grows from its start, a page per 64 callsites,
 * where a slot of the hash table would be anywhere in its megabyte.
 *
 * Counts are kept per thread, in a ledger that only its thread writes (no
 * locked instruction on the request path); the report sums the ledgers.
 * Live bytes reach a shared total per slot in batches of up to
 * flush_bytes per thread. After each increase a thread notes the most
 * that the shared total and its own pending bytes came to: a live figure
 * off by no more than the other threads' pending bytes, each within a
 * batch either side of zero. Flushes and reports raise the slot's shared
 * peak to those, and a report also to the live figure it shows, so no
 * later report shows less. On one thread the peak is exact; on T threads
 * it is at most (T - 1) batches below the true peak and (T - 1) above it,
 * or 2T above once a report read pending bytes that moved while it read.
 * A thread's ledger outlives it and passes to a later thread, its counts
 * kept.
 *
 * A ledger also remembers the slots of the last few (tag, category) pairs
 * its thread asked for: a program asks from a few callsites over and over,
 * and a pair remembered skips both tables, their lines and their probes.
 * A slot never changes its key, so what is remembered stays true. */
#define _GNU_SOURCE
#include "allocator_counters.h"

#include <pthread.h>
#include <stdalign.h>
#include <sys/mman.h>

#define SLOTS (VORLAP_CATEGORY_SLOTS + VORLAP_CALLSITE_SLOTS)
#define PROBES 64
static const int64_t flush_bytes = 64 * 1024;

static uint64_t category_keys[VORLAP_CATEGORY_SLOTS]; /* 0: empty; else category | 1 << 32 */
static const char* callsite_keys[VORLAP_CALLSITE_SLOTS]; /* null: empty */
static uint32_t callsite_numbers[VORLAP_CALLSITE_SLOTS];  /* each key's number; 0 until it has one */
static const char* callsite_tags[VORLAP_CALLSITE_SLOTS];  /* by number; null for a number left unused */
static uint32_t numbers_given;
static const char no_tag[] = "(no tag)";

/* The shared part of a slot: flushed live bytes and their peak. */
struct shared_counts {
    alignas(64) int64_t live_bytes;
    int64_t peak_bytes;
};
static struct shared_counts shared[SLOTS];

/* A line of its own: a request touches two entries. */
struct entry {
    alignas(64) int64_t pending_bytes; /* not yet flushed to the shared total */
    int64_t live_blocks;
    int64_t requests;
    int64_t requested_bytes;
    int64_t freed_bytes;
    int64_t peak_bytes; /* the most that the shared total and pending_bytes came to */
};

#define REMEMBERED 8 /* a power of two */

struct remembered {
    const char* tag; /* null: empty (a null tag is remembered as no_tag) */
    int category;
    struct vorlap_slots slots;
};

#define LEDGER_PAGE 4096
#define LEDGER_PAGES ((SLOTS * sizeof(struct entry)) / LEDGER_PAGE + 2)

struct ledger {
    struct ledger* next_all;  /* every ledger, for the report */
    struct ledger* next_free; /* ledgers of threads that ended */
    struct remembered remembered[REMEMBERED];
    uint64_t written[(LEDGER_PAGES + 63) / 64]; /* a bit a page: written once (see touchForWriting) */
    struct entry entries[SLOTS];
};

static struct ledger* all_ledgers;
static struct ledger* free_ledgers;
static pthread_mutex_t free_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_key_t ledger_key;
static pthread_once_t key_once = PTHREAD_ONCE_INIT;

/* Counted with locked instructions: a thread without a ledger of its own
 * (no memory for one, or past its own ending). */
static struct ledger shared_ledger;

static __thread __attribute__((tls_model("initial-exec"))) struct ledger* mine;
static __thread __attribute__((tls_model("initial-exec"))) int ended;

static uint32_t mix(uint64_t key, uint32_t slots) { return (uint32_t)((key * 0x9e3779b97f4a7c15u) >> 40) & (slots - 1); }

static uint32_t categorySlot(int category) {
    const uint64_t key = (uint32_t)category | (UINT64_C(1) << 32);
    const uint32_t home = mix(key, VORLAP_CATEGORY_SLOTS);
    for (uint32_t i = 0; i < PROBES; ++i) {
        const uint32_t slot = (home + i) & (VORLAP_CATEGORY_SLOTS - 1);
        if (slot == 0) continue;
        uint64_t seen = __atomic_load_n(&category_keys[slot], __ATOMIC_ACQUIRE);
        if (seen == 0 && __atomic_compare_exchange_n(&category_keys[slot], &seen, key, 0, __ATOMIC_ACQ_REL,
                                                     __ATOMIC_ACQUIRE))
            return slot;
        if (seen == key) return slot;
    }
    return 0;
}

/* The first request of a key gives it the next number. Two threads that
 * race both take one; the loser's stays unused (its tag null), so no
 * thread ever waits for another. The tag is stored after the number is
 * won: a report that reads the number before its tag skips it, as it
 * would a request counted a moment later. */
static uint32_t numberOf(uint32_t key_slot, const char* tag) {
    uint32_t number = __atomic_load_n(&callsite_numbers[key_slot], __ATOMIC_ACQUIRE);
    if (__builtin_expect(number != 0, 1)) return number;
    const uint32_t mine = __atomic_add_fetch(&numbers_given, 1, __ATOMIC_RELAXED);
    if (mine >= VORLAP_CALLSITE_SLOTS) return 0;
    if (!__atomic_compare_exchange_n(&callsite_numbers[key_slot], &number, mine, 0, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return number;
    __atomic_store_n(&callsite_tags[mine], tag, __ATOMIC_RELEASE);
    return mine;
}

static uint32_t callsiteSlot(const char* tag) {
    const uint32_t home = mix((uint64_t)(uintptr_t)tag, VORLAP_CALLSITE_SLOTS);
    for (uint32_t i = 0; i < PROBES; ++i) {
        const uint32_t slot = (home + i) & (VORLAP_CALLSITE_SLOTS - 1);
        if (slot == 0) continue;
        const char* seen = __atomic_load_n(&callsite_keys[slot], __ATOMIC_ACQUIRE);
        if (seen == NULL &&
            __atomic_compare_exchange_n(&callsite_keys[slot], &seen, tag, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return numberOf(slot, tag);
        if (seen == tag) return numberOf(slot, tag);
    }
    return 0;
}

/* ------------------------------------------------------------------------
 * Ledgers
 * ---------------------------------------------------------------------- */
static void giveBack(void* ledger) {
    pthread_mutex_lock(&free_lock);
    ((struct ledger*)ledger)->next_free = free_ledgers;
    free_ledgers = ledger;
    pthread_mutex_unlock(&free_lock);
    mine = NULL;
    ended = 1;
}

static void createKey(void) {
    if (pthread_key_create(&ledger_key, giveBack) != 0) ledger_key = (pthread_key_t)-1;
}

static struct ledger* ledgerOfThisThread(void) {
    if (mine != NULL) return mine;
    if (ended) return &shared_ledger;
    pthread_once(&key_once, createKey);
    if (ledger_key == (pthread_key_t)-1) return &shared_ledger;
    pthread_mutex_lock(&free_lock);
    struct ledger* ledger = free_ledgers;
    if (ledger != NULL) free_ledgers = ledger->next_free;
    pthread_mutex_unlock(&free_lock);
    if (ledger == NULL) {
        void* pages = mmap(NULL, sizeof(struct ledger), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return &shared_ledger;
        ledger = pages;
        struct ledger* head = __atomic_load_n(&all_ledgers, __ATOMIC_RELAXED);
        do ledger->next_all = head;
        while (!__atomic_compare_exchange_n(&all_ledgers, &head, ledger, 1, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
    }
    pthread_setspecific(ledger_key, ledger);
    mine = ledger;
    return ledger;
}

/* Only the owner writes its ledger: a load and a store, no locked add. */
static void addOwned(int64_t* field, int64_t delta) {
    __atomic_store_n(field, __atomic_load_n(field, __ATOMIC_RELAXED) + delta, __ATOMIC_RELAXED);
}

/* The peak only grows; the result is the peak now. */
static int64_t raisePeak(struct shared_counts* s, int64_t to) {
    int64_t peak = __atomic_load_n(&s->peak_bytes, __ATOMIC_RELAXED);
    while (to > peak && !__atomic_compare_exchange_n(&s->peak_bytes, &peak, to, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return to > peak ? to : peak;
}

/* The caller has set its pending bytes to 0 first; the release pairs with
 * the report's acquire load of the total, so a report that sees the batch
 * here also sees it gone from the ledger, and never counts it twice. */
static void flush(uint32_t slot, int64_t bytes, int64_t seen_peak) {
    struct shared_counts* s = &shared[slot];
    const int64_t live = __atomic_add_fetch(&s->live_bytes, bytes, __ATOMIC_RELEASE);
    raisePeak(s, live > seen_peak ? live : seen_peak);
}

static inline __attribute__((always_inline)) void countIn(struct ledger* ledger, uint32_t slot, int64_t bytes) {
    struct entry* e = &ledger->entries[slot];
    if (__builtin_expect(ledger == &shared_ledger, 0)) {
        __atomic_add_fetch(&e->live_blocks, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&e->requests, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&e->requested_bytes, bytes, __ATOMIC_RELAXED);
        flush(slot, bytes, 0);
        return;
    }
    addOwned(&e->live_blocks, 1);
    addOwned(&e->requests, 1);
    addOwned(&e->requested_bytes, bytes);
    const int64_t pending = __atomic_load_n(&e->pending_bytes, __ATOMIC_RELAXED) + bytes;
    if (__builtin_expect(pending > flush_bytes, 0)) {
        __atomic_store_n(&e->pending_bytes, 0, __ATOMIC_RELAXED);
        flush(slot, pending, __atomic_load_n(&e->peak_bytes, __ATOMIC_RELAXED));
        return;
    }
    __atomic_store_n(&e->pending_bytes, pending, __ATOMIC_RELAXED);
    /* Only an increase makes a peak. The total's line is written by
     * flushes alone, so this load mostly hits. */
    const int64_t seen = __atomic_load_n(&shared[slot].live_bytes, __ATOMIC_RELAXED) + pending;
    if (seen > __atomic_load_n(&e->peak_bytes, __ATOMIC_RELAXED)) __atomic_store_n(&e->peak_bytes, seen, __ATOMIC_RELAXED);
}

static inline __attribute__((always_inline)) void countOut(struct ledger* ledger, uint32_t slot, int64_t bytes) {
    struct entry* e = &ledger->entries[slot];
    if (__builtin_expect(ledger == &shared_ledger, 0)) {
        __atomic_sub_fetch(&e->live_blocks, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&e->freed_bytes, bytes, __ATOMIC_RELAXED);
        flush(slot, -bytes, 0);
        return;
    }
    addOwned(&e->live_blocks, -1);
    addOwned(&e->freed_bytes, bytes);
    const int64_t pending = __atomic_load_n(&e->pending_bytes, __ATOMIC_RELAXED) - bytes;
    if (__builtin_expect(pending < -flush_bytes, 0)) {
        __atomic_store_n(&e->pending_bytes, 0, __ATOMIC_RELAXED);
        flush(slot, pending, __atomic_load_n(&e->peak_bytes, __ATOMIC_RELAXED));
    } else {
        __atomic_store_n(&e->pending_bytes, pending, __ATOMIC_RELAXED);
    }
}

/* A ledger's pages are untouched until its thread first counts in them.
 * Counting reads an entry before it writes it, and a read of an untouched
 * page maps the zero page, which the write then replaces: a second fault,
 * and a flush of every processor's TLB that runs the process. Whatever a
 * thread counts first it looks up first, so the lookup writes each page
 * first (an add of nothing, by the entry's only writer), once a page. */
static void touchForWriting(struct ledger* ledger, struct entry* e) {
    const size_t page = (size_t)((char*)e - (char*)ledger) / LEDGER_PAGE;
    const uint64_t bit = UINT64_C(1) << (page % 64);
    if (ledger->written[page / 64] & bit) return;
    __atomic_fetch_add(&e->requests, 0, __ATOMIC_RELAXED);
    ledger->written[page / 64] |= bit;
}

/* Both tables' lookups, remembered in r when there is one (a ledger of
 * its own). Out of line, so that a remembered pair's path keeps its
 * registers. */
static __attribute__((noinline, cold)) struct vorlap_slots lookUp(struct ledger* ledger, struct remembered* r,
                                                                  const char* tag, int category) {
    const struct vorlap_slots found = {categorySlot(category), callsiteSlot(tag)};
    if (r != NULL) {
        touchForWriting(ledger, &ledger->entries[found.category]);
        touchForWriting(ledger, &ledger->entries[VORLAP_CATEGORY_SLOTS + found.callsite]);
        r->slots = found;
        r->tag = tag;
        r->category = category;
    }
    return found;
}

/* The shared ledger remembers nothing: threads would race on it. */
static inline __attribute__((always_inline)) struct vorlap_slots slotsOf(struct ledger* ledger, const char* tag,
                                                                         int category) {
    if (__builtin_expect(ledger == &shared_ledger, 0)) return lookUp(ledger, NULL, tag, category);
    const uint64_t mixed = ((uint64_t)(uintptr_t)tag ^ (uint32_t)category) * 0x9e3779b97f4a7c15u;
    struct remembered* r = &ledger->remembered[mixed >> (64 - __builtin_ctz(REMEMBERED))];
    if (__builtin_expect(r->tag == tag && r->category == category, 1)) return r->slots;
    return lookUp(ledger, r, tag, category);
}

struct vorlap_slots vorlap_count_in(const char* tag, int category, size_t bytes) {
    struct ledger* ledger = mine != NULL ? mine : ledgerOfThisThread();
    const struct vorlap_slots slots = slotsOf(ledger, tag != NULL ? tag : no_tag, category);
    countIn(ledger, slots.category, (int64_t)bytes);
    countIn(ledger, VORLAP_CATEGORY_SLOTS + slots.callsite, (int64_t)bytes);
    return slots;
}

void vorlap_count_out(uint32_t category_slot, uint32_t callsite_slot, size_t bytes) {
    struct ledger* ledger = mine != NULL ? mine : ledgerOfThisThread();
    countOut(ledger, category_slot, (int64_t)bytes);
    countOut(ledger, VORLAP_CATEGORY_SLOTS + callsite_slot, (int64_t)bytes);
}

/* ------------------------------------------------------------------------
 * Reading: the shared totals plus every ledger's.
 * ---------------------------------------------------------------------- */
static void sum(uint32_t slot, struct vorlap_counts* out) {
    struct shared_counts* s = &shared[slot];
    /* The total before the pending bytes, acquired: see flush(). */
    out->live_bytes = __atomic_load_n(&s->live_bytes, __ATOMIC_ACQUIRE);
    out->live_blocks = 0;
    out->requests = 0;
    out->requested_bytes = 0;
    out->freed_bytes = 0;
    int64_t peak = 0;
    const struct ledger* ledgers[2] = {&shared_ledger, __atomic_load_n(&all_ledgers, __ATOMIC_ACQUIRE)};
    for (int list = 0; list < 2; ++list)
        for (const struct ledger* l = ledgers[list]; l != NULL; l = list == 0 ? NULL : l->next_all) {
            const struct entry* e = &l->entries[slot];
            out->live_bytes += __atomic_load_n(&e->pending_bytes, __ATOMIC_RELAXED);
            out->live_blocks += __atomic_load_n(&e->live_blocks, __ATOMIC_RELAXED);
            out->requests += __atomic_load_n(&e->requests, __ATOMIC_RELAXED);
            out->requested_bytes += __atomic_load_n(&e->requested_bytes, __ATOMIC_RELAXED);
            out->freed_bytes += __atomic_load_n(&e->freed_bytes, __ATOMIC_RELAXED);
            const int64_t seen = __atomic_load_n(&e->peak_bytes, __ATOMIC_RELAXED);
            if (seen > peak) peak = seen;
        }
    out->peak_bytes = raisePeak(s, peak > out->live_bytes ? peak : out->live_bytes);
}

int vorlap_category_at(uint32_t slot, int* category, struct vorlap_counts* out) {
    const uint64_t key = __atomic_load_n(&category_keys[slot], __ATOMIC_ACQUIRE);
    sum(slot, out);
    if (slot == 0) return out->requests != 0;
    if (key == 0) return 0;
    *category = (int)(uint32_t)key;
    return 1;
}

int vorlap_callsite_at(uint32_t slot, const char** tag, struct vorlap_counts* out) {
    if (slot >= VORLAP_CALLSITE_SLOTS) return 0;
    /* Numbers are given in order: past the last, nothing to sum. */
    if (slot > __atomic_load_n(&numbers_given, __ATOMIC_RELAXED)) return 0;
    const char* key = __atomic_load_n(&callsite_tags[slot], __ATOMIC_ACQUIRE);
    sum(VORLAP_CATEGORY_SLOTS + slot, out);
    if (slot == 0) {
        *tag = "(other callsites)";
        return out->requests != 0;
    }
    if (key == NULL) return 0;
    *tag = key;
    return 1;
}
