#include "registry_index.h"

#include <pthread.h>
#include <string.h>

#include "jvm_services.h"
#include "registry.h"

namespace vorlap {

// Control bytes: a full slot holds seven bits of its address's hash, so
// bit 7 tells free slots from full ones; bit 1 tells deleted from empty.
constexpr uint8_t empty_slot = 0x80;
constexpr uint8_t deleted_slot = 0xFE;
constexpr int slots_per_group = 8;
constexpr int slots_per_page = 64;
constexpr int groups_per_page = slots_per_page / slots_per_group;

struct IndexPage {
    uint8_t control[slots_per_page];  // one cache line: eight groups
    Node* node[slots_per_page];
};

struct BucketIndex {
    uint32_t group_mask;  // groups - 1
    int group_shift;      // 64 - log2(groups): the hash's top bits pick the first group
    uint32_t records;
    uint32_t deleted;
    uint32_t page_count;
    bool being_replaced;
    BucketIndex* next_spare;  // while kept for reuse
    // page_count page pointers follow the header.
    IndexPage** pages() { return reinterpret_cast<IndexPage**>(this + 1); }
};

namespace {

constexpr int max_page_classes = 26;  // page counts 1 .. 2^25: beyond any 32-bit capacity

// Tables and pages given up, for reuse by any bucket: a table grows into
// pages that others left. Taken only when a table is obtained or given up,
// and never held while calling out.
pthread_mutex_t spares_lock = PTHREAD_MUTEX_INITIALIZER;
BucketIndex* spare_headers[max_page_classes];  // by log2 of the page count
IndexPage* spare_pages;                        // linked through node[0]
size_t bytes_obtained;

constexpr uint64_t ones = 0x0101010101010101u;
constexpr uint64_t highs = 0x8080808080808080u;

// Multiplicative: the top bits depend on every address bit, and the bits
// that pick the bucket are the same for all of a table's addresses.
inline uint64_t hashOf(const void* address) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) * 0x9E3779B97F4A7C15u;
}
inline uint8_t tagOf(uint64_t hash) { return static_cast<uint8_t>((hash >> 32) & 0x7F); }

inline uint64_t groupWord(const IndexPage* page, uint32_t group) {
    uint64_t word;
    memcpy(&word, page->control + (group % groups_per_page) * slots_per_group, sizeof word);
    return word;
}
// One bit (bit 7 of the byte) per slot whose control byte is tag. A byte
// above a true match may be flagged too, but only a full slot's: free
// slots have bit 7 set and never match.
inline uint64_t matching(uint64_t word, uint8_t tag) {
    const uint64_t x = word ^ (ones * tag);
    return (x - ones) & ~x & highs;
}
inline uint64_t emptySlots(uint64_t word) { return word & ~(word << 6) & highs; }
inline uint64_t freeSlots(uint64_t word) { return word & highs; }
inline uint32_t slotInGroup(uint64_t bits) { return static_cast<uint32_t>(__builtin_ctzll(bits)) / 8; }

inline IndexPage* pageOfGroup(BucketIndex* index, uint32_t group) {
    return index->pages()[group / groups_per_page];
}

size_t headerBytes(uint32_t page_count) { return sizeof(BucketIndex) + page_count * sizeof(IndexPage*); }

int pageClass(uint32_t page_count) { return __builtin_ctz(page_count); }

void clearPage(IndexPage* page) { memset(page->control, empty_slot, sizeof page->control); }

void* request(size_t bytes, const char* tag) {
    return JVM_RawAllocate_Category_fp(bytes, tag, bookkeeping_category);
}

}  // namespace

uint32_t indexCapacityFor(uint32_t records) {
    uint32_t capacity = slots_per_page;
    while ((static_cast<uint64_t>(records) + 1) * 8 > static_cast<uint64_t>(capacity) * 7 && capacity < (1u << 31))
        capacity *= 2;
    return capacity;
}
uint32_t indexCapacity(const BucketIndex* index) { return index->page_count * slots_per_page; }
uint32_t indexRecords(const BucketIndex* index) { return index->records; }
bool indexHasRoom(const BucketIndex* index) {
    return (static_cast<uint64_t>(index->records) + index->deleted + 1) * 8 <=
           static_cast<uint64_t>(indexCapacity(index)) * 7;
}
bool indexHasFreeSlot(const BucketIndex* index) { return index->records < indexCapacity(index); }
bool indexIsBeingReplaced(const BucketIndex* index) { return index->being_replaced; }
void markBeingReplaced(BucketIndex* index, bool on) { index->being_replaced = on; }

BucketIndex* obtainIndex(uint32_t capacity) {
    const uint32_t page_count = capacity / slots_per_page;
    const int page_class = pageClass(page_count);
    pthread_mutex_lock(&spares_lock);
    BucketIndex* index = spare_headers[page_class];
    if (index != nullptr) spare_headers[page_class] = index->next_spare;
    IndexPage* taken = nullptr;  // reused pages, linked through node[0]
    uint32_t have = 0;
    while (have < page_count && spare_pages != nullptr) {
        IndexPage* page = spare_pages;
        spare_pages = reinterpret_cast<IndexPage*>(page->node[0]);
        page->node[0] = reinterpret_cast<Node*>(taken);
        taken = page;
        ++have;
    }
    pthread_mutex_unlock(&spares_lock);

    size_t obtained = 0;
    if (index == nullptr) {
        index = static_cast<BucketIndex*>(request(headerBytes(page_count), "vorlap/registry:index"));
        if (index != nullptr) obtained += headerBytes(page_count);
    }
    bool complete = index != nullptr;
    if (complete) {
        index->page_count = page_count;
        for (uint32_t i = 0; i < page_count; ++i) {
            IndexPage* page = taken;
            if (page != nullptr) {
                taken = reinterpret_cast<IndexPage*>(page->node[0]);
            } else {
                page = static_cast<IndexPage*>(request(sizeof(IndexPage), "vorlap/registry:index-page"));
                if (page == nullptr) {
                    index->page_count = i;  // what was placed goes back with the header
                    complete = false;
                    break;
                }
                obtained += sizeof(IndexPage);
            }
            index->pages()[i] = page;
        }
    }

    pthread_mutex_lock(&spares_lock);
    bytes_obtained += obtained;
    pthread_mutex_unlock(&spares_lock);
    if (!complete) {
        // Keep everything for a later attempt; a header's class is its full size.
        while (taken != nullptr) {
            IndexPage* page = taken;
            taken = reinterpret_cast<IndexPage*>(page->node[0]);
            pthread_mutex_lock(&spares_lock);
            page->node[0] = reinterpret_cast<Node*>(spare_pages);
            spare_pages = page;
            pthread_mutex_unlock(&spares_lock);
        }
        if (index != nullptr) {
            const uint32_t placed = index->page_count;
            index->page_count = page_count;
            index->records = 0;
            pthread_mutex_lock(&spares_lock);
            for (uint32_t i = 0; i < placed; ++i) {
                index->pages()[i]->node[0] = reinterpret_cast<Node*>(spare_pages);
                spare_pages = index->pages()[i];
            }
            index->next_spare = spare_headers[page_class];
            spare_headers[page_class] = index;
            pthread_mutex_unlock(&spares_lock);
        }
        return nullptr;
    }

    for (uint32_t i = 0; i < page_count; ++i) clearPage(index->pages()[i]);
    const uint32_t groups = capacity / slots_per_group;
    index->group_mask = groups - 1;
    index->group_shift = 64 - __builtin_ctz(groups);
    index->records = 0;
    index->deleted = 0;
    index->being_replaced = false;
    index->next_spare = nullptr;
    return index;
}

void retireIndex(BucketIndex* index) {
    pthread_mutex_lock(&spares_lock);
    for (uint32_t i = 0; i < index->page_count; ++i) {
        IndexPage* page = index->pages()[i];
        page->node[0] = reinterpret_cast<Node*>(spare_pages);
        spare_pages = page;
    }
    const int page_class = pageClass(index->page_count);
    index->next_spare = spare_headers[page_class];
    spare_headers[page_class] = index;
    pthread_mutex_unlock(&spares_lock);
}

// Groups are probed in triangular steps, which visit every group of a
// power-of-two table once; free slots guarantee the probe ends.
void indexInsert(BucketIndex* index, Node* node) {
    const uint64_t hash = hashOf(node->address);
    uint32_t group = static_cast<uint32_t>(hash >> index->group_shift);
    for (uint32_t step = 1;; group = (group + step++) & index->group_mask) {
        IndexPage* page = pageOfGroup(index, group);
        const uint64_t free = freeSlots(groupWord(page, group));
        if (free == 0) continue;
        const uint32_t position = (group % groups_per_page) * slots_per_group + slotInGroup(free);
        if (page->control[position] == deleted_slot) --index->deleted;
        page->control[position] = tagOf(hash);
        page->node[position] = node;
        ++index->records;
        return;
    }
}

Node* indexFind(BucketIndex* index, const void* address, IndexSlot* slot) {
    const uint64_t hash = hashOf(address);
    const uint8_t tag = tagOf(hash);
    uint32_t group = static_cast<uint32_t>(hash >> index->group_shift);
    for (uint32_t step = 1; step <= index->group_mask + 1; group = (group + step++) & index->group_mask) {
        IndexPage* page = pageOfGroup(index, group);
        const uint64_t word = groupWord(page, group);
        for (uint64_t m = matching(word, tag); m != 0; m &= m - 1) {
            const uint32_t position = (group % groups_per_page) * slots_per_group + slotInGroup(m);
            Node* node = page->node[position];
            if (node->address == address) {
                *slot = IndexSlot{index, group / groups_per_page * slots_per_page + position};
                return node;
            }
        }
        if (emptySlots(word) != 0) return nullptr;
    }
    return nullptr;
}

IndexSlot indexSlotOf(BucketIndex* index, const Node* node) {
    const uint64_t hash = hashOf(node->address);
    const uint8_t tag = tagOf(hash);
    uint32_t group = static_cast<uint32_t>(hash >> index->group_shift);
    for (uint32_t step = 1;; group = (group + step++) & index->group_mask) {
        IndexPage* page = pageOfGroup(index, group);
        for (uint64_t m = matching(groupWord(page, group), tag); m != 0; m &= m - 1) {
            const uint32_t position = (group % groups_per_page) * slots_per_group + slotInGroup(m);
            if (page->node[position] == node) return IndexSlot{index, group / groups_per_page * slots_per_page + position};
        }
    }
}

void indexRepoint(IndexSlot slot, Node* node) {
    slot.index->pages()[slot.position / slots_per_page]->node[slot.position % slots_per_page] = node;
}

// A slot may become empty again only while its group has an empty slot:
// then no probe ever passed this group, so none depends on it staying full.
void indexErase(IndexSlot slot) {
    IndexPage* page = slot.index->pages()[slot.position / slots_per_page];
    const uint32_t position = slot.position % slots_per_page;
    const uint32_t group = slot.position / slots_per_group;
    if (emptySlots(groupWord(page, group)) != 0) {
        page->control[position] = empty_slot;
    } else {
        page->control[position] = deleted_slot;
        ++slot.index->deleted;
    }
    --slot.index->records;
}

size_t indexBytesObtained() {
    pthread_mutex_lock(&spares_lock);
    const size_t bytes = bytes_obtained;
    pthread_mutex_unlock(&spares_lock);
    return bytes;
}

}  // namespace vorlap
