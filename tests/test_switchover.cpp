// Switch-over against the stand-in JVM: when it turns tracking on, how the
// registry is sized from the processor count, and what happens when set-up
// cannot get its memory.
#include <jni.h>

#include "vorlap/dbgmalloc.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>

#include <ostream>
#include <string>
#include <vector>

#include "bookkeeping_tags.h"
#include "fake_jni_env.h"
#include "stand_in_jvm.h"

namespace {

using vorlap_test::FakeJniEnv;
using vorlap_test::propertyValue;

using vorlap::free_list_tag;
using vorlap::lock_array_tag;
using vorlap::node_block_tag;

std::vector<testjvm_call> callLog() {
    std::vector<testjvm_call> calls(testjvm_call_count());
    for (size_t i = 0; i < calls.size(); ++i) testjvm_call_at(i, &calls[i]);
    return calls;
}

bool trackingIsOn() {
    void* block = dbgMalloc(24, "test_switchover.cpp:35", 9);
    const bool tracked = testjvm_is_live(block);
    dbgFree(block);
    return tracked;
}

// Makes one attempt and checks only that the JNI environment is left tidy. It does not check that
// tracking came on, because the refusal tests use it for attempts that must fail.
void switchOver(const char* value = "true") {
    FakeJniEnv fake(propertyValue(value));
    setInitialisationCompleteForWrappers(fake.env());
    EXPECT_FALSE(fake.exceptionPending());
    EXPECT_EQ(fake.liveLocalRefs(), 0);
    EXPECT_EQ(fake.misuse(), "");
}

class TrueProperty : public ::testing::TestWithParam<const char*> {};

// Needs the switch off at the start; a switch still on would fail the first check. The call count
// of zero shows that the probe made while off never reached the JVM. The values differ only in
// letter case, which must not matter.
TEST_P(TrueProperty, TurnsTrackingOn) {
    testjvm_reset();
    EXPECT_FALSE(trackingIsOn());
    EXPECT_EQ(testjvm_call_count(), 0u);
    switchOver(GetParam());
    EXPECT_TRUE(trackingIsOn());
}

INSTANTIATE_TEST_SUITE_P(Cases, TrueProperty, ::testing::Values("true", "TRUE", "True", "tRuE"));

TEST(Switchover, SetUpRequestsTheLockArrayThenTheFreeListsUnderCategory24) {
    testjvm_reset();
    testjvm_set_processor_count(4);
    switchOver();
    const std::vector<testjvm_call> calls = callLog();
    // Stops the test before the indexing below could run past a shorter log.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, TESTJVM_MALLOC);
    EXPECT_STREQ(calls[0].tag, lock_array_tag);
    EXPECT_EQ(calls[0].category, 24);
    // Four processors fall under the minimum of 64 locks; the free-list table then holds one
    // pointer for each lock.
    EXPECT_EQ(calls[0].size, 64 * sizeof(pthread_mutex_t));
    EXPECT_EQ(calls[1].op, TESTJVM_CALLOC);
    EXPECT_STREQ(calls[1].tag, free_list_tag);
    EXPECT_EQ(calls[1].category, 24);
    EXPECT_EQ(calls[1].count, 64u);
    EXPECT_EQ(calls[1].size, sizeof(void*));
    // Node blocks come later, one per lock, when a lock first needs a node.
    EXPECT_EQ(testjvm_count_calls(TESTJVM_MALLOC, node_block_tag), 0u);
}

// The tests find the library's requests by these names; the texts are what
// a JVM's accounting shows for the library's memory, and never change.
TEST(Switchover, BookkeepingTagsKeepTheirTexts) {
    // Literals are needed here: the other tests compare with the constants and would still pass if
    // a text changed.
    EXPECT_STREQ(lock_array_tag, "vorlap/dbgmalloc:642");
    EXPECT_STREQ(free_list_tag, "vorlap/dbgmalloc:170");
    EXPECT_STREQ(node_block_tag, "vorlap/dbgmalloc:488");
    EXPECT_STREQ(vorlap::index_tag, "vorlap/dbgmalloc:index");
    EXPECT_STREQ(vorlap::index_page_tag, "vorlap/dbgmalloc:index-page");
}

// The second environment answers "false", yet tracking must stay on: once switched, the library
// does not ask again, as the total of zero JNI calls shows.
TEST(Switchover, ASecondCallMakesNoJniCallAndChangesNothing) {
    testjvm_reset();
    switchOver();
    const size_t calls_after_first = testjvm_call_count();
    FakeJniEnv fake(propertyValue("false"));
    setInitialisationCompleteForWrappers(fake.env());
    EXPECT_EQ(fake.totalCalls(), 0);
    EXPECT_EQ(testjvm_call_count(), calls_after_first);
    // Last, because the probe would change the call count compared above.
    EXPECT_TRUE(trackingIsOn());
}

struct LockCountCase {
    int processors;
    int locks;
};

void PrintTo(const LockCountCase& c, std::ostream* out) { *out << c.processors << " processors"; }

class LockCount : public ::testing::TestWithParam<LockCountCase> {};

// The expected lock count is twice the processor count rounded up to a power of two, held between
// 64 and 1024. So 32 gives 64, 33 gives 66 and then 128, and 1000 stops at 1024.
TEST_P(LockCount, FollowsTheProcessorCount) {
    const LockCountCase& c = GetParam();
    testjvm_reset();
    testjvm_set_processor_count(c.processors);
    switchOver();
    const std::vector<testjvm_call> calls = callLog();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].size, static_cast<size_t>(c.locks) * sizeof(pthread_mutex_t));
    EXPECT_EQ(calls[1].count, static_cast<size_t>(c.locks));
    // The first record under a lock brings one node block of 1024 / locks nodes.
    void* block = dbgMalloc(8, "test_switchover.cpp:100", 1);
    ASSERT_NE(block, nullptr);
    testjvm_call refill{};
    // Entries 0 and 1 are the set-up requests, and one more request precedes the node block at
    // index 3.
    ASSERT_TRUE(testjvm_call_at(3, &refill));
    EXPECT_STREQ(refill.tag, node_block_tag);
    EXPECT_EQ(refill.category, 24);
    // A node is two pointers wide. With 64 locks a block has 16 nodes, and with 1024 locks just
    // one, so the total over all locks stays at 1024.
    EXPECT_EQ(refill.size, static_cast<size_t>(1024 / c.locks) * 2 * sizeof(void*));
    dbgFree(block);
}

// The pairs sit on either side of each step, such as 64 and 65. Zero and negative counts must fall
// back to the minimum, and INT_MAX must not overflow when doubled.
INSTANTIATE_TEST_SUITE_P(Table, LockCount,
                         ::testing::Values(LockCountCase{INT_MIN, 64}, LockCountCase{-1, 64},
                                           LockCountCase{0, 64}, LockCountCase{1, 64},
                                           LockCountCase{32, 64}, LockCountCase{33, 128},
                                           LockCountCase{64, 128}, LockCountCase{65, 256},
                                           LockCountCase{128, 256}, LockCountCase{129, 512},
                                           LockCountCase{256, 512}, LockCountCase{257, 1024},
                                           LockCountCase{1000, 1024}, LockCountCase{INT_MAX, 1024}),
                         [](const ::testing::TestParamInfo<LockCountCase>& info) {
                             // Test names cannot contain a minus sign, so -1 becomes
                             // minus1_processors. Widening to long long comes before the negation
                             // because -INT_MIN does not fit in an int.
                             const int p = info.param.processors;
                             return (p < 0 ? "minus" + std::to_string(-static_cast<long long>(p))
                                           : std::to_string(p)) +
                                    "_processors";
                         });

// Set-up that cannot get the lock array or the free-list table leaves the
// switch off; libc keeps serving, and a later call succeeds.
class SetUpRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(SetUpRefused, LeavesTheSwitchOffUntilALaterCallSucceeds) {
    testjvm_reset();
    testjvm_refuse_tag(GetParam());
    const size_t live_before = testjvm_live_blocks();
    switchOver();
    // The lock array is requested first, so when the free lists are refused it must be handed back
    // for this count to match.
    EXPECT_EQ(testjvm_live_blocks(), live_before) << "a refused set-up keeps nothing";
    void* block = dbgMalloc(40, "test_switchover.cpp:137", 2);
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(testjvm_is_live(block));
    EXPECT_GE(malloc_usable_size(block), 40u);

    testjvm_clear_refusals();
    switchOver();
    EXPECT_TRUE(trackingIsOn());
    // Tracking is now on, so dbgFree has to recognise a block it never recorded and pass it to
    // libc.
    dbgFree(block);  // obtained before the switch-over: back to libc
}

INSTANTIATE_TEST_SUITE_P(Cases, SetUpRefused, ::testing::Values(lock_array_tag, free_list_tag),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Compares pointers, which works because the parameter is the same
                             // constant passed to Values. The tags themselves contain characters
                             // that a test name may not.
                             return std::string(info.param == lock_array_tag ? "lock_array" : "free_lists");
                         });

}  // namespace
