// Routing across the switch-over, against the stand-in JVM: every block
// goes back to the allocator that owns it. The stand-in aborts on a JVM free
// of a block it does not own, and its blocks make libc's free abort, so a
// misroute cannot pass unnoticed.
#include <jni.h>

#include "vorlap/dbgmalloc.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "bookkeeping_tags.h"
#include "fake_jni_env.h"
#include "libc_spy.h"
#include "stand_in_jvm.h"

// These tests look an address up after it was released or moved, to show
// that its record is gone; the compiler rightly flags such a use elsewhere.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

namespace {

using vorlap_test::libcCalls;
using vorlap_test::libcSpyActive;

using vorlap::node_block_tag;

// Puts the library into its JVM mode for the rest of the test. The processor count is set first
// because the lock table is sized from it, and lockOf relies on the resulting 64 locks. The fake
// environment answers the property lookup with "true" and must have seen no misuse by the end. An
// ASSERT failing in here leaves only this helper, so the calling test carries on and fails in its
// own checks.
void switchOver() {
    testjvm_set_processor_count(4);  // 64 locks, 16 buckets each
    vorlap_test::FakeJniEnv fake(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(fake.env());
    ASSERT_EQ(fake.misuse(), "");
}

// Gives a zeroed record when the log is empty, so a caller comparing op, tag or block fails its
// check instead of reading past the log.
testjvm_call lastCall() {
    testjvm_call call{};
    const size_t n = testjvm_call_count();
    if (n > 0) testjvm_call_at(n - 1, &call);
    return call;
}

// The logged call that handed out block.
testjvm_call callFor(const void* block) {
    testjvm_call found{};
    for (size_t i = 0; i < testjvm_call_count(); ++i) {
        testjvm_call call{};
        testjvm_call_at(i, &call);
        if (call.result == block && call.op != TESTJVM_FREE) found = call;
    }
    return found;
}

// Releases a block with dbgFree and checks that libc got it.
void expectFreedByLibc(void* block) {
    // The JVM's free count is checked in every build, while libc's counters are compared only
    // where the spy is active. The count must rise by exactly one, so a library that released
    // something else through libc along with the block would fail here too.
    const size_t jvm_frees = testjvm_frees();
    const auto before = libcCalls();
    dbgFree(block);
    EXPECT_EQ(testjvm_frees(), jvm_frees);
    // After the release the block is used only as an address to compare, never dereferenced.
    if (libcSpyActive()) {
        EXPECT_EQ(libcCalls().frees, before.frees + 1);
        EXPECT_EQ(libcCalls().last_freed, block);
    }
}

// Releases a block with dbgFree and checks that the JVM got it.
void expectFreedByJvm(void* block) {
    // Stops before the free if the block is not the JVM's, since sending it on would end in an
    // abort instead of a readable failure.
    ASSERT_TRUE(testjvm_is_live(block));
    const size_t jvm_frees = testjvm_frees();
    dbgFree(block);
    // Exactly one JVM free means that the registry keeps its node for reuse and does not give it
    // back along with the block. For the same reason the last logged call has to be the free of
    // this very block.
    EXPECT_EQ(testjvm_frees(), jvm_frees + 1);
    EXPECT_FALSE(testjvm_is_live(block));
    const testjvm_call call = lastCall();
    EXPECT_EQ(call.op, TESTJVM_FREE);
    EXPECT_EQ(call.block, block);
}

// The blocks have to exist before switchOver runs, so the test depends on the library not having
// switched over when it starts. Afterwards the registry has no record of them, and that missing
// record is what sends each one to libc.
TEST(Routing, BlocksFromBeforeTheSwitchOverAreFreedByLibc) {
    testjvm_reset();
    std::vector<void*> blocks = {
        dbgMalloc(10, "test_routing.cpp:71", 1),
        dbgCalloc(3, 7, "test_routing.cpp:72", 2),
        dbgRealloc(nullptr, 30, "test_routing.cpp:73", 3),
        dbgStrdup("before", "test_routing.cpp:74", 4),
        dbgStrndup("before", 3, "test_routing.cpp:75", 5),
        malloc_OS(12),
    };
    switchOver();
    for (void* block : blocks) {
        ASSERT_NE(block, nullptr);
        EXPECT_FALSE(testjvm_is_live(block));
        expectFreedByLibc(block);
    }
    EXPECT_EQ(testjvm_count_calls(TESTJVM_FREE, nullptr), 0u);
}

// The resize looks the block up, finds no record and so passes it to libc's realloc. The result is
// not recorded either, even though the JVM is in use by then, which is why the final free must
// also reach libc.
TEST(Routing, BlockFromBeforeTheSwitchOverIsResizedByLibc) {
    testjvm_reset();
    auto* block = static_cast<char*>(dbgMalloc(16, "test_routing.cpp:89", 1));
    strcpy(block, "kept");
    switchOver();
    const auto before = libcCalls();
    auto* resized = static_cast<char*>(dbgRealloc(block, 4096, "test_routing.cpp:93", 1));
    ASSERT_NE(resized, nullptr);
    EXPECT_STREQ(resized, "kept");
    if (libcSpyActive()) {
        EXPECT_EQ(libcCalls().reallocs, before.reallocs + 1);
        EXPECT_EQ(libcCalls().last_realloc_block, block);
    }
    EXPECT_FALSE(testjvm_is_live(resized)) << "a libc realloc result is not recorded";
    EXPECT_EQ(testjvm_count_calls(TESTJVM_REALLOC, nullptr), 0u);
    expectFreedByLibc(resized);
}

// Each tracked allocating function passes size, tag and category through.
struct TrackedCase {
    const char* name;
    std::function<void*()> call;
    testjvm_op op;
    // Kept apart from size, so that calloc's 5 and 12 must arrive as two numbers and not as a
    // product of 60. The malloc and string cases expect 1.
    size_t count;
    // Bytes per element as the JVM sees them. For strings it includes the terminator: "hello" asks
    // for 6.
    size_t size;
    const char* tag;
    // Passed on unchanged, including values such as -1 and 0, which the library must not reject or
    // replace.
    int category;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// failure messages in place of the struct's raw bytes.
void PrintTo(const TrackedCase& c, std::ostream* out) { *out << c.name; }

class TrackedAllocation : public ::testing::TestWithParam<TrackedCase> {};

TEST_P(TrackedAllocation, ComesFromTheJvmUnderTheCallersTagAndCategory) {
    const TrackedCase& c = GetParam();
    testjvm_reset();
    switchOver();
    void* block = c.call();
    ASSERT_NE(block, nullptr);
    // Looked up by address and not taken from the end of the log, because the registry may ask the
    // JVM for a node after the block was supplied.
    const testjvm_call allocation = callFor(block);
    EXPECT_EQ(allocation.op, c.op);
    EXPECT_EQ(allocation.count, c.count);
    EXPECT_EQ(allocation.size, c.size);
    EXPECT_STREQ(allocation.tag, c.tag);
    EXPECT_EQ(allocation.category, c.category);
    expectFreedByJvm(block);
}

// The two strndup cases show that the size comes from n and not from the text: "abcdef" with 3
// asks for 4 bytes, and "ab" with 5 asks for 6 although 3 would hold it. The names become test
// name suffixes, so they must be unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Functions, TrackedAllocation,
    ::testing::Values(
        TrackedCase{"malloc", [] { return dbgMalloc(100, "src/a.cpp:1", 7); }, TESTJVM_MALLOC, 1, 100, "src/a.cpp:1", 7},
        TrackedCase{"calloc", [] { return dbgCalloc(5, 12, "src/b.cpp:22", 0); }, TESTJVM_CALLOC, 5, 12, "src/b.cpp:22", 0},
        TrackedCase{"strdup", [] { return static_cast<void*>(dbgStrdup("hello", "src/c.cpp:333", 13)); },
                    TESTJVM_MALLOC, 1, 6, "src/c.cpp:333", 13},
        TrackedCase{"strndup_short", [] { return static_cast<void*>(dbgStrndup("abcdef", 3, "src/d.cpp:4", -1)); },
                    TESTJVM_MALLOC, 1, 4, "src/d.cpp:4", -1},
        TrackedCase{"strndup_long", [] { return static_cast<void*>(dbgStrndup("ab", 5, "src/e.cpp:5", 24)); },
                    TESTJVM_MALLOC, 1, 6, "src/e.cpp:5", 24},
        TrackedCase{"malloc_zero", [] { return dbgMalloc(0, "src/f.cpp:6", 2); }, TESTJVM_MALLOC, 1, 0, "src/f.cpp:6", 2}),
    [](const ::testing::TestParamInfo<TrackedCase>& info) { return std::string(info.param.name); });

TEST(Routing, CallocFromTheJvmIsZeroFilled) {
    testjvm_reset();
    switchOver();
    auto* block = static_cast<unsigned char*>(dbgCalloc(100, 10, "test_routing.cpp:160", 3));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(block[i], 0) << i;
    expectFreedByJvm(block);
    // The product of SIZE_MAX / 4 and 8 does not fit in size_t, so the request must fail and not
    // return a short block. The volatile keeps the compiler from seeing the constant size.
    volatile size_t huge = SIZE_MAX / 4;
    EXPECT_EQ(dbgCalloc(huge, 8, "test_routing.cpp:165", 3), nullptr);
}

TEST(Routing, StringCopiesHoldTheSameTextAsLibcs) {
    testjvm_reset();
    switchOver();
    struct {
        const char* text;
        size_t n;
        const char* expected;
    } cases[] = {{"abcdef", 3, "abc"}, {"ab", 5, "ab"}, {"", 4, ""}, {"xyz", 0, ""}, {"exact", 5, "exact"}};
    for (const auto& c : cases) {
        char* copy = dbgStrndup(c.text, c.n, "test_routing.cpp:177", 1);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, c.expected);
        EXPECT_EQ(callFor(copy).size, c.n + 1);
        expectFreedByJvm(copy);
    }
    char* copy = dbgStrdup("a longer string with spaces", "test_routing.cpp:183", 1);
    EXPECT_STREQ(copy, "a longer string with spaces");
    expectFreedByJvm(copy);
}

TEST(Routing, NullStringsAllocateNothing) {
    testjvm_reset();
    switchOver();
    // The count takes in all logged operations, so it also rules out a node fetched for a copy
    // that was never made.
    const size_t calls = testjvm_call_count();
    EXPECT_EQ(dbgStrdup(nullptr, "test_routing.cpp:192", 1), nullptr);
    EXPECT_EQ(dbgStrndup(nullptr, 10, "test_routing.cpp:193", 1), nullptr);
    EXPECT_EQ(testjvm_call_count(), calls);
}

TEST(Routing, StrndupWithTheLargestNIsSizedByTheText) {
    testjvm_reset();
    switchOver();
    // n + 1 wraps to zero: the copy must still be the whole text, in a block
    // large enough for it.
    char* copy = dbgStrndup("wraps", SIZE_MAX, "test_routing.cpp:202", 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "wraps");
    // Five characters and the terminator. Sizing by n + 1, as the shorter cases do, would have
    // asked for 0 bytes.
    EXPECT_EQ(callFor(copy).size, 6u);
    expectFreedByJvm(copy);
}

// The address stays the same while the size, tag and category change, so the JVM must see the
// values of the realloc caller. The realloc being the last logged call shows that no fresh node
// was requested after it, and the final free shows that the record survived.
TEST(Routing, ReallocInPlaceKeepsTheRecord) {
    testjvm_reset();
    switchOver();
    testjvm_set_realloc_mode(TESTJVM_REALLOC_IN_PLACE);
    auto* block = static_cast<char*>(dbgMalloc(200, "test_routing.cpp:213", 5));
    strcpy(block, "in place");
    auto* resized = static_cast<char*>(dbgRealloc(block, 100, "test_routing.cpp:215", 6));
    ASSERT_EQ(resized, block);
    EXPECT_STREQ(resized, "in place");
    const testjvm_call call = lastCall();
    EXPECT_EQ(call.op, TESTJVM_REALLOC);
    EXPECT_STREQ(call.tag, "test_routing.cpp:215");
    EXPECT_EQ(call.category, 6);
    expectFreedByJvm(resized);
}

// The second realloc works only if the first one recorded the new address. Without that record the
// block would go to libc's realloc, which does not own it.
TEST(Routing, ReallocThatMovesRecordsTheNewAddress) {
    testjvm_reset();
    switchOver();
    testjvm_set_realloc_mode(TESTJVM_REALLOC_MOVE);
    auto* block = static_cast<char*>(dbgMalloc(64, "test_routing.cpp:229", 5));
    strcpy(block, "moving");
    auto* moved = static_cast<char*>(dbgRealloc(block, 5000, "test_routing.cpp:231", 5));
    ASSERT_NE(moved, nullptr);
    ASSERT_NE(moved, block);
    EXPECT_FALSE(testjvm_is_live(block));
    EXPECT_STREQ(moved, "moving");
    // Grow it again, then free: every step is the JVM's.
    moved = static_cast<char*>(dbgRealloc(moved, 9000, "test_routing.cpp:237", 5));
    EXPECT_STREQ(moved, "moving");
    expectFreedByJvm(moved);
}

// Unlike dbgMalloc, a realloc of null stays with libc even after the switch-over. As the block
// carries no record, a later dbgFree finds none and picks libc again, so the two choices have to
// stay matched.
TEST(Routing, ReallocOfNullIsLibcsAndUnrecorded) {
    testjvm_reset();
    switchOver();
    const auto before = libcCalls();
    void* block = dbgRealloc(nullptr, 50, "test_routing.cpp:246", 1);
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(testjvm_is_live(block));
    EXPECT_EQ(testjvm_count_calls(TESTJVM_REALLOC, nullptr), 0u);
    if (libcSpyActive()) {
        EXPECT_EQ(libcCalls().reallocs, before.reallocs + 1);
    }
    expectFreedByLibc(block);
}

TEST(Routing, RefusedReallocLeavesTheBlockRecordedAndIntact) {
    testjvm_reset();
    switchOver();
    auto* block = static_cast<char*>(dbgMalloc(32, "test_routing.cpp:259", 1));
    strcpy(block, "intact");
    // Armed after dbgMalloc, so the refusal falls on the resize and not on the block or its node.
    testjvm_refuse_nth(1);
    // Cleared first, so that ENOMEM below can only come from the refused call.
    errno = 0;
    EXPECT_EQ(dbgRealloc(block, 1 << 16, "test_routing.cpp:263", 1), nullptr);
    EXPECT_EQ(errno, ENOMEM) << "errno is the allocator's";
    // As with the standard realloc, a failed resize leaves the old block valid and owned by the
    // caller. Its record must stay too, or the free below would go to libc.
    EXPECT_STREQ(block, "intact");
    expectFreedByJvm(block);
}

TEST(Routing, ARefusedCategoryFailsOnlyItsOwnRequests) {
    testjvm_reset();
    switchOver();
    testjvm_refuse_category(13);
    errno = 0;
    EXPECT_EQ(dbgMalloc(10, "test_routing.cpp:280", 13), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(dbgStrdup("refused", "test_routing.cpp:282", 13), nullptr);
    void* other = dbgMalloc(10, "test_routing.cpp:283", 12);
    ASSERT_NE(other, nullptr);
    testjvm_totals totals{};
    ASSERT_TRUE(testjvm_category_totals(12, &totals));
    // One block of 10 bytes: whatever the registry requests for its nodes must not be charged to
    // the caller's category.
    EXPECT_EQ(totals.live_blocks, 1u);
    EXPECT_EQ(totals.live_bytes, 10u);
    EXPECT_FALSE(testjvm_category_totals(13, &totals)) << "a refused request is not accounted";
    testjvm_clear_refusals();
    void* granted = dbgMalloc(10, "test_routing.cpp:291", 13);
    ASSERT_NE(granted, nullptr);
    expectFreedByJvm(granted);
    expectFreedByJvm(other);
}

TEST(Routing, FreeOfNullReachesNoAllocatorButLibc) {
    testjvm_reset();
    switchOver();
    // The log holds frees as well as allocations, so an unchanged count also rules out a JVM free
    // of null.
    const size_t calls = testjvm_call_count();
    dbgFree(nullptr);
    EXPECT_EQ(testjvm_call_count(), calls);
}

// Raw blocks bypass the registry, so they have to be released with dbgRawFree. The pair must not
// be mixed with the tracked functions in either direction.
TEST(Routing, RawPairUsesTheJvmWithoutRecording) {
    testjvm_reset();
    switchOver();
    void* raw = dbgRawMalloc(48, "test_routing.cpp:280", 8);
    ASSERT_TRUE(testjvm_is_live(raw));
    EXPECT_STREQ(lastCall().tag, "test_routing.cpp:280");
    EXPECT_EQ(testjvm_count_calls(TESTJVM_MALLOC, node_block_tag), 0u) << "no registry node was needed";
    // Unrecorded: dbgFree would hand it to libc, which the stand-in's
    // header makes abort. (ThreadSanitizer's allocator ignores such a free;
    // memcheck reports it instead of aborting.)
#if !defined(VORLAP_TSAN) && !defined(VORLAP_VALGRIND)
    // The misuse that the header's deallocator pairing reports at compile
    // time; made on purpose here.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-dealloc"
#endif
    // The death test runs the statement in a child process. In this process the block is still
    // live, so the dbgRawFree below is its first and only release.
    EXPECT_DEATH(dbgFree(raw), "");
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11
#pragma GCC diagnostic pop
#endif
#endif
    const size_t frees = testjvm_frees();
    dbgRawFree(raw);
    EXPECT_EQ(testjvm_frees(), frees + 1);
    EXPECT_FALSE(testjvm_is_live(raw));
}

TEST(Routing, MallocOsStaysWithLibc) {
    testjvm_reset();
    switchOver();
    const size_t calls = testjvm_call_count();
    void* block = malloc_OS(77);
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(testjvm_is_live(block));
    // Neither the block nor a node for it may come from the JVM, so the whole log has to stand
    // still.
    EXPECT_EQ(testjvm_call_count(), calls);
    expectFreedByLibc(block);
}

TEST(Routing, AFreeSentToTheWrongAllocatorIsFatal) {
    // The checks above rest on this: the stand-in aborts on a block it does
    // not own.
    void* libc_block = malloc(16);
    // The abort happens in a child process, so the block still belongs to this one and is released
    // with plain free.
    EXPECT_DEATH(JVM_RawFree(libc_block), "misrouted JVM_RawFree");
    free(libc_block);
}

// A block the JVM supplied but the registry could not record is handed back
// to the JVM, and the caller gets null with errno as the refusal set it.
struct UnrecordableCase {
    const char* name;
    // Invoked twice by the test, first with nodes refused and then with nodes available, so it
    // must make a new request each time.
    std::function<void*()> call;
};

void PrintTo(const UnrecordableCase& c, std::ostream* out) { *out << c.name; }

class UnrecordableBlock : public ::testing::TestWithParam<UnrecordableCase> {};

TEST_P(UnrecordableBlock, IsReleasedAndNullReturned) {
    testjvm_reset();
    switchOver();
    // Only node requests are refused. The caller's own block is still granted, which leads the
    // library onto the path where it holds a block it cannot record. This needs a registry with no
    // spare nodes, as a spare one would let the call succeed.
    testjvm_refuse_tag(node_block_tag);  // every free list is still empty
    const size_t live = testjvm_live_blocks();
    errno = 0;
    EXPECT_EQ(GetParam().call(), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(testjvm_live_blocks(), live) << "the unrecorded block leaked";
    const testjvm_call release = lastCall();
    // The last logged call shows the hand-back itself. An unchanged live count alone would also
    // fit a request that was refused outright.
    EXPECT_EQ(release.op, TESTJVM_FREE);
    EXPECT_NE(release.block, nullptr);

    testjvm_clear_refusals();
    // The failed attempt must leave the registry usable: the same call now succeeds and its block
    // is routed normally.
    void* block = GetParam().call();
    ASSERT_NE(block, nullptr);
    expectFreedByJvm(block);
}

INSTANTIATE_TEST_SUITE_P(
    Functions, UnrecordableBlock,
    ::testing::Values(UnrecordableCase{"malloc", [] { return dbgMalloc(10, "test_routing.cpp:341", 1); }},
                      UnrecordableCase{"calloc", [] { return dbgCalloc(2, 10, "test_routing.cpp:342", 1); }},
                      UnrecordableCase{"strdup", [] { return static_cast<void*>(dbgStrdup("s", "test_routing.cpp:343", 1)); }},
                      UnrecordableCase{"strndup", [] { return static_cast<void*>(dbgStrndup("s", 9, "test_routing.cpp:344", 1)); }}),
    [](const ::testing::TestParamInfo<UnrecordableCase>& info) { return std::string(info.param.name); });

// Mirrors the library's choice of lock for the 64 locks set up by switchOver, and has to change
// along with it. Address 0x1040 shifted right by 3 is 520, and 520 & 63 gives lock 8.
int lockOf(const void* address) { return static_cast<int>((reinterpret_cast<uintptr_t>(address) >> 3) & 63); }

// A move across locks needs a record under the new address's lock at a moment when no node can be
// fetched. The caller's data has already moved by then, so the resize has to succeed and the
// record has to follow it.
TEST(Routing, MovedBlockStaysRecordedWhenNoNodeCanBeObtained) {
    testjvm_reset();
    switchOver();
    testjvm_set_realloc_mode(TESTJVM_REALLOC_MOVE);
    // Locks that have held a record so far and may therefore have a node to spare. Only a move to
    // a lock outside this set tests the hard case.
    std::set<int> locks_with_nodes;
    int cross_lock_moves = 0;
    for (int trial = 0; trial < 32 && cross_lock_moves < 3; ++trial) {
        void* block = dbgMalloc(40, "test_routing.cpp:356", 1);
        ASSERT_NE(block, nullptr);
        locks_with_nodes.insert(lockOf(block));
        // Set after dbgMalloc, so the block has its record before nodes become unavailable.
        testjvm_refuse_tag(node_block_tag);
        // Each trial adds 592 bytes, which is 74 steps of 8 and so shifts the lock by 10 modulo
        // 64.
        testjvm_set_move_offset(static_cast<size_t>(trial) * 16 * 37);  // steer across buckets
        void* moved = dbgRealloc(block, 4000, "test_routing.cpp:360", 1);
        testjvm_clear_refusals();
        ASSERT_NE(moved, nullptr);
        // Compared before the new lock is inserted, since otherwise no move would ever count.
        if (locks_with_nodes.count(lockOf(moved)) == 0) ++cross_lock_moves;
        locks_with_nodes.insert(lockOf(moved));
        // Without a record this free would go to libc and abort.
        expectFreedByJvm(moved);
    }
    EXPECT_GT(cross_lock_moves, 0) << "no move landed under a lock without free nodes";
}

}  // namespace
