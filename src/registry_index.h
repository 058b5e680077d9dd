// A bucket's index: an exact table from address to the Node that records
// it, beside the bucket's chain, so that finding or removing a record costs
// the same however long the chain. Open addressing over groups of seven
// slots in one cache line, each slot a control byte (seven bits of the
// address's hash, or empty, or deleted) and a Node pointer; duplicates of
// one address each have a slot of their own.
//
// A table is a header and pages of 8 groups, so growing a table takes pages
// any table gave up: tables and pages come from the JVM allocator and are
// never released, only reused. The header of a table of up to 128 pages
// also holds its filter, a word of counters for each group, which answers
// most addresses the table lacks without reading a group. Everything but
// obtaining and giving up tables, and indexMayHold, runs under the
// bucket's lock; the index itself takes no lock.
#ifndef VORLAP_REGISTRY_INDEX_H
#define VORLAP_REGISTRY_INDEX_H

#include <stddef.h>
#include <stdint.h>

namespace vorlap {

struct Node;
struct BucketIndex;
struct IndexGroup;

// Where a record's slot is, between a find and an erase or repoint; hash
// is that of the address it was found by, which the slot's node may no
// longer hold by the erase.
struct IndexSlot {
    BucketIndex* index;
    IndexGroup* group;
    uint32_t slot;
    uint64_t hash;
};

// The capacity (in slots) of a fresh table for `records` records and one
// more: a power of two of groups, at least a page's, loaded at most three
// quarters.
uint32_t indexCapacityFor(uint32_t records);
uint32_t indexCapacity(const BucketIndex* index);
uint32_t indexRecords(const BucketIndex* index);
// Whether one more insert keeps the table within three quarters, counting
// deleted slots, which only a rebuild gives back.
bool indexHasRoom(const BucketIndex* index);
// Whether any slot is free at all: an insert past three quarters is slower,
// never wrong.
bool indexHasFreeSlot(const BucketIndex* index);

// Whether a replacement is being obtained for this table: a nested
// request (the JVM freeing while it serves the first) must not ask again.
bool indexIsBeingReplaced(const BucketIndex* index);
void markBeingReplaced(BucketIndex* index, bool on);

// An empty table of `capacity` slots: reused when one was given up, else
// from the JVM. Null when the JVM refuses; a partial request is kept for
// reuse. The caller holds no registry lock (the JVM may free through the
// routed free).
BucketIndex* obtainIndex(uint32_t capacity);
// Gives a table up for reuse; its records are forgotten, not its memory.
void retireIndex(BucketIndex* index);

void indexInsert(BucketIndex* index, Node* node);
// A node recording address, or null; *slot is its place.
Node* indexFind(BucketIndex* index, const void* address, IndexSlot* slot);
// Without the bucket's lock, for a reader that checks the lock's version
// around it: false when no slot of the table carries address's tag, so
// address is not in it; true otherwise (it may be). The table's filter
// answers most absent addresses from one line, before any group.
bool indexMayHold(BucketIndex* index, const void* address);
// The place of a node the index holds.
IndexSlot indexSlotOf(BucketIndex* index, const Node* node);
void indexRepoint(IndexSlot slot, Node* node);
void indexErase(IndexSlot slot);

// Bytes obtained from the JVM for tables so far, in use or kept for reuse.
size_t indexBytesObtained();

}  // namespace vorlap

#endif
