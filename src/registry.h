// The address registry: the set of block addresses the library holds from
// the JVM allocator. 1024 buckets hashed on address bits 3..12, guarded by a
// power-of-two number of striped mutexes; each mutex also owns a free list of
// nodes carved from node blocks that are never released. Each bucket also
// keeps a counting filter of its addresses, under the same lock.
//
// Results are 1 for success or found, 0 otherwise. Set-up runs once, before
// the switch is published; every other operation runs only while it is on.
#ifndef VORLAP_REGISTRY_H
#define VORLAP_REGISTRY_H

#include <stdint.h>

namespace vorlap {

struct Node {
    void* address;
    Node* next;  // next in the bucket chain or in the free list
};

constexpr int num_buckets = 1024;

inline int getHash(const void* address) {
    return static_cast<int>((reinterpret_cast<uintptr_t>(address) >> 3) & 0x3FF);
}

// Sizes the registry for lock_count (a power of two, 64..1024) and obtains
// the lock array and the free-list table from the JVM. 0 when either could
// not be obtained; nothing is then kept, and set-up may run again.
int setUpRegistry(int lock_count);

// Records address; a null address records nothing and succeeds. 0 when no
// node could be obtained; the chain is then unchanged.
int add(void* address);

int search(void* address);

// The filter counter that address counts in: one of its bucket's 8192,
// chosen by the 13 address bits above the bucket's, folded with the 13
// above those. Addresses of one 64 MiB span of heap that share a bucket
// then never share a counter, and spans 64 MiB apart (glibc's arenas) are
// told apart by the fold.
constexpr int filter_slots_per_bucket = 8192;
inline uintptr_t filterSlot(int bucket, const void* address) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    return (static_cast<uintptr_t>(bucket) << 13) + (((a >> 13) ^ (a >> 26)) & 8191);
}

// removeNode in steps, for a caller that wants the "not recorded" answer
// with nothing else done. mayBeRecorded is that answer, unlocked: 0 when the
// bucket is empty (the peek) or address's filter counter is zero, which
// costs the same however long the chain; otherwise *slot is the counter,
// for removeFromBucket, the locked removal.
int mayBeRecorded(int bucket, const void* address, uintptr_t* slot);
int removeFromBucket(int bucket, uintptr_t slot, const void* address);

// Removes the most recent record of address.
int removeNode(void* address);

// Moves the record of old_address to new_address. The new address is always
// recorded when the old one was, even when no new node can be obtained.
void adjust(void* old_address, void* new_address);

// The split form of adjust for a resize, which must not leave the old
// address recorded while the JVM may already have released it:
// takeRecord unlinks the most recent record of address and hands its node
// to the caller (null when not recorded); the caller then gives it back with
// restoreRecord (address unchanged) or moveRecord (address moved).
Node* takeRecord(void* address);
void restoreRecord(Node* node);
void moveRecord(Node* node, void* new_address);

// Read-only views for tests and debugging; not synchronised. A lock's free
// nodes are its spare (handed out first) and its free list.
int inspectLockCount();
int inspectNodeBlockSize();
const Node* inspectBucketHead(int bucket);
const Node* inspectFreeList(int lock_index);
const Node* inspectSpare(int lock_index);
// The count in address's filter counter (0..255).
int inspectFilterCount(const void* address);

}  // namespace vorlap

#endif
