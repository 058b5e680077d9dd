// The address registry: the set of block addresses the library holds from
// the JVM allocator. 1024 buckets hashed on address bits 3..12, guarded by a
// power-of-two number of striped mutexes; each mutex also owns a free list of
// nodes carved from node blocks that are never released. A bucket whose
// chain has grown long also keeps an exact index of it (registry_index.h),
// under the same lock, so that no operation walks a long chain; every
// bucket keeps a filter of its chain's records, which rules most other
// addresses out without a node.
//
// Results are 1 for success or found, 0 otherwise. Set-up runs once, before
// the switch is published; every other operation runs only while it is on.
#ifndef VORLAP_REGISTRY_H
#define VORLAP_REGISTRY_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "registry_node.h"

namespace vorlap {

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

// removeNode in steps, for a caller that wants the "not recorded" answer
// with nothing else done. The unlocked answers, cheapest first: peek is 0
// when the bucket is empty or its filter rules address out (not
// recorded), 1 when its head records address (it may be recorded), 2 when
// it cannot tell (a bucket with an index always); mayBeRecorded, for a bucket
// whose peek was 2, reads the chain or index: 0 when address is not
// recorded, 1 when it may be. A block of the caller's that is recorded
// never gets 0 from either. removeFromBucket is the locked removal.
int peek(int bucket, const void* address);
int mayBeRecorded(int bucket, const void* address);
int removeFromBucket(int bucket, const void* address);

// Removes one record of address: the most recent while the bucket has no
// index (records of one address are interchangeable).
int removeNode(void* address);

// Moves the record of old_address to new_address. The new address is always
// recorded when the old one was, even when no new node can be obtained.
void adjust(void* old_address, void* new_address);

// The split form of adjust for a resize, which must not leave the old
// address recorded while the JVM may already have released it:
// takeRecord unlinks a record of address, as removeNode would, and hands
// its node to the caller (null when not recorded); the caller then gives it
// back with restoreRecord (address unchanged) or moveRecord (address moved).
Node* takeRecord(void* address);
void restoreRecord(Node* node);
void moveRecord(Node* node, void* new_address);

#ifndef NDEBUG
// Whether the calling thread holds none of the bucket locks, as it must
// whenever it asks the JVM for memory: the JVM may free through the routed
// free, which takes them. Debug builds only.
bool holdsNoBucketLock();
#endif

// Read-only views for tests and debugging; not synchronised. A lock's free
// nodes are its spares, a list of the nodes freed under it (handed out
// first), and its free list, of the blocks refills brought.
int inspectLockCount();
int inspectNodeBlockSize();
const Node* inspectBucketHead(int bucket);
const Node* inspectFreeList(int lock_index);
const Node* inspectSpares(int lock_index);
// The slots of bucket's index; 0 while it has none.
int inspectIndexCapacity(int bucket);
// Index tables of this many pages (512 bytes each) or more lie in the
// shared slabs; smaller ones keep a request of their own.
constexpr unsigned index_slab_pages = 64;
// Bytes obtained from the JVM: locks, free-list heads, node blocks and
// indexes, in use or kept for reuse.
size_t inspectBookkeepingBytes();

}  // namespace vorlap

#endif
