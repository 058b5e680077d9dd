// The address registry, reached directly: chains, duplicates, striping,
// node blocks and their reuse, refused refills, and the resize protocol.
#include <jni.h>

#include "registry.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "bookkeeping_tags.h"
#include "fake_jni_env.h"
#include "jvm_services.h"
#include "stand_in_jvm.h"
#include "vorlap/dbgmalloc.h"

// These tests look an address up after it was released or moved, to show
// that its record is gone; the compiler rightly flags such a use elsewhere.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

namespace {

using vorlap::Node;

using vorlap::node_block_tag;

// Addresses are only keys here; nothing is dereferenced.
void* address(uintptr_t value) { return reinterpret_cast<void*>(value); }
void* inBucket(int bucket, int page = 0) {
    return address(0x40000000u + static_cast<uintptr_t>(page) * 8192 + static_cast<uintptr_t>(bucket) * 8);
}

int chainLength(int bucket) {
    int n = 0;
    for (const Node* node = vorlap::inspectBucketHead(bucket); node != nullptr; node = node->next) ++n;
    return n;
}

// A lock's free nodes: its spares and its free list.
int freeNodes(int lock_index) {
    int n = 0;
    for (const Node* node = vorlap::inspectSpares(lock_index); node != nullptr; node = node->next) ++n;
    for (const Node* node = vorlap::inspectFreeList(lock_index); node != nullptr; node = node->next) ++n;
    return n;
}

size_t nodeBlocks() { return testjvm_count_calls(TESTJVM_MALLOC, node_block_tag); }

class Registry : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { setUpWith(64); }
    void setUpWith(int locks) {
        testjvm_reset();
        vorlap::loadSymbols();
        ASSERT_NE(vorlap::JVM_RawAllocate_Category_fp, nullptr);
        ASSERT_EQ(vorlap::setUpRegistry(locks), 1);
    }
};

TEST_F(Registry, HashIsBitsThreeToTwelve) {
    EXPECT_EQ(vorlap::getHash(address(0)), 0);
    EXPECT_EQ(vorlap::getHash(address(7)), 0);
    EXPECT_EQ(vorlap::getHash(address(8)), 1);
    EXPECT_EQ(vorlap::getHash(address(8191)), 1023);
    EXPECT_EQ(vorlap::getHash(address(8192)), 0);
    EXPECT_EQ(vorlap::getHash(address(UINTPTR_MAX)), 1023);
}

TEST_F(Registry, NullIsNeverRecorded) {
    EXPECT_EQ(vorlap::add(nullptr), 1);
    EXPECT_EQ(chainLength(0), 0);
    EXPECT_EQ(nodeBlocks(), 0u);
    EXPECT_EQ(vorlap::search(nullptr), 0);
    EXPECT_EQ(vorlap::removeNode(nullptr), 0);
}

TEST_F(Registry, AddressesSharingABucketAreBothFound) {
    void* a = inBucket(5, 0);
    void* b = inBucket(5, 1);  // 8192 bytes on
    ASSERT_EQ(vorlap::getHash(a), vorlap::getHash(b));
    ASSERT_EQ(vorlap::add(a), 1);
    ASSERT_EQ(vorlap::add(b), 1);
    EXPECT_EQ(chainLength(5), 2);
    EXPECT_EQ(vorlap::search(a), 1);
    EXPECT_EQ(vorlap::search(b), 1);
    EXPECT_EQ(vorlap::removeNode(a), 1);
    EXPECT_EQ(vorlap::search(a), 0);
    EXPECT_EQ(vorlap::search(b), 1);
    EXPECT_EQ(vorlap::search(inBucket(5, 2)), 0) << "same bucket, never recorded";
}

TEST_F(Registry, RemovingAnyNodeOfAChainKeepsTheOthers) {
    for (int position = 0; position < 3; ++position) {
        void* chain[3] = {inBucket(9, 0), inBucket(9, 1), inBucket(9, 2)};
        for (void* a : chain) ASSERT_EQ(vorlap::add(a), 1);
        // The chain runs newest first: head is chain[2], last is chain[0].
        void* victim = chain[2 - position];
        EXPECT_EQ(vorlap::removeNode(victim), 1) << "position " << position;
        for (void* a : chain) EXPECT_EQ(vorlap::search(a), a == victim ? 0 : 1) << "position " << position;
        for (void* a : chain) {
            if (a != victim) {
                EXPECT_EQ(vorlap::removeNode(a), 1);
            }
        }
        EXPECT_EQ(chainLength(9), 0);
    }
}

// A chain's filter answers "not recorded" from the bucket's cell for an
// address whose bit no record holds; the bit is bits 13..18 of the
// address, so pages 64 apart share one. peek: 0 not recorded, 1 the head
// records it, 2 cannot tell.
TEST_F(Registry, TheFilterAnswersWithoutTheChainAndNeverLosesARecord) {
    struct Case {
        const char* name;
        std::vector<int> added;   // pages, oldest first
        int removed;              // a page taken out afterwards, or -1
        std::vector<int> absent;  // pages the filter must answer 0 for
        std::vector<int> unsure;  // pages sharing a kept bit: 2
    } cases[] = {
        {"one record", {0}, -1, {1, 63}, {64}},
        {"two records", {0, 1}, -1, {2, 66}, {64, 65}},
        {"the last node leaves: its bit goes", {0, 1}, 0, {64, 2}, {65}},
        {"the head leaves, the rest keep theirs", {0, 1}, 1, {2}, {64}},
        {"the chain empties", {3}, 3, {3, 67, 0}, {}},
    };
    int bucket = 200;
    for (const Case& c : cases) {
        bucket += 2;
        for (int page : c.added) ASSERT_EQ(vorlap::add(inBucket(bucket, page)), 1) << c.name;
        if (c.removed >= 0) {
            ASSERT_EQ(vorlap::removeNode(inBucket(bucket, c.removed)), 1) << c.name;
        }
        for (int page : c.absent) {
            EXPECT_EQ(vorlap::peek(bucket, inBucket(bucket, page)), 0) << c.name << " " << page;
            EXPECT_EQ(vorlap::search(inBucket(bucket, page)), 0) << c.name << " " << page;
        }
        for (int page : c.unsure) {
            EXPECT_EQ(vorlap::peek(bucket, inBucket(bucket, page)), 2) << c.name << " " << page;
        }
        for (int page : c.added) {
            if (page == c.removed) continue;
            EXPECT_NE(vorlap::peek(bucket, inBucket(bucket, page)), 0) << c.name << " " << page;
            EXPECT_EQ(vorlap::search(inBucket(bucket, page)), 1) << c.name << " " << page;
        }
    }
}

TEST_F(Registry, DuplicatesAreRemovedOneAtATime) {
    void* a = inBucket(17);
    ASSERT_EQ(vorlap::add(a), 1);
    ASSERT_EQ(vorlap::add(a), 1);
    EXPECT_EQ(chainLength(17), 2);
    EXPECT_EQ(vorlap::removeNode(a), 1);
    EXPECT_EQ(vorlap::search(a), 1);
    EXPECT_EQ(vorlap::removeNode(a), 1);
    EXPECT_EQ(vorlap::search(a), 0);
    EXPECT_EQ(vorlap::removeNode(a), 0);
}

TEST_F(Registry, BucketsOfOneLockShareItsFreeList) {
    // With 64 locks, buckets 5, 69 and 133 all belong to lock 5.
    for (int bucket : {5, 69, 133}) ASSERT_EQ(vorlap::add(inBucket(bucket)), 1);
    EXPECT_EQ(nodeBlocks(), 1u);
    EXPECT_EQ(freeNodes(5), 16 - 3);
    for (int bucket : {5, 69, 133}) EXPECT_EQ(chainLength(bucket), 1);
    ASSERT_EQ(vorlap::add(inBucket(6)), 1);
    EXPECT_EQ(nodeBlocks(), 2u) << "lock 6 has a free list of its own";
}

TEST_F(Registry, TheSeventeenthRecordUnderALockBringsASecondBlock) {
    std::vector<void*> records;
    for (int i = 0; i < 16; ++i) records.push_back(inBucket(5 + 64 * (i % 16), i / 16 + i));
    for (void* a : records) ASSERT_EQ(vorlap::add(a), 1);
    EXPECT_EQ(nodeBlocks(), 1u);
    EXPECT_EQ(freeNodes(5), 0);
    ASSERT_EQ(vorlap::add(inBucket(5, 99)), 1);
    EXPECT_EQ(nodeBlocks(), 2u);
    EXPECT_EQ(freeNodes(5), 15);
}

TEST_F(Registry, ARemovedNodeIsTheNextHandedOutByItsLock) {
    ASSERT_EQ(vorlap::add(inBucket(5)), 1);
    const Node* node = vorlap::inspectBucketHead(5);
    ASSERT_EQ(vorlap::removeNode(inBucket(5)), 1);
    EXPECT_EQ(vorlap::inspectSpares(5), node);
    ASSERT_EQ(vorlap::add(inBucket(133, 4)), 1);  // another bucket of lock 5
    EXPECT_EQ(vorlap::inspectBucketHead(133), node);
    EXPECT_EQ(nodeBlocks(), 1u);
}

TEST_F(Registry, FreedNodesComeBackLastInFirstOut) {
    void* a = inBucket(7, 0);
    void* b = inBucket(71, 1);  // same lock
    ASSERT_EQ(vorlap::add(a), 1);
    ASSERT_EQ(vorlap::add(b), 1);
    const Node* node_a = vorlap::inspectBucketHead(7);
    const Node* node_b = vorlap::inspectBucketHead(71);
    const Node* refilled = vorlap::inspectFreeList(7);
    ASSERT_EQ(vorlap::removeNode(a), 1);
    ASSERT_EQ(vorlap::removeNode(b), 1);
    EXPECT_EQ(freeNodes(7), 16);
    EXPECT_EQ(vorlap::inspectFreeList(7), refilled) << "freed nodes stay with the lock's spares, off the shared table";
    ASSERT_EQ(vorlap::add(inBucket(135, 2)), 1);
    EXPECT_EQ(vorlap::inspectBucketHead(135), node_b);
    ASSERT_EQ(vorlap::add(inBucket(199, 3)), 1);
    EXPECT_EQ(vorlap::inspectBucketHead(199), node_a);
    EXPECT_EQ(nodeBlocks(), 1u);
}

TEST_F(Registry, ARefusedRefillFailsTheAddAndALaterOneSucceeds) {
    testjvm_refuse_tag(node_block_tag);
    EXPECT_EQ(vorlap::add(inBucket(3)), 0);
    EXPECT_EQ(chainLength(3), 0);
    EXPECT_EQ(vorlap::search(inBucket(3)), 0);
    EXPECT_EQ(vorlap::add(inBucket(67)), 0) << "still refused, same lock";
    testjvm_clear_refusals();
    EXPECT_EQ(vorlap::add(inBucket(3)), 1);
    EXPECT_EQ(vorlap::search(inBucket(3)), 1);
    EXPECT_EQ(freeNodes(3), 15);
}

TEST_F(Registry, AdjustMovesTheRecord) {
    void* from = inBucket(20);
    void* to = inBucket(300, 3);
    ASSERT_EQ(vorlap::add(from), 1);
    vorlap::adjust(from, from);
    EXPECT_EQ(vorlap::search(from), 1);
    vorlap::adjust(from, to);
    EXPECT_EQ(vorlap::search(from), 0);
    EXPECT_EQ(vorlap::search(to), 1);
    EXPECT_EQ(freeNodes(20), 16) << "the old node went home";
}

TEST_F(Registry, AdjustRecordsTheNewAddressEvenWithoutAFreshNode) {
    void* from = inBucket(20);
    void* to = inBucket(21);  // lock 21: free list empty, and refills refused
    ASSERT_EQ(vorlap::add(from), 1);
    testjvm_refuse_tag(node_block_tag);
    vorlap::adjust(from, to);
    EXPECT_EQ(vorlap::search(from), 0);
    EXPECT_EQ(vorlap::search(to), 1) << "an unrecorded JVM block would be freed by libc";
    EXPECT_EQ(vorlap::removeNode(to), 1);
}

// The JVM allocator may free through a routed free while it serves a node
// block: the refill must not hold the lock that such a free needs.
TEST_F(Registry, ARefillLetsTheAllocatorFreeUnderTheSameLock) {
    void* recorded = inBucket(12);
    ASSERT_EQ(vorlap::add(recorded), 1);  // lock 12's first node block
    for (int i = 1; i < 16; ++i) ASSERT_EQ(vorlap::add(inBucket(12, i)), 1);
    struct Probe {
        void* address;
        int removed = -1;
    } probe{inBucket(12, 200)};  // same bucket, never recorded
    testjvm_set_allocate_hook(
        [](const char* tag, void* context) {
            auto* p = static_cast<Probe*>(context);
            if (strcmp(tag, node_block_tag) == 0) p->removed = vorlap::removeNode(p->address);
        },
        &probe);
    EXPECT_EQ(vorlap::add(inBucket(12, 100)), 1) << "the seventeenth record under lock 12 refills";
    testjvm_set_allocate_hook(nullptr, nullptr);
    EXPECT_EQ(probe.removed, 0) << "the allocator's free took the lock and found nothing";
    EXPECT_EQ(nodeBlocks(), 2u);
}

// ---- the index: long chains found and removed from without walks ---------

using vorlap::index_page_tag;
using vorlap::index_tag;
constexpr int page_slots = 8 * 7;  // a page: eight groups of seven slots

size_t indexRequests() {
    return testjvm_count_calls(TESTJVM_MALLOC, index_tag) + testjvm_count_calls(TESTJVM_MALLOC, index_page_tag);
}
// Pages of 512 bytes (eight groups), requested together and aligned to a
// line inside.
size_t indexPagesRequested() {
    size_t pages = 0;
    for (size_t i = 0; i < testjvm_call_count(); ++i) {
        testjvm_call call{};
        testjvm_call_at(i, &call);
        if (call.op == TESTJVM_MALLOC && strcmp(call.tag, index_page_tag) == 0) pages += (call.size - 48) / 512;
    }
    return pages;
}

// Records `count` addresses of one bucket, walks the whole chain once (a
// search for an address it lacks, with the filter bit of one it holds),
// and records one more, which builds the bucket's index: count + 1
// records, pages first_page onwards.
std::vector<void*> indexedChain(int bucket, int count, int first_page = 0) {
    std::vector<void*> records;
    for (int i = 0; i < count; ++i) records.push_back(inBucket(bucket, first_page + i));
    for (void* a : records) EXPECT_EQ(vorlap::add(a), 1);
    EXPECT_EQ(vorlap::search(inBucket(bucket, first_page + 64 * 1000)), 0);
    records.push_back(inBucket(bucket, first_page + count));
    EXPECT_EQ(vorlap::add(records.back()), 1);
    EXPECT_NE(vorlap::inspectIndexCapacity(bucket), 0);
    return records;
}

// A long walk only marks the bucket: the next record builds its index, as
// a release may come from inside the JVM allocator, which must not be
// asked for memory then.
TEST_F(Registry, AShortChainIsWalkedAndALongOneIndexedByItsNextRecord) {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(vorlap::add(inBucket(30, i)), 1);
    EXPECT_EQ(vorlap::search(inBucket(30, 99)), 0);
    EXPECT_EQ(vorlap::removeNode(inBucket(30, 0)), 1) << "the last of eight";
    ASSERT_EQ(vorlap::add(inBucket(30, 0)), 1);
    EXPECT_EQ(vorlap::inspectIndexCapacity(30), 0) << "walks of eight build nothing";
    ASSERT_EQ(vorlap::add(inBucket(30, 8)), 1);
    ASSERT_EQ(vorlap::add(inBucket(30, 9)), 1);
    EXPECT_EQ(vorlap::removeNode(inBucket(30, 1)), 1) << "the last of ten, past the head and nine more";
    EXPECT_EQ(vorlap::inspectIndexCapacity(30), 0) << "a release obtains nothing";
    EXPECT_EQ(indexRequests(), 0u);
    ASSERT_EQ(vorlap::add(inBucket(30, 1)), 1);
    EXPECT_EQ(vorlap::inspectIndexCapacity(30), page_slots) << "the next record builds the index";
    EXPECT_EQ(indexRequests(), 2u) << "a table and its one page";
    for (size_t i = 0; i < testjvm_call_count(); ++i) {
        testjvm_call call{};
        testjvm_call_at(i, &call);
        if (strncmp(call.tag, index_tag, strlen(index_tag)) == 0) {
            EXPECT_EQ(call.category, 24) << call.tag;
        }
    }
    for (int i = 0; i < 10; ++i) EXPECT_EQ(vorlap::search(inBucket(30, i)), 1) << i;
    EXPECT_EQ(chainLength(30), 10);
}

// Every recorded address is found and no other, as the index grows from
// one page to many and records come and go in scrambled order.
TEST_F(Registry, TheIndexAnswersExactlyThroughGrowthAndRemoval) {
    std::vector<void*> records = indexedChain(40, 20);
    std::multiset<void*> expected(records.begin(), records.end());
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        void* a = inBucket(40, static_cast<int>(random() % 6000));
        if (random() % 3 != 0) {
            ASSERT_EQ(vorlap::add(a), 1);
            expected.insert(a);
        } else {
            const auto found = expected.find(a);
            ASSERT_EQ(vorlap::removeNode(a), found != expected.end() ? 1 : 0) << i;
            if (found != expected.end()) expected.erase(found);
        }
    }
    EXPECT_GT(vorlap::inspectIndexCapacity(40), static_cast<int>(expected.size()));
    EXPECT_EQ(chainLength(40), static_cast<int>(expected.size()));
    for (int page = 0; page < 6000; ++page) {
        void* a = inBucket(40, page);
        ASSERT_EQ(vorlap::search(a), expected.count(a) > 0 ? 1 : 0) << page;
    }
    for (void* a : expected) ASSERT_EQ(vorlap::removeNode(a), 1);
    EXPECT_EQ(chainLength(40), 0);
    EXPECT_EQ(vorlap::search(inBucket(40, 1)), 0);
}

// The found node takes the head's address and the head leaves the chain:
// wherever the record was, the head's node is the one the lock gets back.
TEST_F(Registry, RemovingHeadMiddleOrLastOfAnIndexedChainKeepsTheOthers) {
    struct Case {
        const char* name;
        int page;  // pages 0..12 were added in order: 12 is the head
    } cases[] = {{"head", 12}, {"middle", 5}, {"last", 0}};
    for (const Case& c : cases) {
        std::vector<void*> records = indexedChain(50, 12);
        const Node* head = vorlap::inspectBucketHead(50);
        ASSERT_EQ(vorlap::removeNode(inBucket(50, c.page)), 1) << c.name;
        EXPECT_EQ(vorlap::inspectSpares(50 % 64), head) << c.name;
        EXPECT_EQ(chainLength(50), 12) << c.name;
        for (int page = 0; page < 13; ++page)
            EXPECT_EQ(vorlap::search(inBucket(50, page)), page == c.page ? 0 : 1) << c.name << " " << page;
        for (int page = 0; page < 13; ++page)
            if (page != c.page) {
                ASSERT_EQ(vorlap::removeNode(inBucket(50, page)), 1);
            }
        EXPECT_EQ(chainLength(50), 0) << c.name;
    }
}

TEST_F(Registry, AnIndexedDuplicateIsRemovedOneAtATime) {
    indexedChain(60, 10);
    void* a = inBucket(60, 3);
    ASSERT_EQ(vorlap::add(a), 1);
    EXPECT_EQ(vorlap::removeNode(a), 1);
    EXPECT_EQ(vorlap::search(a), 1);
    EXPECT_EQ(vorlap::removeNode(a), 1);
    EXPECT_EQ(vorlap::search(a), 0);
    EXPECT_EQ(vorlap::removeNode(a), 0);
    EXPECT_EQ(chainLength(60), 10);
}

// A bucket whose records only come and go fills its table with deleted
// slots, and each rebuild that clears them keeps the table's size: one
// sized for half as many again as a passing high doubled it for good.
TEST_F(Registry, AChurningBucketKeepsItsTableSize) {
    std::vector<void*> records = indexedChain(66, 105);
    const int capacity = vorlap::inspectIndexCapacity(66);
    ASSERT_EQ(capacity, 4 * page_slots) << "room for 168 records";
    std::mt19937_64 random(3);
    int next_page = 1000;
    for (int i = 0; i < 40000; ++i) {
        const bool grow = records.size() < 100 || (records.size() < 116 && random() % 2 == 0);
        if (grow) {
            records.push_back(inBucket(66, next_page++));
            ASSERT_EQ(vorlap::add(records.back()), 1);
        } else {
            const size_t k = random() % records.size();
            ASSERT_EQ(vorlap::removeNode(records[k]), 1);
            records[k] = records.back();
            records.pop_back();
        }
        ASSERT_EQ(vorlap::inspectIndexCapacity(66), capacity) << "after " << i << " changes, at " << records.size();
    }
    for (void* a : records) EXPECT_EQ(vorlap::search(a), 1);
    for (void* a : records) EXPECT_EQ(vorlap::removeNode(a), 1);
}

// A table is given back when its chain is down to two records, and taken
// again from those given back when the chain grows long once more: a
// small heap whose chains pass eight now and then keeps no table for good.
TEST_F(Registry, AnIndexDownToAFewRecordsIsGivenBackAndTakenAgain) {
    std::vector<void*> records = indexedChain(64, 10);  // eleven records
    const size_t requested = indexRequests();
    while (records.size() > 3) {
        ASSERT_EQ(vorlap::removeNode(records.back()), 1);
        records.pop_back();
        ASSERT_NE(vorlap::inspectIndexCapacity(64), 0) << records.size() << " records";
    }
    ASSERT_EQ(vorlap::removeNode(records.back()), 1);
    records.pop_back();
    EXPECT_EQ(vorlap::inspectIndexCapacity(64), 0) << "two records: walked again";
    for (void* a : records) EXPECT_EQ(vorlap::search(a), 1);
    EXPECT_EQ(vorlap::search(inBucket(64, 5)), 0);
    // Long again, from the lock's free nodes, so with no refill to look at
    // the chain: the record that finds it longer than eight takes the table
    // given back, and no release has to walk it.
    for (int page = 20; page < 30; ++page) {
        records.push_back(inBucket(64, page));
        ASSERT_EQ(vorlap::add(records.back()), 1);
        EXPECT_EQ(vorlap::inspectIndexCapacity(64) != 0, records.size() > 9) << records.size() << " records";
    }
    EXPECT_EQ(indexRequests(), requested) << "the table given back, not a new one";
    EXPECT_EQ(nodeBlocks(), 1u) << "no refill came";
    for (void* a : records) EXPECT_EQ(vorlap::search(a), 1);
    for (void* a : records) EXPECT_EQ(vorlap::removeNode(a), 1);
    EXPECT_EQ(chainLength(64), 0);
}

// The unlocked answer counts an indexed bucket's records by address, in
// counters of four bits: an address recorded more often than a counter
// holds must still be found until its last record leaves.
TEST_F(Registry, AnAddressRecordedMoreOftenThanACounterHoldsStaysFound) {
    indexedChain(62, 10);
    void* a = inBucket(62, 40);
    constexpr int copies = 20;
    for (int i = 0; i < copies; ++i) ASSERT_EQ(vorlap::add(a), 1);
    for (int left = copies - 1; left >= 1; --left) {
        ASSERT_EQ(vorlap::removeNode(a), 1);
        ASSERT_EQ(vorlap::search(a), 1) << left << " records left";
    }
    EXPECT_EQ(vorlap::removeNode(a), 1);
    EXPECT_EQ(vorlap::search(a), 0);
    EXPECT_EQ(vorlap::removeNode(a), 0);
    for (int page = 0; page <= 10; ++page) EXPECT_EQ(vorlap::search(inBucket(62, page)), 1) << page;
}

TEST_F(Registry, AResizeTakesAndGivesBackIndexedRecords) {
    indexedChain(70, 10);
    indexedChain(70 + 64, 10);  // the same lock
    void* a = inBucket(70, 4);
    Node* taken = vorlap::takeRecord(a);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->address, a) << "the node in hand records the address taken";
    EXPECT_EQ(vorlap::search(a), 0);
    vorlap::restoreRecord(taken);
    EXPECT_EQ(vorlap::search(a), 1);
    void* to = inBucket(70 + 64, 500);
    vorlap::moveRecord(vorlap::takeRecord(a), to);
    EXPECT_EQ(vorlap::search(a), 0);
    EXPECT_EQ(vorlap::search(to), 1);
    vorlap::adjust(to, inBucket(71, 3));  // to a bucket of another lock
    EXPECT_EQ(vorlap::search(to), 0);
    EXPECT_EQ(vorlap::search(inBucket(71, 3)), 1);
    EXPECT_EQ(chainLength(70), 10);
    EXPECT_EQ(chainLength(70 + 64), 11);
}

// A table the JVM refuses leaves the registry exact, only slower: a full
// index takes inserts while it has a free slot, then the bucket walks; a
// later build succeeds once the JVM gives again.
TEST_F(Registry, ARefusedIndexLeavesEveryAnswerExact) {
    std::vector<void*> records = indexedChain(80, 20);
    ASSERT_EQ(vorlap::inspectIndexCapacity(80), page_slots);
    testjvm_refuse_tag(index_page_tag);
    for (int page = 21; page < 100; ++page) {
        records.push_back(inBucket(80, page));
        ASSERT_EQ(vorlap::add(records.back()), 1) << page;
    }
    EXPECT_EQ(vorlap::inspectIndexCapacity(80), 0) << "a full table without a larger one is given up";
    for (int page = 0; page < 120; ++page) ASSERT_EQ(vorlap::search(inBucket(80, page)), page < 100 ? 1 : 0) << page;
    testjvm_clear_refusals();
    for (int walk = 0; walk < 70 && vorlap::inspectIndexCapacity(80) == 0; ++walk) {
        vorlap::search(inBucket(80, 500));
        records.push_back(inBucket(80, 1000 + walk));
        ASSERT_EQ(vorlap::add(records.back()), 1);
    }
    EXPECT_EQ(vorlap::inspectIndexCapacity(80), 4 * page_slots) << "long walks try again after a refusal";
    for (void* a : records) ASSERT_EQ(vorlap::removeNode(a), 1);
    EXPECT_EQ(chainLength(80), 0);
}

// Tables are never released: what one bucket's growth gave up serves the
// next bucket that grows, and the JVM is asked for less.
TEST_F(Registry, PagesGivenUpAreReusedNotReleased) {
    auto grow = [](int bucket) {
        indexedChain(bucket, 20);  // one page
        for (int page = 21; page < 150; ++page) ASSERT_EQ(vorlap::add(inBucket(bucket, page)), 1);
        ASSERT_EQ(vorlap::inspectIndexCapacity(bucket), 4 * page_slots) << "grown twice, to four pages";
    };
    grow(90);
    const size_t first = indexPagesRequested();
    EXPECT_EQ(first, 1u + 2u + 3u) << "the four-page table takes the one-page table's page";
    EXPECT_EQ(testjvm_count_calls(TESTJVM_MALLOC, index_page_tag), 3u) << "each table's new pages in one request";
    const size_t bytes = vorlap::inspectBookkeepingBytes();
    indexedChain(91, 20);
    EXPECT_EQ(indexPagesRequested(), first) << "a page given up serves the next table";
    for (int page = 21; page < 150; ++page) ASSERT_EQ(vorlap::add(inBucket(91, page)), 1);
    EXPECT_LT(indexPagesRequested() - first, first);
    EXPECT_EQ(testjvm_frees(), 0u) << "the registry releases nothing";
    EXPECT_GT(vorlap::inspectBookkeepingBytes(), bytes);
    for (int page = 0; page < 150; ++page) {
        ASSERT_EQ(vorlap::search(inBucket(90, page)), 1);
        ASSERT_EQ(vorlap::search(inBucket(91, page)), 1);
    }
}

// Obtaining a table releases the lock: the JVM may free through a routed
// free of a block of the same bucket meanwhile.
TEST_F(Registry, ObtainingATableLetsTheAllocatorFreeUnderTheSameLock) {
    std::vector<void*> records;
    for (int i = 0; i < 12; ++i) {
        records.push_back(inBucket(100, i));
        ASSERT_EQ(vorlap::add(records.back()), 1);
    }
    EXPECT_EQ(vorlap::removeNode(records[1]), 1) << "a walk of eleven";
    struct Probe {
        void* address;
        int removed = -1;
    } probe{records[0]};
    testjvm_set_allocate_hook(
        [](const char* tag, void* context) {
            auto* p = static_cast<Probe*>(context);
            if (strcmp(tag, index_tag) == 0 && p->removed == -1) p->removed = vorlap::removeNode(p->address);
        },
        &probe);
    records.push_back(inBucket(100, 12));
    EXPECT_EQ(vorlap::add(records.back()), 1) << "the next record builds the index";
    testjvm_set_allocate_hook(nullptr, nullptr);
    EXPECT_EQ(probe.removed, 1) << "the allocator's free took the lock and removed its record";
    ASSERT_EQ(vorlap::inspectIndexCapacity(100), page_slots);
    EXPECT_EQ(chainLength(100), 11);
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(vorlap::search(records[i]), i >= 2 ? 1 : 0) << i;
}

// Index requests of at least `bytes` that the JVM granted: the slabs that
// large tables share.
std::vector<testjvm_call> indexRequestsOfAtLeast(size_t bytes) {
    std::vector<testjvm_call> found;
    for (size_t i = 0; i < testjvm_call_count(); ++i) {
        testjvm_call call{};
        testjvm_call_at(i, &call);
        if (call.op == TESTJVM_MALLOC && strcmp(call.tag, index_page_tag) == 0 && call.size >= bytes &&
            call.result != nullptr)
            found.push_back(call);
    }
    return found;
}
constexpr size_t large_table_bytes = vorlap::index_slab_pages * 512;  // from a slab
// Records for a table of index_slab_pages pages scale as the eight-page
// table's did.
constexpr int scale = static_cast<int>(vorlap::index_slab_pages / 8);

// Grows bucket's index past 20 records: `count` records in all.
std::vector<void*> largeIndexedChain(int bucket, int count) {
    std::vector<void*> records = indexedChain(bucket, 20);
    for (int page = 21; page < count; ++page) {
        records.push_back(inBucket(bucket, page));
        EXPECT_EQ(vorlap::add(records.back()), 1);
    }
    return records;
}

// A small table keeps a request of its own; large ones, headers and pages,
// are carved from one slab that many tables share.
TEST_F(Registry, LargeTablesShareASlab) {
    std::vector<void*> records;
    for (int bucket : {110, 111, 112}) {
        std::vector<void*> more = largeIndexedChain(bucket, 400 * scale);
        records.insert(records.end(), more.begin(), more.end());
        EXPECT_GE(vorlap::inspectIndexCapacity(bucket), 8 * scale * page_slots) << bucket;
    }
    const std::vector<testjvm_call> slabs = indexRequestsOfAtLeast(large_table_bytes);
    ASSERT_EQ(slabs.size(), 1u) << "three large tables and their headers in one request";
    EXPECT_GE(slabs[0].size, size_t{256} << 10);
    EXPECT_EQ(slabs[0].category, 24);
    for (size_t i = 0; i < testjvm_call_count(); ++i) {
        testjvm_call call{};
        testjvm_call_at(i, &call);
        if (call.op == TESTJVM_MALLOC && strcmp(call.tag, index_tag) == 0) {
            // A header holds a pointer and eight filter words for each page.
            EXPECT_LT(call.size, size_t{vorlap::index_slab_pages} * (sizeof(void*) + 8 * sizeof(uint64_t)))
                << "a large table's header comes from the slab";
        }
    }
    for (void* a : records) ASSERT_EQ(vorlap::search(a), 1);
    for (int bucket : {110, 111, 112}) EXPECT_EQ(vorlap::search(inBucket(bucket, 5000 * scale)), 0);
    for (void* a : records) ASSERT_EQ(vorlap::removeNode(a), 1);
    for (int bucket : {110, 111, 112}) EXPECT_EQ(chainLength(bucket), 0);
    EXPECT_EQ(testjvm_frees(), 0u) << "the registry releases nothing";
}

// A slab the JVM refuses leaves the registry exact: the full table takes
// inserts while it has a free slot, then the bucket walks, and a later
// table comes from a slab once the JVM gives again.
TEST_F(Registry, ARefusedSlabLeavesEveryAnswerExact) {
    std::vector<void*> records = largeIndexedChain(120, 160 * scale);
    ASSERT_EQ(vorlap::inspectIndexCapacity(120), 4 * scale * page_slots);
    testjvm_refuse_tag(index_page_tag);
    for (int page = 160 * scale; page < 300 * scale; ++page) {
        records.push_back(inBucket(120, page));
        ASSERT_EQ(vorlap::add(records.back()), 1) << page;
    }
    EXPECT_EQ(vorlap::inspectIndexCapacity(120), 0) << "a full table without a larger one is given up";
    EXPECT_EQ(indexRequestsOfAtLeast(large_table_bytes).size(), 0u);
    for (int page = 0; page < 320 * scale; ++page)
        ASSERT_EQ(vorlap::search(inBucket(120, page)), page < 300 * scale ? 1 : 0) << page;
    testjvm_clear_refusals();
    for (int walk = 0; walk < 70 && vorlap::inspectIndexCapacity(120) == 0; ++walk) {
        vorlap::search(inBucket(120, 5000 * scale));
        records.push_back(inBucket(120, 1000 * scale + walk));
        ASSERT_EQ(vorlap::add(records.back()), 1);
    }
    EXPECT_GE(vorlap::inspectIndexCapacity(120), 8 * scale * page_slots) << "long walks try again after a refusal";
    EXPECT_EQ(indexRequestsOfAtLeast(large_table_bytes).size(), 1u);
    for (void* a : records) ASSERT_EQ(vorlap::removeNode(a), 1);
    EXPECT_EQ(chainLength(120), 0);
}

// Whether the mapping holding [begin, end) is advised into huge pages
// ("hg" among its VmFlags).
bool advisedHuge(uintptr_t begin, uintptr_t end) {
    FILE* maps = fopen("/proc/self/smaps", "r");
    if (maps == nullptr) return false;
    char line[512];
    bool inside = false, advised = false;
    while (fgets(line, sizeof line, maps) != nullptr) {
        unsigned long low = 0, high = 0;
        if (sscanf(line, "%lx-%lx ", &low, &high) == 2 && strchr(line, ':') != nullptr && line[0] != 'V') {
            inside = low < end && begin < high;
        } else if (inside && strncmp(line, "VmFlags:", 8) == 0 && strstr(line, " hg") != nullptr) {
            advised = true;
        }
    }
    fclose(maps);
    return advised;
}

// A table of megabytes lies in slabs whose whole huge pages are advised
// as such before they are touched; whether the kernel grants them is its
// own choice.
// Whether advice on a mapping of the test's own shows in smaps (an
// emulator such as qemu-user takes the advice and drops it).
bool adviceShows() {
    constexpr size_t huge = size_t{2} << 20;
    void* mapped = mmap(nullptr, 2 * huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(mapped) + huge - 1) & ~(huge - 1);
    const bool shows = madvise(reinterpret_cast<void*>(first), huge, MADV_HUGEPAGE) == 0 && advisedHuge(first, first + huge);
    munmap(mapped, 2 * huge);
    return shows;
}

TEST_F(Registry, AHugeTableIsAdvisedIntoHugePages) {
    if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0) GTEST_SKIP() << "no transparent huge pages";
    if (!adviceShows()) GTEST_SKIP() << "huge-page advice does not show in /proc/self/smaps here";
    constexpr int count = 1 << 19;  // a table of 8 MiB, its slabs up to 6 MiB
    for (int page = 0; page < count; ++page) {
        if (page == 20) vorlap::search(inBucket(130, count + 1));  // one long walk: the next record indexes
        ASSERT_EQ(vorlap::add(inBucket(130, page)), 1);
    }
    ASSERT_GE(vorlap::inspectIndexCapacity(130), count);
    constexpr uintptr_t huge = uintptr_t{2} << 20;
    int with_huge_page = 0;
    for (const testjvm_call& slab : indexRequestsOfAtLeast(large_table_bytes)) {
        const uintptr_t begin = reinterpret_cast<uintptr_t>(slab.result);
        const uintptr_t first = (begin + huge - 1) & ~(huge - 1);
        if (first + huge > begin + slab.size) continue;  // no whole huge page inside
        ++with_huge_page;
        EXPECT_TRUE(advisedHuge(first, first + huge)) << slab.size << " bytes at " << slab.result;
    }
    EXPECT_GT(with_huge_page, 0);
    EXPECT_EQ(vorlap::search(inBucket(130, count / 2)), 1);
    EXPECT_EQ(vorlap::search(inBucket(130, count)), 0);
}

// Records over every bucket, heap-like (mixed strides), indexed as they
// grow, then removed newest first: every chain ends empty.
TEST_F(Registry, EveryRecordOfAGrownHeapGoesAway) {
    std::vector<void*> records;
    uintptr_t next = 0x7f0000000000u;
    std::mt19937_64 random(3);
    for (int i = 0; i < 20000; ++i) {
        records.push_back(address(next));
        ASSERT_EQ(vorlap::add(records.back()), 1);
        next += 16 * (1 + random() % 32);
    }
    int indexed = 0;
    for (int bucket = 0; bucket < vorlap::num_buckets; ++bucket) indexed += vorlap::inspectIndexCapacity(bucket) != 0;
    EXPECT_GT(indexed, 0);
    for (auto it = records.rbegin(); it != records.rend(); ++it) ASSERT_EQ(vorlap::removeNode(*it), 1);
    for (int bucket = 0; bucket < vorlap::num_buckets; ++bucket) ASSERT_EQ(chainLength(bucket), 0) << bucket;
    for (void* a : records) ASSERT_EQ(vorlap::search(a), 0);
}

// Threads adding and removing in buckets of one lock, each its own
// addresses, past the index's build and growth, and asking for records
// without the lock meanwhile: run under ThreadSanitizer.
TEST_F(Registry, ThreadsOnOneLockKeepTheirRecordsThroughTheIndex) {
    constexpr int threads = 4;
    std::vector<std::thread> workers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &wrong] {
            const int bucket = 7 + 64 * t;  // all of lock 7; one bucket shared by two threads
            const int shared_bucket = 7 + 64 * 8;
            std::mt19937_64 random(static_cast<uint64_t>(t) + 1);
            std::vector<void*> mine;
            for (int i = 0; i < 4000; ++i) {
                const int target = random() % 2 == 0 ? bucket : shared_bucket;
                if (mine.empty() || random() % 3 != 0) {
                    void* a = inBucket(target, t * 100000 + i);
                    if (vorlap::add(a) != 1) wrong.fetch_add(1);
                    mine.push_back(a);
                } else {
                    const size_t k = random() % mine.size();
                    if (vorlap::removeNode(mine[k]) != 1) wrong.fetch_add(1);
                    if (vorlap::search(mine[k]) != 0) wrong.fetch_add(1);
                    mine[k] = mine.back();
                    mine.pop_back();
                }
                // While others change the same chains and indexes, the
                // unlocked answer never loses one of this thread's records,
                // and an address nobody recorded is never found.
                if (!mine.empty() && vorlap::search(mine[random() % mine.size()]) != 1) wrong.fetch_add(1);
                if (vorlap::search(inBucket(shared_bucket, 900000 + i)) != 0) wrong.fetch_add(1);
            }
            for (void* a : mine)
                if (vorlap::search(a) != 1 || vorlap::removeNode(a) != 1) wrong.fetch_add(1);
        });
    }
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_NE(indexRequests(), 0u) << "the chains were indexed";
    EXPECT_EQ(vorlap::inspectIndexCapacity(7 + 64 * 8), 0) << "and the tables given back as they emptied";
    EXPECT_EQ(chainLength(7 + 64 * 8), 0);
}

class RegistryLocks : public Registry {
protected:
    void SetUp() override { setUpWith(GetParam()); }
};

TEST_P(RegistryLocks, RefillsBringOneNodePerBucketOfTheLock) {
    const int locks = GetParam();
    const int per_lock = 1024 / locks;
    EXPECT_EQ(vorlap::inspectLockCount(), locks);
    EXPECT_EQ(vorlap::inspectNodeBlockSize(), per_lock * static_cast<int>(sizeof(Node)));
    // Fill lock 0 exactly: one block; one more record: a second block.
    for (int i = 0; i < per_lock; ++i) ASSERT_EQ(vorlap::add(inBucket((i * locks) % 1024, i)), 1);
    EXPECT_EQ(nodeBlocks(), 1u);
    ASSERT_EQ(vorlap::add(inBucket(0, 1000)), 1);
    EXPECT_EQ(nodeBlocks(), 2u);
    testjvm_call refill{};
    for (size_t i = 0; i < testjvm_call_count(); ++i) {
        testjvm_call_at(i, &refill);
        if (refill.op == TESTJVM_MALLOC && strcmp(refill.tag, node_block_tag) == 0) break;
    }
    EXPECT_EQ(refill.size, static_cast<size_t>(per_lock) * sizeof(Node));
    EXPECT_EQ(refill.category, 24);
    // Threaded in address order, the last node ends the list.
    const Node* first = vorlap::inspectFreeList(0);
    int n = 0;
    for (const Node* node = first; node != nullptr; node = node->next, ++n) {
        if (node->next != nullptr) {
            EXPECT_EQ(node->next, node + 1);
        }
    }
    EXPECT_EQ(n, per_lock - 1);
}

INSTANTIATE_TEST_SUITE_P(Counts, RegistryLocks, ::testing::Values(64, 128, 256, 512, 1024));

TEST(RegistrySetUp, RefusedLockArrayOrFreeListsKeepNothing) {
    testjvm_reset();
    vorlap::loadSymbols();
    const size_t live = testjvm_live_blocks();
    testjvm_refuse_tag(vorlap::lock_array_tag);
    EXPECT_EQ(vorlap::setUpRegistry(64), 0);
    testjvm_clear_refusals();
    testjvm_refuse_tag(vorlap::free_list_tag);
    EXPECT_EQ(vorlap::setUpRegistry(64), 0);
    EXPECT_EQ(testjvm_live_blocks(), live) << "the lock array of a failed set-up was kept";
    testjvm_clear_refusals();
    EXPECT_EQ(vorlap::setUpRegistry(64), 1);
    EXPECT_EQ(vorlap::add(inBucket(1)), 1);
}

// The resize protocol, through dbgRealloc: while the JVM may already have
// released the old block, the old address must not be recorded.
struct WindowProbe {
    int old_recorded_inside = -1;
    int new_recorded_inside = -1;
};

void probeInsideRealloc(void* old_block, void* result, void* context) {
    auto* probe = static_cast<WindowProbe*>(context);
    probe->old_recorded_inside = vorlap::search(old_block);
    probe->new_recorded_inside = vorlap::search(result);
}

TEST(RegistryResize, TheOldAddressIsUnrecordedBeforeTheJvmReleasesIt) {
    testjvm_reset();
    vorlap_test::FakeJniEnv fake(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(fake.env());
    testjvm_set_realloc_mode(TESTJVM_REALLOC_MOVE);
    WindowProbe probe;
    testjvm_set_realloc_hook(&probeInsideRealloc, &probe);
    void* block = dbgMalloc(100, "test_registry.cpp:246", 1);
    ASSERT_EQ(vorlap::search(block), 1);
    void* moved = dbgRealloc(block, 10000, "test_registry.cpp:248", 1);
    testjvm_set_realloc_hook(nullptr, nullptr);
    ASSERT_NE(moved, block);
    EXPECT_EQ(probe.old_recorded_inside, 0);
    EXPECT_EQ(probe.new_recorded_inside, 0) << "recorded only once the JVM returned it";
    EXPECT_EQ(vorlap::search(block), 0);
    EXPECT_EQ(vorlap::search(moved), 1);
    dbgFree(moved);
    EXPECT_EQ(vorlap::search(moved), 0);
}

TEST(RegistryResize, ARefusedResizePutsTheRecordBack) {
    testjvm_reset();
    vorlap_test::FakeJniEnv fake(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(fake.env());
    void* block = dbgMalloc(100, "test_registry.cpp:263", 1);
    testjvm_refuse_nth(1);
    EXPECT_EQ(dbgRealloc(block, 1 << 20, "test_registry.cpp:265", 1), nullptr);
    EXPECT_EQ(vorlap::search(block), 1);
    EXPECT_EQ(chainLength(vorlap::getHash(block)), 1);
    dbgFree(block);
    EXPECT_EQ(vorlap::search(block), 0);
}

}  // namespace
