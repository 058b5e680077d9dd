#include "registry.h"

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "jvm_services.h"
#include "registry_index.h"

namespace vorlap {
namespace {

// Buckets live in lock groups: a lock's spare node, then its buckets, each a
// cell of the chain's head and the bucket's index word, padded to a power
// of two of at least one cache line. A thread working under one lock then
// writes lines that no other lock's threads touch, and in the steady state
// a node freed under a lock is handed out again from the spare without
// touching the shared free-list table. head_cell maps a bucket to its cell;
// the layout is fixed at set-up, before the switch is published.
//
// Heads are written only under their bucket's lock. The unlocked peek only
// asks "empty or not" and never follows the pointer, so relaxed loads are
// enough: a block's own record was stored before the block reached whoever
// frees it (that hand-over is the caller's synchronisation), and only the
// block's owner removes it, so a peek at a bucket holding that record cannot
// read null. Chains and indexes are used only under the lock.
struct Cell {
    std::atomic<Node*> head;  // the spare, in a group's first cell
    // The bucket's index, or none: 0 builds one at the next long walk,
    // building_index while one is being obtained; another odd value counts
    // long walks (value >> 1) until a refused build is tried again.
    uintptr_t index;
};
constexpr int cells_per_line = 64 / sizeof(Cell);
constexpr int max_cells = 1024 * cells_per_line;  // the largest layout: 1024 locks
alignas(64) Cell cells[max_cells];
uint16_t head_cell[num_buckets];
int group_shift;  // log2 of a group's size in cells

// A walk longer than this builds the bucket's index: short chains cost less
// to walk than any table, and most buckets of a small heap stay short.
constexpr int long_walk = 8;
constexpr uintptr_t walks_after_refusal = 64;
constexpr uintptr_t building_index = 1;

int num_locks;
int num_buckets_per_lock;
int free_chunk_size;
pthread_mutex_t* lock;
Node** free_list;
std::atomic<size_t> node_blocks_obtained{0};

inline int lockOf(int bucket) { return bucket & (num_locks - 1); }

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ volatile("yield");
#endif
}

// A bucket lock is held for a few dozen instructions, while sleeping on it
// costs a system call each way: try a little before blocking. Each failed try
// takes the mutex's cache line from its holder, so the pauses between tries
// double. The mutex keeps its default attributes; only the waiting differs.
__attribute__((noinline)) void acquireContended(pthread_mutex_t* mutex) {
    for (int pauses = 1; pauses <= 128; pauses *= 2) {
        for (int i = 0; i < pauses; ++i) cpuRelax();
        if (pthread_mutex_trylock(mutex) == 0) return;
    }
    pthread_mutex_lock(mutex);
}

inline void acquire(pthread_mutex_t* mutex) {
    if (__builtin_expect(pthread_mutex_trylock(mutex) != 0, 0)) acquireContended(mutex);
}

inline Cell& cellOf(int bucket) { return cells[head_cell[bucket]]; }
inline Node* head(int bucket) { return cellOf(bucket).head.load(std::memory_order_relaxed); }
inline void setHead(int bucket, Node* node) { cellOf(bucket).head.store(node, std::memory_order_relaxed); }
inline std::atomic<Node*>& spareOf(int lock_index) { return cells[lock_index << group_shift].head; }
inline BucketIndex* indexOf(int bucket) {
    const uintptr_t word = cellOf(bucket).index;
    return (word & 1) == 0 ? reinterpret_cast<BucketIndex*>(word) : nullptr;
}

void layOutLockGroups() {
    group_shift = 0;
    while ((1 << group_shift) < cells_per_line || (1 << group_shift) < num_buckets_per_lock + 1) ++group_shift;
    for (int bucket = 0; bucket < num_buckets; ++bucket) {
        head_cell[bucket] = static_cast<uint16_t>((lockOf(bucket) << group_shift) + 1 + bucket / num_locks);
        cellOf(bucket).index = 0;
    }
}

void initializeBucketLocks() {
    lock = static_cast<pthread_mutex_t*>(JVM_RawAllocate_Category_fp(
        static_cast<size_t>(num_locks) * sizeof(pthread_mutex_t), "vorlap/dbgmalloc:642",
        bookkeeping_category));
    if (lock == nullptr || num_locks <= 0) return;
    for (int i = 0; i < num_locks; ++i) pthread_mutex_init(&lock[i], nullptr);
}

// Caller holds lock_index's mutex, which is released while the JVM is
// asked for a node block of num_buckets_per_lock nodes: the JVM allocator
// may itself free through a routed free, which must be able to take this
// lock. The block, threaded in address order, goes before whatever another
// thread put on the list meanwhile. The caller has changed nothing yet.
__attribute__((noinline)) Node* refill(int lock_index) {
    pthread_mutex_unlock(&lock[lock_index]);
    Node* node = static_cast<Node*>(JVM_RawAllocate_Category_fp(
        static_cast<size_t>(free_chunk_size), "vorlap/dbgmalloc:488", bookkeeping_category));
    acquire(&lock[lock_index]);
    if (node == nullptr) return nullptr;
    node_blocks_obtained.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i + 1 < num_buckets_per_lock; ++i) node[i].next = &node[i + 1];
    node[num_buckets_per_lock - 1].next = free_list[lock_index];
    free_list[lock_index] = node;
    return node;
}

// Caller holds lock_index's mutex. Hands out the spare, else the free
// list's head, refilling an empty list.
inline Node* getChunk(int lock_index) {
    std::atomic<Node*>& spare = spareOf(lock_index);
    Node* node = spare.load(std::memory_order_relaxed);
    if (node != nullptr) {
        spare.store(nullptr, std::memory_order_relaxed);
        return node;
    }
    node = free_list[lock_index];
    if (__builtin_expect(node == nullptr, 0)) {
        node = refill(lock_index);
        if (node == nullptr) return nullptr;
    }
    free_list[lock_index] = node->next;
    return node;
}

// Caller holds lock_index's mutex. The freed node becomes the spare, so it
// is the next one handed out; a spare it displaces goes onto the free list.
inline void freeChunk(int lock_index, Node* node) {
    std::atomic<Node*>& spare = spareOf(lock_index);
    Node* displaced = spare.load(std::memory_order_relaxed);
    if (displaced != nullptr) {
        displaced->next = free_list[lock_index];
        free_list[lock_index] = displaced;
    }
    spare.store(node, std::memory_order_relaxed);
}

// Gives a node in hand back to lock_index's free nodes, taking the lock.
void returnNode(int lock_index, Node* node) {
    acquire(&lock[lock_index]);
    freeChunk(lock_index, node);
    pthread_mutex_unlock(&lock[lock_index]);
}

// Caller holds the bucket's lock.
void push(int bucket, Node* node) {
    node->next = head(bucket);
    setHead(bucket, node);
}

// Caller holds the bucket's lock. A table of at least `records` slots that
// indexes the whole chain replaces the bucket's index; false when the JVM
// refuses one, or when a replacement is already being obtained (the JVM
// may free into this bucket while it serves one). The lock is released
// while the table is obtained, so the chain is read only once it is held
// again.
__attribute__((noinline)) bool rebuildIndex(int bucket, int lock_index, uint32_t records) {
    uintptr_t& word = cellOf(bucket).index;
    if (BucketIndex* current = indexOf(bucket)) {
        if (indexIsBeingReplaced(current)) return false;
        markBeingReplaced(current, true);
    } else {
        if (word == building_index) return false;
        word = building_index;
    }
    for (;;) {
        pthread_mutex_unlock(&lock[lock_index]);
        BucketIndex* fresh = obtainIndex(indexCapacityFor(records));
        acquire(&lock[lock_index]);
        if (fresh == nullptr) {
            if (BucketIndex* current = indexOf(bucket))
                markBeingReplaced(current, false);
            else if (word == building_index)
                word = 0;
            return false;
        }
        uint32_t chained = 0;
        for (Node* node = head(bucket); node != nullptr; node = node->next, ++chained) {
            if (!indexHasFreeSlot(fresh)) break;
            indexInsert(fresh, node);
        }
        if (indexRecords(fresh) < chained || !indexHasRoom(fresh)) {
            // The chain outgrew the request while the lock was free.
            retireIndex(fresh);
            records = chained + 1;
            continue;
        }
        if (BucketIndex* old = indexOf(bucket)) retireIndex(old);
        word = reinterpret_cast<uintptr_t>(fresh);
        return true;
    }
}

// Caller holds the bucket's lock, and the bucket's index is full. A refused
// table leaves the full one in use while it has a free slot (inserts probe
// further); without one the bucket goes back to walks.
__attribute__((noinline)) BucketIndex* makeRoom(int bucket, int lock_index) {
    if (rebuildIndex(bucket, lock_index, indexRecords(indexOf(bucket)) + 1)) return indexOf(bucket);
    BucketIndex* index = indexOf(bucket);
    if (index == nullptr || indexHasFreeSlot(index)) return index;
    retireIndex(index);
    cellOf(bucket).index = (walks_after_refusal << 1) | 1;
    return nullptr;
}

// Caller holds the bucket's lock, which has no index; a walk of `steps`
// nodes just ended.
__attribute__((noinline)) void afterLongWalk(int bucket, int lock_index, int steps) {
    uintptr_t& word = cellOf(bucket).index;
    if (word == building_index) return;
    if (word != 0) {
        word = word > 3 ? word - 2 : 0;  // a refusal's countdown
        return;
    }
    if (!rebuildIndex(bucket, lock_index, static_cast<uint32_t>(steps)) && word == 0)
        word = (walks_after_refusal << 1) | 1;
}

// Caller holds the bucket's lock and node is in hand with its address set.
inline void record(int bucket, int lock_index, Node* node) {
    if (BucketIndex* index = indexOf(bucket)) {
        if (__builtin_expect(!indexHasRoom(index), 0)) index = makeRoom(bucket, lock_index);
        if (index != nullptr) indexInsert(index, node);
    }
    push(bucket, node);
}

// Caller holds the bucket's lock. With an index, the found node takes the
// head's address and the head leaves the chain, so no walk is needed to
// unlink: records of one address are interchangeable. Returns the node
// that left, holding address, or null.
Node* unlinkIndexed(BucketIndex* index, int bucket, const void* address) {
    IndexSlot found_slot;
    Node* found = indexFind(index, address, &found_slot);
    if (found == nullptr) return nullptr;
    Node* first = head(bucket);
    if (found != first) {
        const IndexSlot first_slot = indexSlotOf(index, first);
        found->address = first->address;
        indexRepoint(first_slot, found);
        first->address = const_cast<void*>(address);
    }
    indexErase(found_slot);
    setHead(bucket, first->next);
    return first;
}

// Caller holds the bucket's lock. Unlinks and returns the first record of
// address, or null.
Node* unlinkFirst(int bucket, int lock_index, const void* address) {
    if (BucketIndex* index = indexOf(bucket)) return unlinkIndexed(index, bucket, address);
    Node* previous = nullptr;
    int steps = 0;
    Node* node = head(bucket);
    for (; node != nullptr; previous = node, node = node->next, ++steps) {
        if (node->address != address) continue;
        if (previous == nullptr)
            setHead(bucket, node->next);
        else
            previous->next = node->next;
        break;
    }
    if (__builtin_expect(steps > long_walk, 0)) afterLongWalk(bucket, lock_index, steps);
    return node;
}

}  // namespace

int setUpRegistry(int lock_count) {
    num_locks = lock_count;
    num_buckets_per_lock = num_buckets / num_locks;
    layOutLockGroups();
    initializeBucketLocks();
    if (lock == nullptr) return 0;
    free_chunk_size = num_buckets_per_lock * static_cast<int>(sizeof(Node));
    free_list = static_cast<Node**>(JVM_RawCalloc_Category_fp(
        static_cast<size_t>(num_locks), sizeof(Node*), "vorlap/dbgmalloc:170",
        bookkeeping_category));
    if (free_list == nullptr) {
        // The registry is unusable without its free lists; give the unused
        // lock array back so that a later attempt does not leak it.
        for (int i = 0; i < num_locks; ++i) pthread_mutex_destroy(&lock[i]);
        JVM_RawFree_fp(lock);
        lock = nullptr;
        return 0;
    }
    return 1;
}

int add(void* address) {
    if (address == nullptr) return 1;
    const int bucket = getHash(address);
    const int lock_index = lockOf(bucket);
    pthread_mutex_t* const mutex = &lock[lock_index];
    acquire(mutex);
    Node* node = getChunk(lock_index);
    if (node != nullptr) {
        node->address = address;
        record(bucket, lock_index, node);
    }
    pthread_mutex_unlock(mutex);
    return node != nullptr;
}

int search(void* address) {
    if (address == nullptr) return 0;
    const int bucket = getHash(address);
    if (bucketIsEmpty(bucket)) return 0;
    const int lock_index = lockOf(bucket);
    acquire(&lock[lock_index]);
    int found = 0;
    if (BucketIndex* index = indexOf(bucket)) {
        IndexSlot slot;
        found = indexFind(index, address, &slot) != nullptr;
    } else {
        int steps = 0;
        for (const Node* node = head(bucket); node != nullptr && !found; node = node->next, ++steps)
            found = node->address == address;
        if (steps > long_walk) afterLongWalk(bucket, lock_index, steps);
    }
    pthread_mutex_unlock(&lock[lock_index]);
    return found;
}

int bucketIsEmpty(int bucket) { return head(bucket) == nullptr; }

int removeFromBucket(int bucket, const void* address) {
    const int lock_index = lockOf(bucket);
    pthread_mutex_t* const mutex = &lock[lock_index];
    acquire(mutex);
    Node* node = unlinkFirst(bucket, lock_index, address);
    if (node != nullptr) freeChunk(lock_index, node);
    pthread_mutex_unlock(mutex);
    return node != nullptr;
}

int removeNode(void* address) {
    if (address == nullptr) return 0;
    const int bucket = getHash(address);
    if (bucketIsEmpty(bucket)) return 0;
    return removeFromBucket(bucket, address);
}

Node* takeRecord(void* address) {
    if (address == nullptr) return nullptr;
    const int bucket = getHash(address);
    if (bucketIsEmpty(bucket)) return nullptr;
    const int lock_index = lockOf(bucket);
    acquire(&lock[lock_index]);
    Node* node = unlinkFirst(bucket, lock_index, address);
    pthread_mutex_unlock(&lock[lock_index]);
    return node;
}

void restoreRecord(Node* node) {
    const int bucket = getHash(node->address);
    const int lock_index = lockOf(bucket);
    acquire(&lock[lock_index]);
    record(bucket, lock_index, node);
    pthread_mutex_unlock(&lock[lock_index]);
}

void moveRecord(Node* node, void* new_address) {
    const int old_lock = lockOf(getHash(node->address));
    const int bucket = getHash(new_address);
    const int lock_index = lockOf(bucket);
    acquire(&lock[lock_index]);
    if (lock_index == old_lock) {
        node->address = new_address;
        record(bucket, lock_index, node);
        pthread_mutex_unlock(&lock[lock_index]);
        return;
    }
    // Prefer a node of the new address's own lock, so that nodes stay with
    // the lock they were carved for. If none can be obtained, the node in
    // hand records the new address anyway: an unrecorded JVM block would
    // later be freed by libc.
    Node* fresh = getChunk(lock_index);
    Node* leftover = fresh != nullptr ? node : nullptr;
    if (fresh == nullptr) fresh = node;
    fresh->address = new_address;
    record(bucket, lock_index, fresh);
    pthread_mutex_unlock(&lock[lock_index]);
    if (leftover != nullptr) returnNode(old_lock, leftover);
}

void adjust(void* old_address, void* new_address) {
    if (old_address == new_address) return;
    Node* node = takeRecord(old_address);
    if (node == nullptr) {
        add(new_address);
        return;
    }
    if (new_address == nullptr) {
        returnNode(lockOf(getHash(old_address)), node);
        return;
    }
    moveRecord(node, new_address);
}

int inspectLockCount() { return num_locks; }
int inspectNodeBlockSize() { return free_chunk_size; }
const Node* inspectBucketHead(int bucket) { return head(bucket); }
const Node* inspectFreeList(int lock_index) { return free_list[lock_index]; }
const Node* inspectSpare(int lock_index) { return spareOf(lock_index).load(std::memory_order_relaxed); }
int inspectIndexCapacity(int bucket) {
    const BucketIndex* index = indexOf(bucket);
    return index != nullptr ? static_cast<int>(indexCapacity(index)) : 0;
}
size_t inspectBookkeepingBytes() {
    if (lock == nullptr) return 0;
    return static_cast<size_t>(num_locks) * (sizeof(pthread_mutex_t) + sizeof(Node*)) +
           node_blocks_obtained.load(std::memory_order_relaxed) * static_cast<size_t>(free_chunk_size) +
           indexBytesObtained();
}

}  // namespace vorlap
