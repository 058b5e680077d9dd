// The address registry, reached directly: chains, duplicates, striping,
// node blocks and their reuse, refused refills, and the resize protocol.
#include <jni.h>

#include "registry.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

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

constexpr const char* node_block_tag = "vorlap/dbgmalloc:488";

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

// A lock's free nodes: its spare and its free list.
int freeNodes(int lock_index) {
    int n = vorlap::inspectSpare(lock_index) != nullptr ? 1 : 0;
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
    EXPECT_EQ(vorlap::inspectSpare(5), node);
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
    ASSERT_EQ(vorlap::removeNode(a), 1);
    ASSERT_EQ(vorlap::removeNode(b), 1);
    EXPECT_EQ(freeNodes(7), 16);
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

// ---- the filter: "not recorded" without a walk ----------------------------

// An address of the same bucket and filter counter as `of`, a different one.
void* sharingCounter(void* of, int nth = 1) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(of);
    const int bucket = vorlap::getHash(of);
    for (uintptr_t step = 1; step < (uintptr_t{1} << 30); ++step) {
        void* candidate = address(a + step * 8192);
        if (vorlap::filterSlot(bucket, candidate) == vorlap::filterSlot(bucket, of) && --nth == 0) return candidate;
    }
    return nullptr;
}

TEST_F(Registry, TheFilterCountsEveryRecordThroughEveryChange) {
    void* a = inBucket(9);
    void* b = inBucket(300, 5);
    EXPECT_EQ(vorlap::inspectFilterCount(a), 0);
    ASSERT_EQ(vorlap::add(a), 1);
    ASSERT_EQ(vorlap::add(a), 1);
    EXPECT_EQ(vorlap::inspectFilterCount(a), 2) << "a duplicate counts twice";
    Node* taken = vorlap::takeRecord(a);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(vorlap::inspectFilterCount(a), 1) << "a record in hand is not counted";
    vorlap::restoreRecord(taken);
    EXPECT_EQ(vorlap::inspectFilterCount(a), 2);
    vorlap::moveRecord(vorlap::takeRecord(a), b);
    EXPECT_EQ(vorlap::inspectFilterCount(a), 1);
    EXPECT_EQ(vorlap::inspectFilterCount(b), 1);
    vorlap::adjust(a, nullptr);
    EXPECT_EQ(vorlap::inspectFilterCount(a), 0);
    EXPECT_EQ(vorlap::search(a), 0);
    EXPECT_EQ(vorlap::removeNode(b), 1);
    EXPECT_EQ(vorlap::inspectFilterCount(b), 0);
}

TEST_F(Registry, NoAddressOfTheSameSpanSharesACounter) {
    // Within 64 MiB the counter tells a bucket's addresses apart, so a
    // block's neighbours in the heap never pass the filter.
    void* recorded = inBucket(40);
    ASSERT_EQ(vorlap::add(recorded), 1);
    for (int page = 1; page < 8192; ++page) ASSERT_EQ(vorlap::inspectFilterCount(inBucket(40, page)), 0) << page;
    EXPECT_EQ(vorlap::removeNode(recorded), 1);
}

TEST_F(Registry, AnAddressSharingACounterIsSettledByTheWalk) {
    void* recorded = inBucket(40);
    void* other = sharingCounter(recorded);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(vorlap::add(recorded), 1);
    EXPECT_EQ(vorlap::inspectFilterCount(other), 1) << "a false positive by construction";
    EXPECT_EQ(vorlap::search(other), 0);
    EXPECT_EQ(vorlap::removeNode(other), 0);
    EXPECT_EQ(vorlap::takeRecord(other), nullptr);
    EXPECT_EQ(vorlap::inspectFilterCount(recorded), 1) << "a miss lowers nothing";
    EXPECT_EQ(vorlap::search(recorded), 1);
}

TEST_F(Registry, ASaturatedCounterStaysUpAndNeverHidesARecord) {
    std::vector<void*> sharing = {inBucket(77)};
    for (int i = 1; i < 300; ++i) sharing.push_back(sharingCounter(sharing[0], i));
    ASSERT_EQ(sharing.back() != nullptr, true);
    for (void* a : sharing) ASSERT_EQ(vorlap::add(a), 1);
    EXPECT_EQ(vorlap::inspectFilterCount(sharing[0]), 255);
    // Remove all but one: the counter must not reach zero while one remains.
    for (size_t i = 0; i + 1 < sharing.size(); ++i) ASSERT_EQ(vorlap::removeNode(sharing[i]), 1) << i;
    EXPECT_NE(vorlap::inspectFilterCount(sharing.back()), 0);
    EXPECT_EQ(vorlap::search(sharing.back()), 1);
    EXPECT_EQ(vorlap::removeNode(sharing.back()), 1);
    EXPECT_EQ(vorlap::inspectFilterCount(sharing[0]), 255) << "saturated: stays, costing only a walk";
    EXPECT_EQ(vorlap::search(sharing[0]), 0);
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
    } probe{sharingCounter(recorded)};
    ASSERT_NE(probe.address, nullptr);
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
    testjvm_refuse_tag("vorlap/dbgmalloc:642");
    EXPECT_EQ(vorlap::setUpRegistry(64), 0);
    testjvm_clear_refusals();
    testjvm_refuse_tag("vorlap/dbgmalloc:170");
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
