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
    // The bucket's index, or an odd word for none (so that one test tells):
    // no_index builds one at the next long walk, building_index while one
    // is being obtained; a larger odd word counts long walks down to
    // no_index after a refusal.
    uintptr_t index;
};
constexpr int cells_per_line = 64 / sizeof(Cell);
constexpr int max_cells = 1024 * cells_per_line;  // the largest layout: 1024 locks
alignas(64) Cell cells[max_cells];
uint16_t head_cell[num_buckets];
int group_shift;       // log2 of a group's size in cells
int group_word_shift;  // and in words

// A walk longer than this builds the bucket's index: short chains cost less
// to walk than any table, and most buckets of a small heap stay short.
constexpr int long_walk = 8;
constexpr uintptr_t no_index = 1;
constexpr uintptr_t building_index = 3;
constexpr uintptr_t one_walk = 4;
constexpr uintptr_t after_refusal = no_index + 64 * one_walk;

int num_locks;
int lock_mask;  // num_locks - 1
int num_buckets_per_lock;
int free_chunk_size;
pthread_mutex_t* lock;
Node** free_list;
std::atomic<size_t> node_blocks_obtained{0};

inline int lockOf(int bucket) { return bucket & lock_mask; }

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

// head_cell counts in words, so that finding a cell is one scaled load.
inline Cell& cellOf(int bucket) {
    return *reinterpret_cast<Cell*>(reinterpret_cast<uintptr_t*>(cells) + head_cell[bucket]);
}
inline Node* head(int bucket) { return cellOf(bucket).head.load(std::memory_order_relaxed); }
inline std::atomic<Node*>& spareOf(int lock_index) {
    return *reinterpret_cast<std::atomic<Node*>*>(reinterpret_cast<uintptr_t*>(cells) + (lock_index << group_word_shift));
}
// Set-up gives every bucket an odd word, so one bit tells.
inline bool isIndex(uintptr_t word) { return (word & 1) == 0; }
inline BucketIndex* indexOf(const Cell& cell) {
    return isIndex(cell.index) ? reinterpret_cast<BucketIndex*>(cell.index) : nullptr;
}

void layOutLockGroups() {
    group_shift = 0;
    while ((1 << group_shift) < cells_per_line || (1 << group_shift) < num_buckets_per_lock + 1) ++group_shift;
    group_word_shift = group_shift + __builtin_ctz(sizeof(Cell) / sizeof(uintptr_t));
    for (int bucket = 0; bucket < num_buckets; ++bucket) {
        head_cell[bucket] = static_cast<uint16_t>(
            ((lockOf(bucket) << group_shift) + 1 + bucket / num_locks) * (sizeof(Cell) / sizeof(uintptr_t)));
        cellOf(bucket).index = no_index;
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
inline void push(Cell& cell, Node* node) {
    node->next = cell.head.load(std::memory_order_relaxed);
    cell.head.store(node, std::memory_order_relaxed);
}

// Caller holds the bucket's lock. A table of at least `records` slots that
// indexes the whole chain replaces the bucket's index; false when the JVM
// refuses one, or when a replacement is already being obtained (the JVM
// may free into this bucket while it serves one). The lock is released
// while the table is obtained, so the chain is read only once it is held
// again.
__attribute__((noinline)) bool rebuildIndex(Cell& cell, int lock_index, uint32_t records) {
    uintptr_t& word = cell.index;
    if (BucketIndex* current = indexOf(cell)) {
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
            if (BucketIndex* current = indexOf(cell))
                markBeingReplaced(current, false);
            else if (word == building_index)
                word = no_index;
            return false;
        }
        uint32_t chained = 0;
        for (Node* node = cell.head.load(std::memory_order_relaxed); node != nullptr; node = node->next, ++chained) {
            if (!indexHasFreeSlot(fresh)) break;
            indexInsert(fresh, node);
        }
        if (indexRecords(fresh) < chained || !indexHasRoom(fresh)) {
            // The chain outgrew the request while the lock was free.
            retireIndex(fresh);
            records = chained + 1;
            continue;
        }
        if (BucketIndex* old = indexOf(cell)) retireIndex(old);
        word = reinterpret_cast<uintptr_t>(fresh);
        return true;
    }
}

// Caller holds the bucket's lock, and the bucket's index is full. A refused
// table leaves the full one in use while it has a free slot (inserts probe
// further); without one the bucket goes back to walks.
__attribute__((noinline)) BucketIndex* makeRoom(Cell& cell, int lock_index) {
    if (rebuildIndex(cell, lock_index, indexRecords(indexOf(cell)) + 1)) return indexOf(cell);
    BucketIndex* index = indexOf(cell);
    if (index == nullptr || indexHasFreeSlot(index)) return index;
    retireIndex(index);
    cell.index = after_refusal;
    return nullptr;
}

// Caller holds the bucket's lock, which has no index; a walk of `steps`
// nodes just ended.
__attribute__((noinline)) void afterLongWalk(Cell& cell, int lock_index, int steps) {
    uintptr_t& word = cell.index;
    if (word == building_index) return;
    if (word != no_index) {
        word -= one_walk;  // a refusal's countdown
        return;
    }
    if (!rebuildIndex(cell, lock_index, static_cast<uint32_t>(steps)) && word == no_index) word = after_refusal;
}

__attribute__((noinline)) void recordIndexed(BucketIndex* index, Cell& cell, int lock_index, Node* node) {
    if (__builtin_expect(!indexHasRoom(index), 0)) index = makeRoom(cell, lock_index);
    if (index != nullptr) indexInsert(index, node);
    push(cell, node);
}

// Caller holds the bucket's lock and node is in hand with its address set.
inline void record(Cell& cell, int lock_index, Node* node) {
    const uintptr_t word = cell.index;
    if (isIndex(word)) return recordIndexed(reinterpret_cast<BucketIndex*>(word), cell, lock_index, node);
    push(cell, node);
}

// Caller holds the bucket's lock. With an index, the found node takes the
// head's address and the head leaves the chain, so no walk is needed to
// unlink: records of one address are interchangeable. Returns the node
// that left, holding address, or null.
__attribute__((noinline)) Node* unlinkIndexed(BucketIndex* index, Cell& cell, const void* address) {
    IndexSlot found_slot;
    Node* found = indexFind(index, address, &found_slot);
    if (found == nullptr) return nullptr;
    Node* first = cell.head.load(std::memory_order_relaxed);
    if (found != first) {
        const IndexSlot first_slot = indexSlotOf(index, first);
        found->address = first->address;
        indexRepoint(first_slot, found);
        first->address = const_cast<void*>(address);
    }
    indexErase(found_slot);
    cell.head.store(first->next, std::memory_order_relaxed);
    return first;
}

// Caller holds the bucket's lock. Unlinks and returns the first record of
// address, or null.
// The head is checked first: a block freed soon after it was obtained is
// usually there.
Node* unlinkFirst(Cell& cell, int lock_index, const void* address) {
    const uintptr_t word = cell.index;
    if (isIndex(word)) return unlinkIndexed(reinterpret_cast<BucketIndex*>(word), cell, address);
    Node* previous = cell.head.load(std::memory_order_relaxed);
    if (previous == nullptr) return nullptr;
    if (previous->address == address) {
        cell.head.store(previous->next, std::memory_order_relaxed);
        return previous;
    }
    int steps = 1;
    Node* node = previous->next;
    for (; node != nullptr; previous = node, node = node->next, ++steps) {
        if (node->address == address) {
            previous->next = node->next;
            break;
        }
    }
    if (__builtin_expect(steps > long_walk, 0)) afterLongWalk(cell, lock_index, steps);
    return node;
}

}  // namespace

int setUpRegistry(int lock_count) {
    num_locks = lock_count;
    lock_mask = lock_count - 1;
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
        record(cellOf(bucket), lock_index, node);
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
    Cell& cell = cellOf(bucket);
    if (BucketIndex* index = indexOf(cell)) {
        IndexSlot slot;
        found = indexFind(index, address, &slot) != nullptr;
    } else {
        int steps = 0;
        for (const Node* node = head(bucket); node != nullptr && !found; node = node->next, ++steps)
            found = node->address == address;
        if (steps > long_walk) afterLongWalk(cell, lock_index, steps);
    }
    pthread_mutex_unlock(&lock[lock_index]);
    return found;
}

int bucketIsEmpty(int bucket) { return head(bucket) == nullptr; }

int removeFromBucket(int bucket, const void* address) {
    const int lock_index = lockOf(bucket);
    pthread_mutex_t* const mutex = &lock[lock_index];
    acquire(mutex);
    Node* node = unlinkFirst(cellOf(bucket), lock_index, address);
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
    Node* node = unlinkFirst(cellOf(bucket), lock_index, address);
    pthread_mutex_unlock(&lock[lock_index]);
    return node;
}

void restoreRecord(Node* node) {
    const int bucket = getHash(node->address);
    const int lock_index = lockOf(bucket);
    acquire(&lock[lock_index]);
    record(cellOf(bucket), lock_index, node);
    pthread_mutex_unlock(&lock[lock_index]);
}

void moveRecord(Node* node, void* new_address) {
    const int old_lock = lockOf(getHash(node->address));
    const int bucket = getHash(new_address);
    const int lock_index = lockOf(bucket);
    acquire(&lock[lock_index]);
    if (lock_index == old_lock) {
        node->address = new_address;
        record(cellOf(bucket), lock_index, node);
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
    record(cellOf(bucket), lock_index, fresh);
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
    const BucketIndex* index = indexOf(cellOf(bucket));
    return index != nullptr ? static_cast<int>(indexCapacity(index)) : 0;
}
size_t inspectBookkeepingBytes() {
    if (lock == nullptr) return 0;
    return static_cast<size_t>(num_locks) * (sizeof(pthread_mutex_t) + sizeof(Node*)) +
           node_blocks_obtained.load(std::memory_order_relaxed) * static_cast<size_t>(free_chunk_size) +
           indexBytesObtained();
}

}  // namespace vorlap
