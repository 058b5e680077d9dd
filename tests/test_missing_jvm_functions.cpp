// Switch-over inside a JVM whose libjvm.so lacks one of the functions:
// without the zero-filling allocator tracking stays off; without the
// processor count it starts with 64 locks.
#include <jni.h>

#include "vorlap/dbgmalloc.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include "bookkeeping_tags.h"
#include "fake_jni_env.h"
#include "libc_spy.h"
#include "stand_in_jvm.h"

namespace {

// Runs the switch-over with the property set to "true", against a fake environment that lives only
// for this call. A missing JVM function must not surface as a Java exception, so none may be
// pending afterwards.
void switchOver() {
    vorlap_test::FakeJniEnv fake(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(fake.env());
    EXPECT_FALSE(fake.exceptionPending());
}

#if defined(VORLAP_TEST_WITHOUT_CALLOC)

TEST(WithoutCallocInCategory, TrackingStaysOffAndEveryEntryPointUsesLibc) {
    testjvm_reset();
    switchOver();
    EXPECT_EQ(testjvm_call_count(), 0u) << "nothing may be asked of an incomplete JVM allocator";

    // Taken after the switch-over, so that its own libc calls don't count in the difference below.
    const auto before = vorlap_test::libcCalls();
    void* a = dbgMalloc(10, "test_missing_jvm_functions.cpp:33", 1);
    void* b = dbgCalloc(2, 10, "test_missing_jvm_functions.cpp:34", 1);
    b = dbgRealloc(b, 100, "test_missing_jvm_functions.cpp:35", 1);
    char* s = dbgStrdup("text", "test_missing_jvm_functions.cpp:36", 1);
    char* t = dbgStrndup("text", 2, "test_missing_jvm_functions.cpp:37", 1);
    void* r = dbgRawMalloc(10, "test_missing_jvm_functions.cpp:38", 1);
    for (void* block : {a, b, static_cast<void*>(s), static_cast<void*>(t), r}) {
        ASSERT_NE(block, nullptr);
        EXPECT_FALSE(testjvm_is_live(block));
        EXPECT_GT(malloc_usable_size(block), 0u);
    }
    EXPECT_STREQ(t, "te");
    for (void* block : {a, b, static_cast<void*>(s), static_cast<void*>(t)}) dbgFree(block);
    // The raw block goes back through the raw free, the partner of the call that made it.
    dbgRawFree(r);
    EXPECT_EQ(testjvm_call_count(), 0u);
    // Four blocks through dbgFree and one through dbgRawFree make five; the resize of b must not
    // add a free of its own.
    if (vorlap_test::libcSpyActive()) { EXPECT_EQ(vorlap_test::libcCalls().frees - before.frees, 5); }

    // A later call tries again, and still finds the function missing.
    switchOver();
    EXPECT_EQ(testjvm_call_count(), 0u);
}

#elif defined(VORLAP_TEST_WITHOUT_PROCESSOR_COUNT)

TEST(WithoutActiveProcessorCount, StartsWith64Locks) {
    testjvm_reset();
    switchOver();
    testjvm_call lock_array{};
    testjvm_call free_lists{};
    // The order matters: the lock array is the first request to the JVM and the free lists are the
    // second.
    ASSERT_TRUE(testjvm_call_at(0, &lock_array));
    ASSERT_TRUE(testjvm_call_at(1, &free_lists));
    EXPECT_STREQ(lock_array.tag, vorlap::lock_array_tag);
    // The lock count is not read directly but follows from the requests: room for 64 mutexes here,
    // and 64 free lists below, one for each lock.
    EXPECT_EQ(lock_array.size, 64 * sizeof(pthread_mutex_t));
    EXPECT_EQ(free_lists.count, 64u);

    void* block = dbgMalloc(10, "test_missing_jvm_functions.cpp:67", 1);
    // Tracking really is on: the block comes from the JVM's allocator, and dbgFree returns it
    // there.
    EXPECT_TRUE(testjvm_is_live(block));
    dbgFree(block);
    EXPECT_FALSE(testjvm_is_live(block));
}

#endif

}  // namespace
