// What a careless caller does, in both modes: sizes that overflow, the
// largest n, realloc to size 0, free of null, and the error indicator.
#include <jni.h>

#include "vorlap/dbgmalloc.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fake_jni_env.h"
#include "stand_in_jvm.h"

namespace {

enum class Mode { libc, tracking };

void enter(Mode mode) {
    testjvm_reset();
    if (mode == Mode::libc) return;
    vorlap_test::FakeJniEnv host(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(host.env());
    void* probe = dbgMalloc(1, "test_careless_callers.cpp:23", 1);
    ASSERT_TRUE(testjvm_is_live(probe)) << "tracking did not start";
    dbgFree(probe);
}

class CarelessCaller : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override { enter(GetParam()); }
};

TEST_P(CarelessCaller, CallocWhoseProductOverflowsIsNullWithEnomem) {
    volatile size_t count = SIZE_MAX / 16 + 1;  // hidden from the compiler's own check
    const size_t live = testjvm_live_blocks();
    // errno is exactly what the refusing allocator left: libc's calloc (or a
    // checker's replacement) with the switch off, the JVM's with it on.
    errno = 0;
    void* volatile reference = calloc(count, 16);  // volatile: the call must happen
    // Compilers may assume calloc leaves errno alone; make them read it.
    __asm__ volatile("" ::: "memory");
    const int libc_errno = errno;
    EXPECT_EQ(reference, nullptr);
    free(reference);
    errno = 0;
    EXPECT_EQ(dbgCalloc(count, 16, "test_careless_callers.cpp:37", 1), nullptr);
    EXPECT_EQ(errno, GetParam() == Mode::libc ? libc_errno : ENOMEM);
    volatile size_t largest = SIZE_MAX;
    EXPECT_EQ(dbgCalloc(largest, largest, "test_careless_callers.cpp:39", 1), nullptr);
    EXPECT_EQ(testjvm_live_blocks(), live);
}

TEST_P(CarelessCaller, StrndupWithTheLargestNCopiesTheText) {
    char* copy = dbgStrndup("bounded by the text", SIZE_MAX, "test_careless_callers.cpp:45", 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "bounded by the text");
    dbgFree(copy);
}

// With tracking, the block is n + 1 bytes as the JVM's accounting expects,
// so an n far beyond the text is a request the allocator refuses; libc's
// strndup sizes by the text instead.
TEST_P(CarelessCaller, StrndupWithAHugeNFollowsTheAllocator) {
    errno = 0;
    char* copy = dbgStrndup("bounded by the text", SIZE_MAX - 1, "test_careless_callers.cpp:57", 1);
    if (GetParam() == Mode::libc) {
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, "bounded by the text");
    } else {
        EXPECT_EQ(copy, nullptr);
        EXPECT_EQ(errno, ENOMEM);
    }
    dbgFree(copy);
}

TEST_P(CarelessCaller, FreeOfNullDoesNothing) {
    const size_t calls = testjvm_call_count();
    dbgFree(nullptr);
    dbgRawFree(nullptr);
    EXPECT_EQ(testjvm_call_count(), calls);
}

TEST_P(CarelessCaller, SuccessLeavesErrnoAlone) {
    errno = EINTR;
    void* a = dbgMalloc(10, "test_careless_callers.cpp:61", 1);
    void* b = dbgCalloc(2, 5, "test_careless_callers.cpp:62", 1);
    a = dbgRealloc(a, 100, "test_careless_callers.cpp:63", 1);
    char* s = dbgStrdup("errno", "test_careless_callers.cpp:64", 1);
    char* t = dbgStrndup("errno", 2, "test_careless_callers.cpp:65", 1);
    void* r = dbgRawMalloc(10, "test_careless_callers.cpp:66", 1);
    void* o = malloc_OS(10);
    dbgRawFree(r);
    for (void* block : {a, b, static_cast<void*>(s), static_cast<void*>(t), o}) dbgFree(block);
    EXPECT_EQ(errno, EINTR);
}

// realloc to size 0 of a libc block is libc's: the block is freed and the
// result is null. A JVM block goes to the JVM's realloc, which (like the
// stand-in) hands back a minimal block; that block stays tracked.
TEST(CarelessCaller, ReallocToZeroOfALibcBlockFreesIt) {
    enter(Mode::libc);
    void* block = dbgMalloc(64, "test_careless_callers.cpp:78", 1);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(dbgRealloc(block, 0, "test_careless_callers.cpp:80", 1), nullptr);
    // A leak checker (AddressSanitizer, memcheck) fails this test if the
    // block was not freed.
}

TEST(CarelessCaller, ReallocToZeroOfABlockFromBeforeTheSwitchOverFreesIt) {
    testjvm_reset();
    void* block = dbgMalloc(64, "test_careless_callers.cpp:87", 1);
    enter(Mode::tracking);
    const size_t calls = testjvm_call_count();
    EXPECT_EQ(dbgRealloc(block, 0, "test_careless_callers.cpp:90", 1), nullptr);
    EXPECT_EQ(testjvm_call_count(), calls) << "a libc block went to the JVM";
}

TEST(CarelessCaller, ReallocToZeroOfAJvmBlockKeepsAMinimalTrackedBlock) {
    enter(Mode::tracking);
    void* block = dbgMalloc(64, "test_careless_callers.cpp:96", 1);
    void* resized = dbgRealloc(block, 0, "test_careless_callers.cpp:97", 1);
    ASSERT_NE(resized, nullptr);
    EXPECT_TRUE(testjvm_is_live(resized));
    const size_t frees = testjvm_frees();
    dbgFree(resized);
    EXPECT_EQ(testjvm_frees(), frees + 1);
}

TEST(CarelessCaller, SwitchOverLeavesErrnoAlone) {
    testjvm_reset();
    errno = EINTR;
    vorlap_test::FakeJniEnv host(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(host.env());
    EXPECT_EQ(errno, EINTR);
}

INSTANTIATE_TEST_SUITE_P(Modes, CarelessCaller, ::testing::Values(Mode::libc, Mode::tracking),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param == Mode::libc ? "libc" : "tracking");
                         });

}  // namespace
