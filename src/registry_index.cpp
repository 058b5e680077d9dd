#include "registry_index.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>

#include "bookkeeping_tags.h"
#include "debug_assert.h"
#include "jvm_services.h"
#include "registry_node.h"

namespace vorlap {

// Control bytes: a full slot holds seven bits of its address's hash, so
// bit 7 tells free slots from full ones; bit 1 tells deleted from empty.
constexpr uint8_t empty_slot = 0x80;
constexpr uint8_t deleted_slot = 0xFE;

// A group is one cache line: a word of eight control bytes, of which the
// last is never a slot's, and seven Node pointers. A lookup then touches
// one line of the table, and the node it finds. Everything an unlocked
// reader may load is an atomic word; the lock holder is the only writer.
constexpr int slots_per_group = 7;
constexpr uint8_t no_slot = deleted_slot;  // the eighth byte: never free, never empty, never a tag
struct alignas(64) IndexGroup {
    std::atomic<uint64_t> control;  // slot i in byte i (little-endian order of the word)
    std::atomic<Node*> node[slots_per_group];
};
static_assert(sizeof(IndexGroup) == 64, "a group is one cache line");

constexpr int groups_per_page = 8;
struct IndexPage {
    IndexGroup group[groups_per_page];
};
// The JVM allocator aligns to 16 bytes; pages are aligned to a line inside
// a slightly larger request.

struct BucketIndex {
    std::atomic<uint32_t> group_mask;  // groups - 1
    std::atomic<int> group_shift;      // 64 - log2(groups): the hash's top bits pick the first group
    uint32_t records;
    uint32_t deleted;
    uint32_t page_count;  // fixed for the header's life, before any reader
    bool being_replaced;
    BucketIndex* next_spare;  // while kept for reuse
    // page_count page pointers follow the header, then the filter, where
    // the table keeps one: a word for each group.
    std::atomic<IndexPage*>* pages() { return reinterpret_cast<std::atomic<IndexPage*>*>(this + 1); }
    std::atomic<uint64_t>* filter() { return reinterpret_cast<std::atomic<uint64_t>*>(pages() + page_count); }
};

namespace {

constexpr int max_page_classes = 26;  // page counts 1 .. 2^25: beyond any 32-bit capacity

// Tables and pages given up, for reuse by any bucket: a table grows into
// pages that others left. Taken only when a table is obtained or given up,
// and never held while calling out. A page given up is linked through its
// first node pointer, which stays an atomic word for a late reader.
pthread_mutex_t spares_lock = PTHREAD_MUTEX_INITIALIZER;
BucketIndex* spare_headers[max_page_classes];  // by log2 of the page count
IndexPage* spare_pages;
size_t bytes_obtained;

// A large table's pages are carved from slabs: one request serves many
// tables, and a slab large enough is advised into huge pages, so that a
// lookup in an index of hundreds of MB costs one line and no page walk.
// Slabs grow with the index (a quarter of what it holds so far), so a
// small index keeps small requests. Guarded by spares_lock.
// Below that, a heap of 10^5 blocks would leave most of a slab unused.
constexpr uint32_t slab_pages_at_least = index_slab_pages;
constexpr size_t first_slab = size_t{256} << 10;
constexpr size_t largest_slab = size_t{32} << 20;
constexpr size_t huge_page = size_t{2} << 20;
uintptr_t slab_next;  // the first unused byte of the current slab, line-aligned
uintptr_t slab_end;

#ifndef NDEBUG
// Debug builds record the holder, as the registry does its bucket locks'.
std::atomic<pthread_t> spares_holder;
bool holdsSparesLock() { return pthread_equal(spares_holder.load(std::memory_order_relaxed), pthread_self()) != 0; }
inline void noteSparesHolder() { spares_holder.store(pthread_self(), std::memory_order_relaxed); }
inline void forgetSparesHolder() { spares_holder.store(pthread_t{}, std::memory_order_relaxed); }
#else
inline void noteSparesHolder() {}
inline void forgetSparesHolder() {}
#endif

inline void lockSpares() {
    pthread_mutex_lock(&spares_lock);
    noteSparesHolder();
}
inline void unlockSpares() {
    forgetSparesHolder();
    pthread_mutex_unlock(&spares_lock);
}

constexpr uint64_t ones = 0x0101010101010101u;
constexpr uint64_t highs = 0x8080808080808080u;
constexpr uint64_t empty_group = (empty_slot * (ones >> 8)) | (uint64_t{no_slot} << 56);

// Multiplicative: the top bits depend on every address bit, and the bits
// that pick the bucket are the same for all of a table's addresses.
inline uint64_t hashOf(const void* address) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) * 0x9E3779B97F4A7C15u;
}
inline uint8_t tagOf(uint64_t hash) { return static_cast<uint8_t>((hash >> 32) & 0x7F); }

// One bit (bit 7 of the byte) per slot whose control byte is tag. A byte
// above a true match may be flagged too, but only a full slot's: free
// slots and the eighth byte have bit 7 set and never match.
inline uint64_t matching(uint64_t word, uint8_t tag) {
    const uint64_t x = word ^ (ones * tag);
    return (x - ones) & ~x & highs;
}
inline uint64_t emptySlots(uint64_t word) { return word & ~(word << 6) & highs; }
inline uint64_t freeSlots(uint64_t word) { return word & highs & ~(uint64_t{0xFF} << 56); }
inline uint32_t slotIn(uint64_t bits) { return static_cast<uint32_t>(__builtin_ctzll(bits)) / 8; }

inline uint64_t controlOf(const IndexGroup* group) { return group->control.load(std::memory_order_relaxed); }
// Caller holds the lock. A tag is stored with release, after its node.
inline void setControl(IndexGroup* group, uint32_t slot, uint8_t value, std::memory_order order) {
    const uint64_t word = controlOf(group) & ~(uint64_t{0xFF} << (8 * slot));
    group->control.store(word | (uint64_t{value} << (8 * slot)), order);
}
inline uint8_t controlByte(uint64_t word, uint32_t slot) { return static_cast<uint8_t>(word >> (8 * slot)); }
#ifndef NDEBUG
inline bool isFull(IndexSlot slot) { return (controlByte(controlOf(slot.group), slot.slot) & 0x80) == 0; }
#endif

inline IndexGroup* groupAt(BucketIndex* index, uint32_t group) {
    IndexPage* page = index->pages()[group / groups_per_page].load(std::memory_order_relaxed);
    return &page->group[group % groups_per_page];
}
inline uint32_t firstGroup(const BucketIndex* index, uint64_t hash) {
    return static_cast<uint32_t>(hash >> index->group_shift.load(std::memory_order_relaxed));
}
inline uint32_t groupMask(const BucketIndex* index) { return index->group_mask.load(std::memory_order_relaxed); }

// Only a table of up to 128 pages keeps a filter: 8 MiB of filters for all
// 1024 buckets at most, which stay in cache beside a heap of a few million
// blocks. Larger tables' filters would stay no nearer than their groups,
// and a tracked block's record and release would each take a filter line
// from memory besides its group (at 10^7 records, 0.8 lines a replace).
constexpr uint32_t filtered_pages_at_most = 128;
inline bool hasFilter(uint32_t page_count) { return page_count <= filtered_pages_at_most; }

size_t headerBytes(uint32_t page_count) {
    const size_t filter_words = hasFilter(page_count) ? page_count * groups_per_page : 0;
    return sizeof(BucketIndex) + page_count * sizeof(IndexPage*) + filter_words * sizeof(uint64_t);
}

// The filter: sixteen four-bit counters a word, a word for each group, and
// each address counted in two counters of the word of its first group. A
// counter at zero says "not recorded" from one line, without the group's
// line or the page pointer before it; an index's records and deleted slots
// fill their groups, not the counters, so the answer stays as sharp however
// a bucket churns. A counter that reaches 15 stays there, so no count of
// records ever wraps back to zero while one of them is kept.
constexpr uint64_t counter_max = 15;
constexpr uint64_t counter_lows = 0x1111111111111111u;  // each counter's lowest bit
struct Counters {
    std::atomic<uint64_t>* word;
    uint64_t ones;  // a one in each of the address's counters: one counter when both are the same
};
inline Counters countersOf(BucketIndex* index, uint64_t hash, uint32_t first_group) {
    const uint64_t ones = (uint64_t{1} << (4 * ((hash >> 40) & 15))) | (uint64_t{1} << (4 * ((hash >> 44) & 15)));
    return Counters{index->filter() + first_group, ones};
}
// The lowest bit of each counter at 15, and of each at 0.
inline uint64_t fullCounters(uint64_t word) { return word & (word >> 1) & (word >> 2) & (word >> 3) & counter_lows; }
inline uint64_t zeroCounters(uint64_t word) { return ~(word | (word >> 1) | (word >> 2) | (word >> 3)) & counter_lows; }
// Caller holds the bucket's lock, the only writer. A counter below 15
// cannot carry into its neighbour, nor one above 0 borrow from it.
inline void countUp(Counters counters) {
    const uint64_t word = counters.word->load(std::memory_order_relaxed);
    counters.word->store(word + (counters.ones & ~fullCounters(word)), std::memory_order_relaxed);
}
inline void countDown(Counters counters) {
    const uint64_t word = counters.word->load(std::memory_order_relaxed);
    VORLAP_ASSERT((counters.ones & zeroCounters(word)) == 0);
    counters.word->store(word - (counters.ones & ~fullCounters(word)), std::memory_order_relaxed);
}
// The first counter alone answers most absent addresses.
inline bool mayCount(BucketIndex* index, uint64_t hash, uint32_t first_group) {
    const uint64_t word = index->filter()[first_group].load(std::memory_order_relaxed);
    if (((word >> (4 * ((hash >> 40) & 15))) & counter_max) == 0) return false;
    return ((word >> (4 * ((hash >> 44) & 15))) & counter_max) != 0;
}

int pageClass(uint32_t page_count) { return __builtin_ctz(page_count); }

void* request(size_t bytes, const char* tag) {
    VORLAP_ASSERT(!holdsSparesLock());
    return JVM_RawAllocate_Category_fp(bytes, tag, bookkeeping_category);
}

inline IndexPage* spareLink(IndexPage* page) {
    return reinterpret_cast<IndexPage*>(page->group[0].node[0].load(std::memory_order_relaxed));
}
inline void setSpareLink(IndexPage* page, IndexPage* next) {
    page->group[0].node[0].store(reinterpret_cast<Node*>(next), std::memory_order_relaxed);
}

// Caller holds spares_lock.
void keepPage(IndexPage* page) {
    VORLAP_ASSERT(holdsSparesLock());
    setSpareLink(page, spare_pages);
    spare_pages = page;
}
void keepHeader(BucketIndex* index) {
    VORLAP_ASSERT(holdsSparesLock());
    BucketIndex*& list = spare_headers[pageClass(index->page_count)];
    index->next_spare = list;
    list = index;
}

// Caller holds spares_lock. `count` contiguous pages of the current slab,
// or null when it has fewer left.
IndexPage* carveFromSlab(uint32_t count) {
    VORLAP_ASSERT(holdsSparesLock());
    const size_t bytes = size_t{count} * sizeof(IndexPage);
    if (slab_end - slab_next < bytes) return nullptr;
    auto* pages = reinterpret_cast<IndexPage*>(slab_next);
    slab_next += bytes;
    return pages;
}

size_t nextSlabBytes(uint32_t count) {
    size_t bytes = first_slab;
    while (bytes < largest_slab && bytes < bytes_obtained / 4) bytes *= 2;
    const size_t needed = size_t{count} * sizeof(IndexPage) + 64;
    return bytes > needed ? bytes : needed;
}

// Caller holds no lock. A slab's whole huge pages are advised before any
// of them is touched, so the first touch can fault a huge page in; the
// kernel may refuse, which costs nothing but the page walks.
void adviseHugePages(void* raw, size_t bytes) {
    const uintptr_t start = (reinterpret_cast<uintptr_t>(raw) + huge_page - 1) & ~(huge_page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(raw) + bytes) & ~(huge_page - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// `count` contiguous pages for a large table: from the current slab, else
// from a new one, whose own remainder then serves the next tables. Null
// when the JVM refuses.
IndexPage* slabPages(uint32_t count) {
    lockSpares();
    IndexPage* pages = carveFromSlab(count);
    const size_t bytes = pages == nullptr ? nextSlabBytes(count) : 0;
    unlockSpares();
    if (pages != nullptr) return pages;
    void* raw = request(bytes, index_page_tag);
    if (raw == nullptr) return nullptr;
    adviseHugePages(raw, bytes);
    lockSpares();
    bytes_obtained += bytes;
    // Another thread's slab may have come meanwhile: the one with more room
    // left becomes current, the other's remainder is given up.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(raw) + 63) & ~uintptr_t{63};
    const uintptr_t end = reinterpret_cast<uintptr_t>(raw) + bytes;
    if (end - begin > slab_end - slab_next) {
        slab_next = begin;
        slab_end = end;
    }
    pages = carveFromSlab(count);
    unlockSpares();
    return pages;
}

// Three quarters at most: with seven slots a group, a fuller table has
// many full groups, and a lookup of an address it lacks probes on past each.
inline bool withinLoad(uint64_t used, uint64_t capacity) { return used * 4 <= capacity * 3; }

}  // namespace

uint32_t indexCapacityFor(uint32_t records) {
    uint64_t groups = groups_per_page;
    while (!withinLoad(static_cast<uint64_t>(records) + 1, groups * slots_per_group)) groups *= 2;
    return static_cast<uint32_t>(groups * slots_per_group);
}
uint32_t indexCapacity(const BucketIndex* index) { return index->page_count * groups_per_page * slots_per_group; }
uint32_t indexRecords(const BucketIndex* index) { return index->records; }
bool indexHasRoom(const BucketIndex* index) {
    return withinLoad(static_cast<uint64_t>(index->records) + index->deleted + 1, indexCapacity(index));
}
bool indexHasFreeSlot(const BucketIndex* index) { return index->records < indexCapacity(index); }
bool indexIsBeingReplaced(const BucketIndex* index) { return index->being_replaced; }
void markBeingReplaced(BucketIndex* index, bool on) { index->being_replaced = on; }

BucketIndex* obtainIndex(uint32_t capacity) {
    VORLAP_ASSERT(!holdsSparesLock());
    const uint32_t page_count = capacity / (groups_per_page * slots_per_group);
    VORLAP_ASSERT(page_count != 0 && (page_count & (page_count - 1)) == 0 &&
                  capacity == page_count * groups_per_page * slots_per_group);
    lockSpares();
    BucketIndex*& headers = spare_headers[pageClass(page_count)];
    BucketIndex* index = headers;
    if (index != nullptr) headers = index->next_spare;
    unlockSpares();

    size_t obtained = 0;
    if (index == nullptr) {
        // A large table's header, with its page pointers, lies in a slab too.
        const size_t header = headerBytes(page_count);
        if (page_count >= slab_pages_at_least) {
            index = reinterpret_cast<BucketIndex*>(
                slabPages(static_cast<uint32_t>((header + sizeof(IndexPage) - 1) / sizeof(IndexPage))));
        } else {
            index = static_cast<BucketIndex*>(request(header, index_tag));
            if (index != nullptr) obtained += header;
        }
        if (index == nullptr) return nullptr;
        index->page_count = page_count;
    }
    // Pages given up first, then the rest together: in one request of
    // their own for a small table, from a slab for a large one. On a
    // refusal everything goes back for a later attempt.
    uint32_t placed = 0;
    lockSpares();
    for (; placed < page_count && spare_pages != nullptr; ++placed) {
        index->pages()[placed].store(spare_pages, std::memory_order_relaxed);
        spare_pages = spareLink(spare_pages);
    }
    unlockSpares();
    if (placed < page_count) {
        IndexPage* page = nullptr;
        if (page_count - placed >= slab_pages_at_least) {
            page = slabPages(page_count - placed);
        } else {
            const size_t bytes = (page_count - placed) * sizeof(IndexPage) + 64 - 16;
            void* raw = request(bytes, index_page_tag);
            if (raw != nullptr) {
                obtained += bytes;
                page = reinterpret_cast<IndexPage*>((reinterpret_cast<uintptr_t>(raw) + 63) & ~uintptr_t{63});
            }
        }
        if (page != nullptr)
            for (; placed < page_count; ++placed, ++page) index->pages()[placed].store(page, std::memory_order_relaxed);
    }
    lockSpares();
    bytes_obtained += obtained;
    if (placed < page_count) {
        for (uint32_t i = 0; i < placed; ++i) keepPage(index->pages()[i].load(std::memory_order_relaxed));
        keepHeader(index);
        index = nullptr;
    }
    unlockSpares();
    if (index == nullptr) return nullptr;

    // Release: a late reader of the table's previous bucket that sees a
    // cleared group then also sees that bucket's version move on.
    for (uint32_t i = 0; i < page_count; ++i) {
        IndexPage* page = index->pages()[i].load(std::memory_order_relaxed);
        for (IndexGroup& group : page->group) group.control.store(empty_group, std::memory_order_release);
    }
    if (hasFilter(page_count))
        for (uint32_t i = 0; i < page_count * groups_per_page; ++i) index->filter()[i].store(0, std::memory_order_release);
    const uint32_t groups = page_count * groups_per_page;
    index->group_mask.store(groups - 1, std::memory_order_relaxed);
    index->group_shift.store(64 - __builtin_ctz(groups), std::memory_order_relaxed);
    index->records = 0;
    index->deleted = 0;
    index->being_replaced = false;
    index->next_spare = nullptr;
    return index;
}

void retireIndex(BucketIndex* index) {
    lockSpares();
    for (uint32_t i = 0; i < index->page_count; ++i) keepPage(index->pages()[i].load(std::memory_order_relaxed));
    keepHeader(index);
    unlockSpares();
}

// Groups are probed in triangular steps, which visit every group of a
// power-of-two table once; free slots guarantee the probe ends.
void indexInsert(BucketIndex* index, Node* node) {
    VORLAP_ASSERT(indexHasFreeSlot(index));
    const uint64_t hash = hashOf(addressOf(node));
    const uint32_t mask = groupMask(index);
    uint32_t g = firstGroup(index, hash);
    if (hasFilter(index->page_count)) countUp(countersOf(index, hash, g));
    for (uint32_t step = 1;; g = (g + step++) & mask) {
        IndexGroup* group = groupAt(index, g);
        const uint64_t word = controlOf(group);
        const uint64_t free = freeSlots(word);
        if (free == 0) continue;
        const uint32_t i = slotIn(free);
        if (controlByte(word, i) == deleted_slot) --index->deleted;
        group->node[i].store(node, std::memory_order_relaxed);
        setControl(group, i, tagOf(hash), std::memory_order_release);
        ++index->records;
        return;
    }
}

Node* indexFind(BucketIndex* index, const void* address, IndexSlot* slot) {
    const uint64_t hash = hashOf(address);
    const uint8_t tag = tagOf(hash);
    const uint32_t mask = groupMask(index);
    uint32_t g = firstGroup(index, hash);
    for (uint32_t step = 1; step <= mask + 1; g = (g + step++) & mask) {
        IndexGroup* group = groupAt(index, g);
        const uint64_t word = controlOf(group);
        for (uint64_t m = matching(word, tag); m != 0; m &= m - 1) {
            Node* node = group->node[slotIn(m)].load(std::memory_order_relaxed);
            if (addressOf(node) == address) {
                *slot = IndexSlot{index, group, slotIn(m), hash};
                return node;
            }
        }
        if (emptySlots(word) != 0) return nullptr;
    }
    return nullptr;
}

// Without the lock, no node is followed: a matching tag is enough to say
// "maybe", and a group with an empty slot ends the probe.
bool indexMayHold(BucketIndex* index, const void* address) {
    const uint64_t hash = hashOf(address);
    uint32_t g = firstGroup(index, hash);
    if (hasFilter(index->page_count) && !mayCount(index, hash, g)) return false;
    const uint8_t tag = tagOf(hash);
    const uint32_t mask = groupMask(index);
    for (uint32_t step = 1; step <= mask + 1; g = (g + step++) & mask) {
        const uint64_t word = groupAt(index, g)->control.load(std::memory_order_acquire);
        if (matching(word, tag) != 0) return true;
        if (emptySlots(word) != 0) return false;
    }
    return true;
}

IndexSlot indexSlotOf(BucketIndex* index, const Node* node) {
    const uint64_t hash = hashOf(addressOf(node));
    const uint8_t tag = tagOf(hash);
    const uint32_t mask = groupMask(index);
    uint32_t g = firstGroup(index, hash);
    for (uint32_t step = 1;; g = (g + step++) & mask) {
        VORLAP_ASSERT(step <= mask + 1);  // past every group: the node is not in the table
        IndexGroup* group = groupAt(index, g);
        for (uint64_t m = matching(controlOf(group), tag); m != 0; m &= m - 1)
            if (group->node[slotIn(m)].load(std::memory_order_relaxed) == node) return IndexSlot{index, group, slotIn(m), hash};
    }
}

void indexRepoint(IndexSlot slot, Node* node) {
    VORLAP_ASSERT(isFull(slot));
    slot.group->node[slot.slot].store(node, std::memory_order_relaxed);
}

// A slot may become empty again only while its group has an empty slot:
// then no probe ever passed this group, so none depends on it staying full.
void indexErase(IndexSlot slot) {
    VORLAP_ASSERT(isFull(slot) && slot.index->records > 0);
    if (hasFilter(slot.index->page_count))
        countDown(countersOf(slot.index, slot.hash, firstGroup(slot.index, slot.hash)));
    if (emptySlots(controlOf(slot.group)) != 0) {
        setControl(slot.group, slot.slot, empty_slot, std::memory_order_relaxed);
    } else {
        setControl(slot.group, slot.slot, deleted_slot, std::memory_order_relaxed);
        ++slot.index->deleted;
    }
    --slot.index->records;
}

size_t indexBytesObtained() {
    lockSpares();
    const size_t bytes = bytes_obtained;
    unlockSpares();
    return bytes;
}

}  // namespace vorlap
