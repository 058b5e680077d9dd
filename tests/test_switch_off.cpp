// With the switch off every entry point is its libc counterpart, and no
// attempt that leaves it off ever opens libjvm.so. This executable does not
// link the stand-in, so libjvm.so can only appear if the library opens it.
#include <jni.h>

#include "vorlap/dbgmalloc.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdint.h>
#include <string.h>

#include <ostream>
#include <string>

#include "fake_jni_env.h"
#include "libc_spy.h"

namespace {

using vorlap_test::FakeJniConfig;
using vorlap_test::FakeJniEnv;
using vorlap_test::JniFailure;
using vorlap_test::libcCalls;
using vorlap_test::libcSpyActive;

// Exercises the library while its switch is off. The allocation wrappers are called directly and
// their blocks examined with libc's own functions; setInitialisationCompleteForWrappers is then
// run against fake JNI environments arranged to leave the switch off, after which
// expectServedByLibc repeats the allocation check. Where the spy is active, its counters tie a
// wrapper call to exactly one libc call. The probe here passes RTLD_NOLOAD, so dlopen yields a
// handle only for a library already loaded, and dlclose gives back the reference that handle
// holds.
bool jvmLibraryOpened() {
    void* handle = dlopen("libjvm.so", RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

// True when blocks are still served by libc: a libc block is one that
// malloc_usable_size accepts and libc's free releases.
void expectServedByLibc() {
    // Expectations are differences from this snapshot, because earlier allocations have already
    // moved the counters.
    const auto before = libcCalls();
    void* block = dbgMalloc(100, "test_switch_off.cpp:38", 3);
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_NE(block, nullptr);
    EXPECT_GE(malloc_usable_size(block), 100u);
    dbgFree(block);
    if (libcSpyActive()) {
        // Exactly one more malloc: a wrapper that also allocated a record for the block would fail
        // here.
        EXPECT_EQ(libcCalls().mallocs, before.mallocs + 1);
        EXPECT_EQ(libcCalls().last_freed, block);
    }
}

TEST(SwitchOff, MallocAndFreeAreLibcs) {
    const auto before = libcCalls();
    auto* block = static_cast<unsigned char*>(dbgMalloc(256, "test_switch_off.cpp:50", 1));
    ASSERT_NE(block, nullptr);
    // Writing all 256 bytes shows the whole requested size is usable, not just the start.
    memset(block, 0xab, 256);
    EXPECT_GE(malloc_usable_size(block), 256u);
    dbgFree(block);
    if (libcSpyActive()) {
        EXPECT_EQ(libcCalls().mallocs, before.mallocs + 1);
        EXPECT_EQ(libcCalls().frees, before.frees + 1);
        EXPECT_EQ(libcCalls().last_freed, block);
    }
    EXPECT_FALSE(jvmLibraryOpened());
}

TEST(SwitchOff, CallocZeroFillsAndRefusesOverflow) {
    auto* block = static_cast<unsigned char*>(dbgCalloc(64, 16, "test_switch_off.cpp:64", 2));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64 * 16; ++i) ASSERT_EQ(block[i], 0) << i;
    dbgFree(block);
    // Half of SIZE_MAX times 3 is about one and a half times SIZE_MAX, so the byte count cannot be
    // represented and the call must return null.
    volatile size_t huge = SIZE_MAX / 2;  // hidden from the compiler's own overflow check
    EXPECT_EQ(dbgCalloc(huge, 3, "test_switch_off.cpp:68", 2), nullptr);
}

// The first call passes null and must allocate. The second grows the block from 8 bytes to 1 << 20
// (1048576), which may move it, so the old pointer is replaced by the result and the text is read
// through the new one.
TEST(SwitchOff, ReallocKeepsContentsAndActsAsMallocForNull) {
    auto* block = static_cast<char*>(dbgRealloc(nullptr, 8, "test_switch_off.cpp:72", 4));
    ASSERT_NE(block, nullptr);
    memcpy(block, "abcdefg", 8);
    // Taken after the first dbgRealloc, so that only the growing call is counted.
    const auto before = libcCalls();
    block = static_cast<char*>(dbgRealloc(block, 1 << 20, "test_switch_off.cpp:76", 4));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abcdefg");
    if (libcSpyActive()) { EXPECT_EQ(libcCalls().reallocs, before.reallocs + 1); }
    dbgFree(block);
}

TEST(SwitchOff, RawPairAndMallocOsAreLibcs) {
    void* raw = dbgRawMalloc(32, "test_switch_off.cpp:84", 5);
    void* plain = malloc_OS(48);
    ASSERT_NE(raw, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_GE(malloc_usable_size(raw), 32u);
    EXPECT_GE(malloc_usable_size(plain), 48u);
    dbgRawFree(raw);
    // Must come before dbgFree(plain), which would replace last_freed.
    if (libcSpyActive()) { EXPECT_EQ(libcCalls().last_freed, raw); }
    dbgFree(plain);
    // Both free functions must accept null, as libc's free does.
    dbgFree(nullptr);
    dbgRawFree(nullptr);
}

struct StringCase {
    const char* text;
    // Since SIZE_MAX selects dbgStrdup, it cannot also serve as a bound for dbgStrndup; the
    // largest bound a case can carry is SIZE_MAX - 1.
    size_t n;  // SIZE_MAX for dbgStrdup
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, for
// example "abcdef", n=3.
void PrintTo(const StringCase& c, std::ostream* out) { *out << '"' << c.text << "\", n=" << c.n; }

class SwitchOffStrings : public ::testing::TestWithParam<StringCase> {};

// Checks the copy twice: against the text written in the case and against what libc returns for
// the same input. For "abcdef" with n=3 both must be "abc".
TEST_P(SwitchOffStrings, CopyAsLibcDoes) {
    const StringCase& c = GetParam();
    char* copy = c.n == SIZE_MAX ? dbgStrdup(c.text, "test_switch_off.cpp:106", 6)
                                 : dbgStrndup(c.text, c.n, "test_switch_off.cpp:107", 6);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, c.expected);
    char* reference = c.n == SIZE_MAX ? strdup(c.text) : strndup(c.text, c.n);
    EXPECT_STREQ(copy, reference);
    // The reference came straight from libc, so it goes back through free, while the wrapper's
    // copy goes through dbgFree.
    free(reference);
    dbgFree(copy);
}

// The bounds fall below, above and at zero relative to the text length. With SIZE_MAX - 1, adding
// one for the terminator gives SIZE_MAX, so an implementation must limit the copy by the string's
// real length.
INSTANTIATE_TEST_SUITE_P(Cases, SwitchOffStrings,
                         ::testing::Values(StringCase{"hello", SIZE_MAX, "hello"},
                                           StringCase{"", SIZE_MAX, ""},
                                           StringCase{"abcdef", 3, "abc"},
                                           StringCase{"ab", 5, "ab"},
                                           StringCase{"abc", 0, ""},
                                           StringCase{"largest n", SIZE_MAX - 1, "largest n"}));

// A null string must give null back without reaching malloc, unlike libc's strdup, which requires
// a valid string.
TEST(SwitchOff, NullStringsAllocateNothing) {
    const auto before = libcCalls();
    EXPECT_EQ(dbgStrdup(nullptr, "test_switch_off.cpp:125", 6), nullptr);
    EXPECT_EQ(dbgStrndup(nullptr, 4, "test_switch_off.cpp:126", 6), nullptr);
    if (libcSpyActive()) { EXPECT_EQ(libcCalls().mallocs, before.mallocs); }
}

// Every attempt that must leave the switch off, and libjvm.so unopened.
struct AttemptCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique in the list.
    const char* name;
    FakeJniConfig config;
    bool expect_described;  // an exception was pending, so the JVM printed it
    int steps;              // query steps reached: each runs only after the one before succeeded
};

void PrintTo(const AttemptCase& c, std::ostream* out) { *out << c.name; }

// Takes the configuration by value, so the shared truthy constant stays as it is and cases cannot
// affect one another.
FakeJniConfig withFailure(FakeJniConfig config, JniFailure failure) {
    config.failure = failure;
    return config;
}

FakeJniConfig pendingAtStart(FakeJniConfig config) {
    config.exception_pending_at_start = true;
    return config;
}

class AttemptLeavesSwitchOff : public ::testing::TestWithParam<AttemptCase> {};

// Runs one attempt that must fail or be answered no, then checks three things: the JNI environment
// is left tidy, the query stopped at the expected step, and allocation still goes to libc.
TEST_P(AttemptLeavesSwitchOff, AndNeverOpensTheJvmLibrary) {
    const AttemptCase& c = GetParam();
    FakeJniEnv fake(c.config);
    setInitialisationCompleteForWrappers(fake.env());
    // An exception left pending would surface in whatever Java code runs next, so it must be gone
    // on return.
    EXPECT_FALSE(fake.exceptionPending());
    EXPECT_EQ(fake.calls("ExceptionDescribe"), c.expect_described ? 1 : 0);
    EXPECT_EQ(fake.calls("ExceptionClear"), c.expect_described ? 1 : 0);
    // References made before a failing step must be released too, for example the class when the
    // method lookup fails.
    EXPECT_EQ(fake.liveLocalRefs(), 0);
    EXPECT_EQ(fake.misuse(), "");
    EXPECT_EQ(fake.calls("FindClass"), 1);
    // The failing step itself counts as reached. With steps = 2, as in method_missing, FindClass
    // and GetStaticMethodID run once and the two later calls not at all.
    EXPECT_EQ(fake.calls("GetStaticMethodID"), c.steps >= 2 ? 1 : 0);
    EXPECT_EQ(fake.calls("NewStringUTF"), c.steps >= 3 ? 1 : 0);
    EXPECT_EQ(fake.calls("CallStaticBooleanMethod"), c.steps >= 4 ? 1 : 0);
    EXPECT_FALSE(jvmLibraryOpened());
    expectServedByLibc();
    // A later attempt asks the JVM again.
    FakeJniEnv again(c.config);
    setInitialisationCompleteForWrappers(again.env());
    // The new environment starts with its own counts, so one FindClass proves that the earlier
    // outcome was not remembered as final.
    EXPECT_EQ(again.calls("FindClass"), 1);
    EXPECT_FALSE(jvmLibraryOpened());
}

// This value alone would turn the switch on, so in the cases built from it only the injected
// failure or pending exception keeps it off.
const FakeJniConfig truthy = vorlap_test::propertyValue("true");

// The first seven cases complete all four steps without an exception and are decided by the value:
// " true" and "truee" show that the whole string must match. The others start from truthy and
// break one step, or begin with an exception pending, which still reaches step 4 but must end with
// the switch off.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttemptLeavesSwitchOff,
    ::testing::Values(AttemptCase{"absent", vorlap_test::propertyAbsent(), false, 4},
                      AttemptCase{"false", vorlap_test::propertyValue("false"), false, 4},
                      AttemptCase{"empty", vorlap_test::propertyValue(""), false, 4},
                      AttemptCase{"one", vorlap_test::propertyValue("1"), false, 4},
                      AttemptCase{"yes", vorlap_test::propertyValue("yes"), false, 4},
                      AttemptCase{"padded", vorlap_test::propertyValue(" true"), false, 4},
                      AttemptCase{"longer", vorlap_test::propertyValue("truee"), false, 4},
                      AttemptCase{"class_missing", withFailure(truthy, JniFailure::find_class), true, 1},
                      AttemptCase{"method_missing", withFailure(truthy, JniFailure::get_static_method), true, 2},
                      AttemptCase{"string_refused", withFailure(truthy, JniFailure::new_string), true, 3},
                      AttemptCase{"lookup_throws", withFailure(truthy, JniFailure::lookup_throws), true, 4},
                      AttemptCase{"exception_already_pending", pendingAtStart(truthy), true, 4}),
    [](const ::testing::TestParamInfo<AttemptCase>& info) { return std::string(info.param.name); });

// With no environment there is nothing to ask, so the call must return without crashing and leave
// allocation with libc.
TEST(SwitchOff, NullEnvironmentChangesNothing) {
    setInitialisationCompleteForWrappers(nullptr);
    EXPECT_FALSE(jvmLibraryOpened());
    expectServedByLibc();
}

}  // namespace
