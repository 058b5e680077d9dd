/* The development allocator's counters: a slot per category and per
 * callsite tag, found without a lock, and what the report reads. */
#ifndef VORLAP_DEVJVM_ALLOCATOR_COUNTERS_H
#define VORLAP_DEVJVM_ALLOCATOR_COUNTERS_H

#include <stddef.h>
#include <stdint.h>

#define VORLAP_CATEGORY_SLOTS 256
#define VORLAP_CALLSITE_SLOTS 16384

/* Where a block is counted. Slot 0 of each table takes what finds no
 * room: "other categories", "other callsites". A callsite's slot is a
 * number of its own, from 1 in the order of first requests. */
struct vorlap_slots {
    uint32_t category;
    uint32_t callsite;
};

/* Counts a block of `bytes` in under its category and tag (null: "(no
 * tag)"); its slots, for counting it out. */
struct vorlap_slots vorlap_count_in(const char* tag, int category, size_t bytes);
void vorlap_count_out(uint32_t category_slot, uint32_t callsite_slot, size_t bytes);

struct vorlap_counts {
    int64_t live_blocks;
    int64_t live_bytes;
    int64_t peak_bytes;
    int64_t requests;
    int64_t requested_bytes; /* a resize counts its new size here, its old in freed_bytes */
    int64_t freed_bytes;
};

/* A slot's key and counts; 0 when the slot is empty. For slot 0, *other
 * is set. Reading raises the slot's peak to what it returns, so that no
 * later reading shows a peak below an earlier live or peak figure. */
int vorlap_category_at(uint32_t slot, int* category, struct vorlap_counts* out);
int vorlap_callsite_at(uint32_t slot, const char** tag, struct vorlap_counts* out);

#endif
