#include "registry.h"

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "jvm_services.h"

namespace vorlap {
namespace {

constexpr int bookkeeping_category = 24;

// Bucket heads live in lock groups: a lock's spare node, then the heads of
// its buckets, padded to a power of two of at least one cache line. A thread
// working under one lock then writes lines that no other lock's threads
// touch, and in the steady state a node freed under a lock is handed out
// again from the spare without touching the shared free-list table.
// head_slot maps a bucket to its head; the layout is fixed at set-up, before
// the switch is published.
//
// Heads are written only under their bucket's lock. The unlocked peek only
// asks "empty or not" and never follows the pointer, so relaxed loads are
// enough: a block's own record was stored before the block reached whoever
// frees it (that hand-over is the caller's synchronisation), and only the
// block's owner removes it, so a peek at a bucket holding that record cannot
// read null. Chains themselves are walked only under the lock.
constexpr int cache_line_words = 64 / sizeof(void*);
constexpr int max_slots = 1024 * cache_line_words;  // the largest layout: 1024 locks
alignas(64) std::atomic<Node*> slots[max_slots];
uint16_t head_slot[num_buckets];
int group_shift;  // log2 of a group's size in words

int num_locks;
int num_buckets_per_lock;
int free_chunk_size;
pthread_mutex_t* lock;
Node** free_list;

inline int lockOf(int bucket) { return bucket & (num_locks - 1); }

// A counting filter of the recorded addresses, so that "not recorded"
// costs a few loads however long the chain: each bucket owns 8192 one-byte
// counters (two pages), and an address counts in the one that filterSlot
// chooses. Every counter belongs to one bucket, so it is written with plain
// stores under that bucket's lock; a counter that reaches 255 stays there,
// which can only cost a chain walk.
//
// Read without the lock, as the peek is, and for the same reason: a block's
// own counter was raised before the block reached whoever frees it, and
// only its own removal lowers it, so while it is recorded no reader can see
// it at zero. A zero is exact for the caller's block; a nonzero answer for
// another block is a false positive that the locked walk settles.
alignas(4096) std::atomic<uint8_t> filter[num_buckets * filter_slots_per_bucket];

// Caller holds the slot's bucket lock.
inline void raise(uintptr_t slot) {
    const int v = filter[slot].load(std::memory_order_relaxed);
    filter[slot].store(static_cast<uint8_t>(v + (v < 255)), std::memory_order_relaxed);
}
inline void lower(uintptr_t slot) {
    const int v = filter[slot].load(std::memory_order_relaxed);
    filter[slot].store(static_cast<uint8_t>(v - (v < 255)), std::memory_order_relaxed);
}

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

inline Node* head(int bucket) { return slots[head_slot[bucket]].load(std::memory_order_relaxed); }
inline void setHead(int bucket, Node* node) {
    slots[head_slot[bucket]].store(node, std::memory_order_relaxed);
}
inline std::atomic<Node*>& spareOf(int lock_index) { return slots[lock_index << group_shift]; }

void layOutLockGroups() {
    group_shift = 0;
    while ((1 << group_shift) < cache_line_words || (1 << group_shift) < num_buckets_per_lock + 1) ++group_shift;
    for (int bucket = 0; bucket < num_buckets; ++bucket)
        head_slot[bucket] = static_cast<uint16_t>((lockOf(bucket) << group_shift) + 1 + bucket / num_locks);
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

// Caller holds the bucket's lock. Unlinks and returns the first record of
// address (which counts in slot), or null.
Node* unlinkFirst(int bucket, uintptr_t slot, const void* address) {
    Node* previous = nullptr;
    for (Node* node = head(bucket); node != nullptr; previous = node, node = node->next) {
        if (node->address != address) continue;
        if (previous == nullptr)
            setHead(bucket, node->next);
        else
            previous->next = node->next;
        lower(slot);
        return node;
    }
    return nullptr;
}

// Caller holds the bucket's lock.
void push(int bucket, Node* node) {
    raise(filterSlot(bucket, node->address));
    node->next = head(bucket);
    setHead(bucket, node);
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
        push(bucket, node);
    }
    pthread_mutex_unlock(mutex);
    return node != nullptr;
}

int search(void* address) {
    if (address == nullptr) return 0;
    const int bucket = getHash(address);
    uintptr_t slot;
    if (!mayBeRecorded(bucket, address, &slot)) return 0;
    const int lock_index = lockOf(bucket);
    acquire(&lock[lock_index]);
    int found = 0;
    for (const Node* node = head(bucket); node != nullptr; node = node->next) {
        if (node->address == address) {
            found = 1;
            break;
        }
    }
    pthread_mutex_unlock(&lock[lock_index]);
    return found;
}

// The peek first: the heads are few and hot, the filter's pages many.
int mayBeRecorded(int bucket, const void* address, uintptr_t* slot) {
    if (head(bucket) == nullptr) return 0;
    *slot = filterSlot(bucket, address);
    return filter[*slot].load(std::memory_order_relaxed) != 0;
}

int removeFromBucket(int bucket, uintptr_t slot, const void* address) {
    const int lock_index = lockOf(bucket);
    pthread_mutex_t* const mutex = &lock[lock_index];
    acquire(mutex);
    Node* node = unlinkFirst(bucket, slot, address);
    if (node != nullptr) freeChunk(lock_index, node);
    pthread_mutex_unlock(mutex);
    return node != nullptr;
}

int removeNode(void* address) {
    if (address == nullptr) return 0;
    const int bucket = getHash(address);
    uintptr_t slot;
    if (!mayBeRecorded(bucket, address, &slot)) return 0;
    return removeFromBucket(bucket, slot, address);
}

Node* takeRecord(void* address) {
    if (address == nullptr) return nullptr;
    const int bucket = getHash(address);
    uintptr_t slot;
    if (!mayBeRecorded(bucket, address, &slot)) return nullptr;
    const int lock_index = lockOf(bucket);
    acquire(&lock[lock_index]);
    Node* node = unlinkFirst(bucket, slot, address);
    pthread_mutex_unlock(&lock[lock_index]);
    return node;
}

void restoreRecord(Node* node) {
    const int bucket = getHash(node->address);
    const int lock_index = lockOf(bucket);
    acquire(&lock[lock_index]);
    push(bucket, node);
    pthread_mutex_unlock(&lock[lock_index]);
}

void moveRecord(Node* node, void* new_address) {
    const int old_lock = lockOf(getHash(node->address));
    const int bucket = getHash(new_address);
    const int lock_index = lockOf(bucket);
    acquire(&lock[lock_index]);
    if (lock_index == old_lock) {
        node->address = new_address;
        push(bucket, node);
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
    push(bucket, fresh);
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
int inspectFilterCount(const void* address) {
    return filter[filterSlot(getHash(address), address)].load(std::memory_order_relaxed);
}

}  // namespace vorlap
