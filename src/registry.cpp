#include "registry.h"

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "bookkeeping_tags.h"
#include "debug_assert.h"
#include "jvm_services.h"
#include "registry_index.h"

namespace vorlap {
namespace {

// Buckets live in lock groups: a lock's spare nodes, then its buckets, each
// a cell of the chain's head and the bucket's index word, padded to a power
// of two of at least one cache line. A thread working under one lock then
// writes lines that no other lock's threads touch: a node freed under a
// lock goes onto the lock's own spares, in its cell, and is handed out
// again from there, so that only refills touch the free-list table, whose
// lines every eight locks share. head_cell maps a bucket to its cell;
// the layout is fixed at set-up, before the switch is published.
//
// Heads, chains and indexes are written only under their bucket's lock; a
// head that an unlocked reader may follow is stored with release.
// The unlocked peek only asks "empty or not": a block's own record was
// stored before the block reached whoever frees it (that hand-over is the
// caller's synchronisation), and only the block's owner removes it, so a
// peek at a bucket holding that record cannot read null.
//
// The unlocked "not recorded" answer reads a chain or an index as a
// seqlock reader does: each bucket keeps a version, odd while a record
// leaves it or its index is replaced, and the answer counts only if the
// version was even and unchanged around the reads. Nodes leave a chain only
// through its own bucket's removals, so no other bucket's change can lead
// its reader astray. Adding a record needs no version: the head and an
// index slot are published with release stores after what they point to,
// and a reader that misses a new record was not asking about it (that block
// had not reached it).
//
// A group's first cell is its lock's: the spare nodes, the mutex and the
// lock's index. Groups lie at multiples of their size, so a bucket's cell
// finds its lock's by masking its own address.
struct Cell {
    // The bucket's head; in a lock's cell, the lock's spare nodes, a list.
    std::atomic<Node*> head;
    // The bucket's index, or an odd word for none (so that one test tells
    // the bucket to walk): no_index until a long walk, building_index while
    // one is being obtained; a larger odd word counts long walks down to
    // no_index after a refusal. index_wanted, even but no table, sends the
    // bucket's next record to build one.
    // In a lock's cell: its mutex.
    std::atomic<uintptr_t> index;
    // In a lock's cell: the lock's index.
    std::atomic<uintptr_t> version;
    // One bit (filterBit) for each record of the chain, and perhaps more:
    // a clear bit says "not recorded" from the cell's own line, without
    // following a node. Written under the lock, before the head that
    // publishes a record; exact again whenever a walk takes out the last
    // node or the chain empties.
    std::atomic<uint64_t> filter;
};
static_assert((sizeof(Cell) & (sizeof(Cell) - 1)) == 0, "a cell is a power of two in size");
constexpr int cells_per_line = 64 / sizeof(Cell);
constexpr int max_cells = 1024 * cells_per_line;  // the largest layout: 1024 locks
// The largest group: 64 locks, a lock's cell and 16 buckets' in 32 cells.
constexpr size_t max_group_bytes = 32 * sizeof(Cell);
alignas(max_group_bytes) Cell cells[max_cells];
uintptr_t group_address_mask;  // ~(a group's size in bytes - 1)
uint16_t head_cell[num_buckets];
int group_word_shift;  // log2 of a lock group's size in words

// A walk longer than this has the bucket's next record build its index:
// short chains cost less to walk than any table, and most buckets of a
// small heap stay short. Only a record builds, as only a record refills:
// a release may come from inside the JVM allocator, which must not be
// asked for memory then.
constexpr int long_walk = 8;
// An index whose chain is down to this many records is given back, so that
// a small heap, whose chains pass long_walk now and then, does not end with
// a table in every bucket: one that a shorter walk would answer, kept for
// good, with its lines.
constexpr uint32_t few_records = long_walk / 4;
constexpr uintptr_t index_wanted = 2;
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

#ifndef NDEBUG
// Debug builds record each bucket lock's holder, so that "caller holds the
// lock" can be checked. It is set once the lock is taken and cleared before
// it is let go, so a thread finds itself there only while it holds the lock;
// relaxed, since a thread only ever compares the record with itself.
std::atomic<pthread_t> lock_holder[num_buckets];  // at most a lock per bucket
inline std::atomic<pthread_t>& holderOf(const pthread_mutex_t* mutex) { return lock_holder[mutex - lock]; }
inline void noteHolder(const pthread_mutex_t* mutex) { holderOf(mutex).store(pthread_self(), std::memory_order_relaxed); }
inline void forgetHolder(const pthread_mutex_t* mutex) { holderOf(mutex).store(pthread_t{}, std::memory_order_relaxed); }
bool holdsLock(int lock_index) {
    return pthread_equal(lock_holder[lock_index].load(std::memory_order_relaxed), pthread_self()) != 0;
}
#else
inline void noteHolder(const pthread_mutex_t*) {}
inline void forgetHolder(const pthread_mutex_t*) {}
#endif

inline void acquire(pthread_mutex_t* mutex) {
    if (__builtin_expect(pthread_mutex_trylock(mutex) != 0, 0)) acquireContended(mutex);
    noteHolder(mutex);
}

inline void release(pthread_mutex_t* mutex) {
    forgetHolder(mutex);
    pthread_mutex_unlock(mutex);
}

// head_cell counts in words, so that finding a cell is one scaled load.
inline Cell& cellOf(int bucket) {
    return *reinterpret_cast<Cell*>(reinterpret_cast<uintptr_t*>(cells) + head_cell[bucket]);
}
inline Node* head(int bucket) { return cellOf(bucket).head.load(std::memory_order_relaxed); }
inline Cell& lockCell(int lock_index) {
    return *reinterpret_cast<Cell*>(reinterpret_cast<uintptr_t*>(cells) + (lock_index << group_word_shift));
}
inline Cell& lockCellOf(const Cell& cell) {
    return *reinterpret_cast<Cell*>(reinterpret_cast<uintptr_t>(&cell) & group_address_mask);
}
inline pthread_mutex_t* mutexOf(const Cell& lock_cell) {
    return reinterpret_cast<pthread_mutex_t*>(lock_cell.index.load(std::memory_order_relaxed));
}
inline int lockIndexOf(const Cell& lock_cell) { return static_cast<int>(lock_cell.version.load(std::memory_order_relaxed)); }
inline std::atomic<Node*>& spareOf(Cell& lock_cell) { return lock_cell.head; }
inline int lockOfCell(const Cell& cell) { return lockIndexOf(lockCellOf(cell)); }

// The lock of a lock's cell. The mutex's address is read again wherever it
// is needed rather than kept across the calls: one load from a line in
// hand costs less than a saved register.
inline void acquire(const Cell& lock_cell) {
    if (__builtin_expect(pthread_mutex_trylock(mutexOf(lock_cell)) != 0, 0)) acquireContended(mutexOf(lock_cell));
#ifndef NDEBUG
    noteHolder(mutexOf(lock_cell));
#endif
}
inline void release(const Cell& lock_cell) { release(mutexOf(lock_cell)); }
// Set-up gives every bucket an odd word, so one bit tells.
inline bool isIndex(uintptr_t word) { return (word & 1) == 0; }
#ifndef NDEBUG
// A table, index_wanted, building_index, or a refusal's countdown.
inline bool isIndexWord(uintptr_t word) {
    if (isIndex(word)) return word != 0;
    return word == building_index || (word <= after_refusal && (word - no_index) % one_walk == 0);
}
inline bool holdsLockOf(const Cell& cell) { return holdsLock(lockOfCell(cell)); }
#endif
inline uintptr_t indexWord(const Cell& cell) { return cell.index.load(std::memory_order_relaxed); }
inline void setIndexWord(Cell& cell, uintptr_t word) {
    VORLAP_ASSERT(isIndexWord(word));
    cell.index.store(word, std::memory_order_relaxed);
}
inline bool hasTable(uintptr_t word) { return isIndex(word) && word != index_wanted; }
inline BucketIndex* indexOf(const Cell& cell) {
    const uintptr_t word = indexWord(cell);
    return hasTable(word) ? reinterpret_cast<BucketIndex*>(word) : nullptr;
}

// Caller holds the bucket's lock. Brackets a change that an unlocked
// reader of the bucket must not trust: a record leaving, an index
// replaced. The release fence keeps the change's stores after the odd
// version; the release store keeps them before the even one.
struct Change {
    std::atomic<uintptr_t>& version;
    uintptr_t before;
};
inline Change beginChange(Cell& cell) {
    VORLAP_ASSERT(holdsLockOf(cell));
    std::atomic<uintptr_t>& version = cell.version;
    const uintptr_t before = version.load(std::memory_order_relaxed);
    VORLAP_ASSERT((before & 1) == 0);  // changes do not nest
    version.store(before + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    return Change{version, before};
}
inline void endChange(const Change& change) {
    VORLAP_ASSERT(change.version.load(std::memory_order_relaxed) == change.before + 1);
    change.version.store(change.before + 2, std::memory_order_release);
}

void layOutLockGroups() {
    int group_shift = 0;  // log2 of a group's size in cells
    while ((1 << group_shift) < cells_per_line || (1 << group_shift) < num_buckets_per_lock + 1) ++group_shift;
    group_word_shift = group_shift + __builtin_ctz(sizeof(Cell) / sizeof(uintptr_t));
    VORLAP_ASSERT((sizeof(Cell) << group_shift) <= max_group_bytes);
    group_address_mask = ~((uintptr_t{sizeof(Cell)} << group_shift) - 1);
    for (int bucket = 0; bucket < num_buckets; ++bucket) {
        head_cell[bucket] = static_cast<uint16_t>(
            ((lockOf(bucket) << group_shift) + 1 + bucket / num_locks) * (sizeof(Cell) / sizeof(uintptr_t)));
        Cell& cell = cellOf(bucket);
        setIndexWord(cell, no_index);
        // Empty at load; a chain left by an earlier set-up keeps every bit.
        cell.filter.store(cell.head.load(std::memory_order_relaxed) == nullptr ? 0 : ~uint64_t{0},
                          std::memory_order_relaxed);
    }
    for (int i = 0; i < num_locks; ++i) lockCell(i).version.store(static_cast<uintptr_t>(i), std::memory_order_relaxed);
}

void initializeBucketLocks() {
    lock = static_cast<pthread_mutex_t*>(JVM_RawAllocate_Category_fp(
        static_cast<size_t>(num_locks) * sizeof(pthread_mutex_t), lock_array_tag, bookkeeping_category));
    if (lock == nullptr || num_locks <= 0) return;
    for (int i = 0; i < num_locks; ++i) {
        pthread_mutex_init(&lock[i], nullptr);
        lockCell(i).index.store(reinterpret_cast<uintptr_t>(&lock[i]), std::memory_order_relaxed);
    }
}

// Caller holds the bucket's lock.
bool chainLongerThan(const Cell& cell, int nodes) {
    int steps = 0;
    for (const Node* n = cell.head.load(std::memory_order_relaxed); n != nullptr; n = nextOf(n))
        if (++steps > nodes) return true;
    return false;
}

// Caller holds lock_index's mutex, which is released while the JVM is
// asked for a node block of num_buckets_per_lock nodes: the JVM allocator
// may itself free through a routed free, which must be able to take this
// lock. The block, threaded in address order, goes before whatever another
// thread put on the list meanwhile. The caller has changed nothing yet.
//
// A refill is also when the lock's chains are looked at: it comes exactly
// while the lock's records grow in number, which a heap that only grows
// does without ever walking a chain. A chain found long has its bucket's
// next record build an index.
__attribute__((noinline)) Node* refill(int lock_index) {
    VORLAP_ASSERT(holdsLock(lock_index));
    release(&lock[lock_index]);
    VORLAP_ASSERT(holdsNoBucketLock());
    Node* node = static_cast<Node*>(JVM_RawAllocate_Category_fp(
        static_cast<size_t>(free_chunk_size), node_block_tag, bookkeeping_category));
    acquire(&lock[lock_index]);
    if (node == nullptr) return nullptr;
    node_blocks_obtained.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i + 1 < num_buckets_per_lock; ++i) setNext(&node[i], &node[i + 1]);
    setNext(&node[num_buckets_per_lock - 1], free_list[lock_index]);
    free_list[lock_index] = node;
    for (int bucket = lock_index; bucket < num_buckets; bucket += num_locks) {
        Cell& cell = cellOf(bucket);
        if (indexWord(cell) == no_index && chainLongerThan(cell, long_walk)) setIndexWord(cell, index_wanted);
    }
    return node;
}

// Caller holds lock_index's mutex and the lock has no spares: the free
// list's head, refilling an empty list.
__attribute__((noinline)) Node* takeFromFreeList(int lock_index) {
    Node* node = free_list[lock_index];
    if (__builtin_expect(node == nullptr, 0)) {
        node = refill(lock_index);
        if (node == nullptr) return nullptr;
    }
    free_list[lock_index] = nextOf(node);
    return node;
}

// Caller holds the lock. Hands out the last spare freed, else the free
// list's head, refilling an empty list.
inline Node* getChunk(Cell& lock_cell) {
    VORLAP_ASSERT(holdsLock(lockIndexOf(lock_cell)));
    std::atomic<Node*>& spares = spareOf(lock_cell);
    Node* node = spares.load(std::memory_order_relaxed);
    if (__builtin_expect(node != nullptr, 1)) {  // the steady state: a node freed before
        spares.store(nextOf(node), std::memory_order_relaxed);
        return node;
    }
    return takeFromFreeList(lockIndexOf(lock_cell));
}

// Caller holds the lock. The freed node goes onto the lock's spares, so it
// is the next one handed out.
inline void freeChunk(Cell& lock_cell, Node* node) {
    VORLAP_ASSERT(holdsLock(lockIndexOf(lock_cell)));
    std::atomic<Node*>& spares = spareOf(lock_cell);
    setNext(node, spares.load(std::memory_order_relaxed));
    spares.store(node, std::memory_order_relaxed);
}

// Gives a node in hand back to lock_index's free nodes, taking the lock.
void returnNode(int lock_index, Node* node) {
    acquire(&lock[lock_index]);
    freeChunk(lockCell(lock_index), node);
    release(&lock[lock_index]);
}

// Bits above the bucket's: addresses of one bucket lie multiples of 8 KiB
// apart, and a heap's neighbours differ there.
inline uint64_t filterBit(const void* address) {
    return uint64_t{1} << ((reinterpret_cast<uintptr_t>(address) >> 13) & 63);
}

// Caller holds the bucket's lock. The filter's bit is stored before the
// head's release store that publishes the record.
inline void push(Cell& cell, Node* node) {
    VORLAP_ASSERT(holdsLockOf(cell));
    cell.filter.store(cell.filter.load(std::memory_order_relaxed) | filterBit(addressOf(node)),
                      std::memory_order_relaxed);
    setNext(node, cell.head.load(std::memory_order_relaxed));
    cell.head.store(node, std::memory_order_release);
}

// Caller holds the bucket's lock. A table of at least `records` slots that
// indexes the whole chain replaces the bucket's index; false when the JVM
// refuses one, or when a replacement is already being obtained (the JVM
// may free into this bucket while it serves one). The lock is released
// while the table is obtained, so the chain is read only once it is held
// again.
__attribute__((noinline)) bool rebuildIndex(Cell& cell, int lock_index, uint32_t records) {
    VORLAP_ASSERT(holdsLock(lock_index) && lockOfCell(cell) == lock_index);
    if (BucketIndex* current = indexOf(cell)) {
        if (indexIsBeingReplaced(current)) return false;
        markBeingReplaced(current, true);
    } else {
        if (indexWord(cell) == building_index) return false;
        setIndexWord(cell, building_index);
    }
    for (;;) {
        release(&lock[lock_index]);
        /* The index's memory comes from the JVM, which may free through the
         * routed free and so take a bucket lock. */
        VORLAP_ASSERT(holdsNoBucketLock());
        BucketIndex* fresh = obtainIndex(indexCapacityFor(records));
        acquire(&lock[lock_index]);
        if (fresh == nullptr) {
            if (BucketIndex* current = indexOf(cell))
                markBeingReplaced(current, false);
            else if (indexWord(cell) == building_index)
                setIndexWord(cell, no_index);
            return false;
        }
        uint32_t chained = 0;
        for (Node* node = cell.head.load(std::memory_order_relaxed); node != nullptr; node = nextOf(node), ++chained) {
            if (!indexHasFreeSlot(fresh)) break;
            indexInsert(fresh, node);
        }
        if (indexRecords(fresh) < chained || !indexHasRoom(fresh)) {
            // The chain outgrew the request while the lock was free.
            retireIndex(fresh);
            records = chained + 1;
            continue;
        }
        BucketIndex* old = indexOf(cell);
        const Change change = beginChange(cell);
        cell.index.store(reinterpret_cast<uintptr_t>(fresh), std::memory_order_release);
        endChange(change);
        if (old != nullptr) retireIndex(old);
        return true;
    }
}

// Caller holds the bucket's lock, and the bucket's index is full (its
// records and deleted slots past three quarters). A refused table leaves
// the full one in use while it has a free slot (inserts probe further);
// without one the bucket goes back to walks.
__attribute__((noinline)) BucketIndex* makeRoom(Cell& cell, int lock_index) {
    VORLAP_ASSERT(holdsLock(lock_index) && lockOfCell(cell) == lock_index);
    VORLAP_ASSERT(indexOf(cell) != nullptr && !indexHasRoom(indexOf(cell)));
    // Room for a quarter as many again: a table rebuilt just under its
    // limit would be rebuilt again a few records later, while most tables
    // fill with deleted slots, not records, and a churning bucket rebuilt
    // for half as many again doubled its table at each passing high and
    // never gave it back (its bookkeeping grew by half over 10^7
    // replaces of a heap that did not grow).
    const uint32_t records = indexRecords(indexOf(cell));
    if (rebuildIndex(cell, lock_index, records + records / 4 + 1)) return indexOf(cell);
    BucketIndex* index = indexOf(cell);
    if (index == nullptr || indexHasFreeSlot(index)) return index;
    const Change change = beginChange(cell);
    setIndexWord(cell, after_refusal);
    endChange(change);
    retireIndex(index);
    return nullptr;
}

// Caller holds the bucket's lock, which has no index; a walk of more than
// long_walk nodes just ended.
__attribute__((noinline)) void afterLongWalk(Cell& cell) {
    VORLAP_ASSERT(holdsLockOf(cell) && indexOf(cell) == nullptr);
    const uintptr_t word = indexWord(cell);
    if (word == no_index)
        setIndexWord(cell, index_wanted);
    else if (word != building_index && word != index_wanted)
        setIndexWord(cell, word - one_walk);  // a refusal's countdown
}

// Caller holds the bucket's lock; index is the bucket's even index word.
__attribute__((noinline)) void recordIndexed(BucketIndex* index, Cell& cell, int lock_index, Node* node) {
    VORLAP_ASSERT(holdsLock(lock_index) && reinterpret_cast<uintptr_t>(index) == indexWord(cell));
    if (reinterpret_cast<uintptr_t>(index) == index_wanted) {
        // A bucket that gave its table back stays wanting one, so that the
        // record that finds its chain long again builds it: the heap may
        // grow back from free nodes, with no refill to look at the chains,
        // while its releases, which must not build, would walk them.
        if (!chainLongerThan(cell, long_walk)) return push(cell, node);
        // The chain's length is found while filling; a guess to start.
        if (!rebuildIndex(cell, lock_index, 2 * long_walk) && indexWord(cell) == no_index)
            setIndexWord(cell, after_refusal);
        index = indexOf(cell);
    } else if (__builtin_expect(!indexHasRoom(index), 0)) {
        index = makeRoom(cell, lock_index);
    }
    if (index != nullptr) indexInsert(index, node);
    push(cell, node);
}

// Caller holds the bucket's lock and node is in hand with its address set.
inline void record(Cell& cell, Node* node) {
    VORLAP_ASSERT(holdsLockOf(cell));
    VORLAP_ASSERT(&cellOf(getHash(addressOf(node))) == &cell);
    const uintptr_t word = indexWord(cell);
    if (isIndex(word)) return recordIndexed(reinterpret_cast<BucketIndex*>(word), cell, lockOfCell(cell), node);
    push(cell, node);
}

// Caller holds the bucket's lock. Unlinks and returns the first record of
// address in the chain, or null. The head is checked first: a block freed
// soon after it was obtained is usually there. Taking out the last node
// needs no version: an unlocked reader looking for a recorded block meets
// that block's node before the last one, and a reader looking for any
// other block may answer "no" whatever it reads.
inline Node* unlinkWalking(Cell& cell, const void* address) {
    VORLAP_ASSERT(holdsLockOf(cell) && &cellOf(getHash(address)) == &cell);
    Node* previous = cell.head.load(std::memory_order_relaxed);
    if (previous == nullptr) return nullptr;
    if (addressOf(previous) == address) {
        Node* const next = nextOf(previous);
        if (next == nullptr) {
            cell.head.store(nullptr, std::memory_order_relaxed);
            cell.filter.store(0, std::memory_order_relaxed);
            return previous;
        }
        const Change change = beginChange(cell);
        cell.head.store(next, std::memory_order_release);
        endChange(change);
        return previous;
    }
    // The filter becomes the chain's own bits again when the walk has seen
    // every node that stays, that is when it takes out the last one;
    // otherwise it keeps its bits, more than the records' but never fewer.
    // Relaxed: a reader asking for its own block reads a value stored
    // after that block's record, and every later store holds its bit.
    uint64_t bits = 0;
    int steps = 1;
    Node* node = nextOf(previous);
    for (; node != nullptr; previous = node, node = nextOf(node), ++steps) {
        bits |= filterBit(addressOf(previous));
        if (addressOf(node) == address) {
            Node* const next = nextOf(node);
            if (next == nullptr) {
                setNext(previous, nullptr);
                cell.filter.store(bits, std::memory_order_relaxed);
                break;
            }
            const Change change = beginChange(cell);
            setNext(previous, next);
            endChange(change);
            break;
        }
    }
    if (__builtin_expect(steps > long_walk, 0)) afterLongWalk(cell);
    return node;
}

// Caller holds the bucket's lock. With an index, the found node takes the
// head's address and the head leaves the chain, so no walk is needed to
// unlink: records of one address are interchangeable. Returns the node
// that left, holding address, or null.
__attribute__((noinline)) Node* unlinkIndexed(BucketIndex* index, Cell& cell, const void* address) {
    VORLAP_ASSERT(holdsLockOf(cell) && reinterpret_cast<uintptr_t>(index) == indexWord(cell));
    if (reinterpret_cast<uintptr_t>(index) == index_wanted) return unlinkWalking(cell, address);
    IndexSlot found_slot;
    Node* found = indexFind(index, address, &found_slot);
    if (found == nullptr) return nullptr;
    Node* first = cell.head.load(std::memory_order_relaxed);
    const Change change = beginChange(cell);
    if (found != first) {
        const IndexSlot first_slot = indexSlotOf(index, first);
        setAddress(found, addressOf(first));
        indexRepoint(first_slot, found);
        setAddress(first, address);
    }
    indexErase(found_slot);
    cell.head.store(nextOf(first), std::memory_order_release);
    // Not while a replacement is being obtained: that one is installed on
    // its return. The bucket goes on wanting an index (recordIndexed).
    const bool give_back = indexRecords(index) <= few_records && !indexIsBeingReplaced(index);
    if (give_back) setIndexWord(cell, index_wanted);
    endChange(change);
    if (give_back) retireIndex(index);
    return first;
}

// Caller holds the bucket's lock. Unlinks and returns a record of address,
// or null.
inline Node* unlinkFirst(Cell& cell, const void* address) {
    VORLAP_ASSERT(holdsLockOf(cell));
    const uintptr_t word = indexWord(cell);
    if (isIndex(word)) return unlinkIndexed(reinterpret_cast<BucketIndex*>(word), cell, address);
    return unlinkWalking(cell, address);
}

}  // namespace

#ifndef NDEBUG
bool holdsNoBucketLock() {
    for (int i = 0; i < num_locks; ++i)
        if (holdsLock(i)) return false;
    return true;
}
#endif

int setUpRegistry(int lock_count) {
    VORLAP_ASSERT(lock_count >= 64 && lock_count <= num_buckets && (lock_count & (lock_count - 1)) == 0);
    num_locks = lock_count;
    lock_mask = lock_count - 1;
    num_buckets_per_lock = num_buckets / num_locks;
    layOutLockGroups();
    initializeBucketLocks();
    if (lock == nullptr) return 0;
    free_chunk_size = num_buckets_per_lock * static_cast<int>(sizeof(Node));
    free_list = static_cast<Node**>(
        JVM_RawCalloc_Category_fp(static_cast<size_t>(num_locks), sizeof(Node*), free_list_tag, bookkeeping_category));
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
    Cell& cell = cellOf(getHash(address));
    Cell& lock_cell = lockCellOf(cell);
    acquire(lock_cell);
    Node* node = getChunk(lock_cell);
    if (node != nullptr) {
        setAddress(node, address);
        record(cell, node);
    }
    release(lock_cell);
    return node != nullptr;
}

int peek(int bucket, const void* address) {
    // A block freed soon after it was obtained is its chain's head: "maybe"
    // needs no version. Acquire: the head's fields were stored before it
    // was published.
    const Cell& cell = cellOf(bucket);
    const Node* first = cell.head.load(std::memory_order_acquire);
    if (first == nullptr) return 0;
    if ((cell.filter.load(std::memory_order_relaxed) & filterBit(address)) == 0) return 0;
    // A bucket with a table asks it first: its lines, in huge pages, serve
    // every address, while the head's node is one more line, and page,
    // that only its own block needs.
    if (isIndex(cell.index.load(std::memory_order_relaxed))) return 2;
    return addressOf(first) == address ? 1 : 2;
}

// A seqlock read: the version first, then the bucket, then the version
// again.
int mayBeRecorded(int bucket, const void* address) {
    const Cell& cell = cellOf(bucket);
    const std::atomic<uintptr_t>& version = cell.version;
    const uintptr_t before = version.load(std::memory_order_acquire);
    if (before & 1) return 1;
    int answer = 0;
    const uintptr_t word = cell.index.load(std::memory_order_acquire);
    if (hasTable(word)) {
        answer = indexMayHold(reinterpret_cast<BucketIndex*>(word), address);
    } else {
        int steps = 0;
        for (const Node* node = cell.head.load(std::memory_order_acquire); node != nullptr; node = nextOf(node)) {
            // A long chain is left to the locked walk, which indexes it.
            if (addressOf(node) == address || ++steps > long_walk) {
                answer = 1;
                break;
            }
        }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return version.load(std::memory_order_relaxed) != before ? 1 : answer;
}

namespace {

inline bool surelyNotRecorded(int bucket, const void* address) {
    const int seen = peek(bucket, address);
    return seen == 0 || (seen == 2 && !mayBeRecorded(bucket, address));
}

}  // namespace

int search(void* address) {
    if (address == nullptr) return 0;
    const int bucket = getHash(address);
    if (surelyNotRecorded(bucket, address)) return 0;
    const int lock_index = lockOf(bucket);
    acquire(&lock[lock_index]);
    int found = 0;
    Cell& cell = cellOf(bucket);
    if (BucketIndex* index = indexOf(cell)) {
        IndexSlot slot;
        found = indexFind(index, address, &slot) != nullptr;
    } else {
        int steps = 0;
        for (const Node* node = head(bucket); node != nullptr && !found; node = nextOf(node), ++steps)
            found = addressOf(node) == address;
        if (steps > long_walk) afterLongWalk(cell);
    }
    release(&lock[lock_index]);
    return found;
}

int removeFromBucket(int bucket, const void* address) {
    Cell& cell = cellOf(bucket);
    Cell& lock_cell = lockCellOf(cell);
    acquire(lock_cell);
    Node* node = unlinkFirst(cell, address);
    if (node != nullptr) freeChunk(lock_cell, node);
    release(lock_cell);
    return node != nullptr;
}

int removeNode(void* address) {
    if (address == nullptr) return 0;
    const int bucket = getHash(address);
    if (surelyNotRecorded(bucket, address)) return 0;
    return removeFromBucket(bucket, address);
}

Node* takeRecord(void* address) {
    if (address == nullptr) return nullptr;
    const int bucket = getHash(address);
    if (surelyNotRecorded(bucket, address)) return nullptr;
    const int lock_index = lockOf(bucket);
    acquire(&lock[lock_index]);
    Node* node = unlinkFirst(cellOf(bucket), address);
    release(&lock[lock_index]);
    return node;
}

void restoreRecord(Node* node) {
    const int bucket = getHash(addressOf(node));
    const int lock_index = lockOf(bucket);
    acquire(&lock[lock_index]);
    record(cellOf(bucket), node);
    release(&lock[lock_index]);
}

void moveRecord(Node* node, void* new_address) {
    const int old_lock = lockOf(getHash(addressOf(node)));
    const int bucket = getHash(new_address);
    const int lock_index = lockOf(bucket);
    acquire(&lock[lock_index]);
    if (lock_index == old_lock) {
        setAddress(node, new_address);
        record(cellOf(bucket), node);
        release(&lock[lock_index]);
        return;
    }
    // Prefer a node of the new address's own lock, so that nodes stay with
    // the lock they were carved for. If none can be obtained, the node in
    // hand records the new address anyway: an unrecorded JVM block would
    // later be freed by libc.
    Node* fresh = getChunk(lockCell(lock_index));
    Node* leftover = fresh != nullptr ? node : nullptr;
    if (fresh == nullptr) fresh = node;
    setAddress(fresh, new_address);
    record(cellOf(bucket), fresh);
    release(&lock[lock_index]);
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
const Node* inspectSpares(int lock_index) { return spareOf(lockCell(lock_index)).load(std::memory_order_relaxed); }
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
