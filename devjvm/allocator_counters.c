/* Open-addressed tables keyed by category and by tag pointer; a key is
 * claimed with one compare-and-swap and never released, so a slot, once
 * found, is the key's for good. */
#include "allocator_counters.h"

#include <stdalign.h>

struct counters {
    alignas(64) int64_t live_blocks;
    int64_t live_bytes;
    int64_t peak_bytes;
    int64_t requests;
};

static uint64_t category_keys[VORLAP_CATEGORY_SLOTS]; /* 0: empty; else category | 1 << 32 */
static struct counters category_counts[VORLAP_CATEGORY_SLOTS];
static const char* callsite_keys[VORLAP_CALLSITE_SLOTS]; /* null: empty */
static struct counters callsite_counts[VORLAP_CALLSITE_SLOTS];

#define PROBES 64
static const char no_tag[] = "(no tag)";

static uint32_t mix(uint64_t key, uint32_t slots) { return (uint32_t)((key * 0x9e3779b97f4a7c15u) >> 40) & (slots - 1); }

uint32_t vorlap_category_slot(int category) {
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

uint32_t vorlap_callsite_slot(const char* tag) {
    if (tag == NULL) tag = no_tag;
    const uint32_t home = mix((uint64_t)(uintptr_t)tag, VORLAP_CALLSITE_SLOTS);
    for (uint32_t i = 0; i < PROBES; ++i) {
        const uint32_t slot = (home + i) & (VORLAP_CALLSITE_SLOTS - 1);
        if (slot == 0) continue;
        const char* seen = __atomic_load_n(&callsite_keys[slot], __ATOMIC_ACQUIRE);
        if (seen == NULL &&
            __atomic_compare_exchange_n(&callsite_keys[slot], &seen, tag, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return slot;
        if (seen == tag) return slot;
    }
    return 0;
}

static void countIn(struct counters* c, size_t bytes) {
    const int64_t live = __atomic_add_fetch(&c->live_bytes, (int64_t)bytes, __ATOMIC_RELAXED);
    __atomic_add_fetch(&c->live_blocks, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&c->requests, 1, __ATOMIC_RELAXED);
    int64_t peak = __atomic_load_n(&c->peak_bytes, __ATOMIC_RELAXED);
    while (live > peak &&
           !__atomic_compare_exchange_n(&c->peak_bytes, &peak, live, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

static void countOut(struct counters* c, size_t bytes) {
    __atomic_sub_fetch(&c->live_bytes, (int64_t)bytes, __ATOMIC_RELAXED);
    __atomic_sub_fetch(&c->live_blocks, 1, __ATOMIC_RELAXED);
}

void vorlap_count_in(uint32_t category_slot, uint32_t callsite_slot, size_t bytes) {
    countIn(&category_counts[category_slot], bytes);
    countIn(&callsite_counts[callsite_slot], bytes);
}

void vorlap_count_out(uint32_t category_slot, uint32_t callsite_slot, size_t bytes) {
    countOut(&category_counts[category_slot], bytes);
    countOut(&callsite_counts[callsite_slot], bytes);
}

static void snapshot(const struct counters* c, struct vorlap_counts* out) {
    out->live_blocks = __atomic_load_n(&c->live_blocks, __ATOMIC_RELAXED);
    out->live_bytes = __atomic_load_n(&c->live_bytes, __ATOMIC_RELAXED);
    out->peak_bytes = __atomic_load_n(&c->peak_bytes, __ATOMIC_RELAXED);
    out->requests = __atomic_load_n(&c->requests, __ATOMIC_RELAXED);
}

int vorlap_category_at(uint32_t slot, int* category, struct vorlap_counts* out) {
    const uint64_t key = __atomic_load_n(&category_keys[slot], __ATOMIC_ACQUIRE);
    snapshot(&category_counts[slot], out);
    if (slot == 0) return out->requests != 0;
    if (key == 0) return 0;
    *category = (int)(uint32_t)key;
    return 1;
}

int vorlap_callsite_at(uint32_t slot, const char** tag, struct vorlap_counts* out) {
    const char* key = __atomic_load_n(&callsite_keys[slot], __ATOMIC_ACQUIRE);
    snapshot(&callsite_counts[slot], out);
    if (slot == 0) {
        *tag = "(other callsites)";
        return out->requests != 0;
    }
    if (key == NULL) return 0;
    *tag = key;
    return 1;
}
