// The helpers of the mapping's cases: switch-over and questions to the
// stand-in, built without the mapping.
#include "mapping_case.h"

#include <stdio.h>
#include <string.h>

#include <vorlap/dbgmalloc.h>

#include "bookkeeping_tags.h"
#include "fake_jni_env.h"
#include "stand_in_jvm.h"
#include "../test_support.h"

namespace {
// Counts failed checks and a failed switch-over alike; mapping_finish() turns a nonzero count into
// exit status 1.
int failures = 0;

// Reads the call log to its end instead of stopping at the first match, so an address handed out
// again after a free gives its newest request. Without a match, *found is left untouched.
bool latestCall(const void* block, testjvm_call* found) {
    testjvm_call call;
    bool any = false;
    for (size_t i = 0, n = testjvm_call_count(); i < n; ++i) {
        if (testjvm_call_at(i, &call) && call.op != TESTJVM_FREE && call.result == block) {
            *found = call;
            any = true;
        }
    }
    return any;
}

// Keeps the call found by mapping_tag_of() past its return; the same thread's next successful
// lookup there overwrites it.
thread_local testjvm_call last_found;
}  // namespace

extern "C" {

void mapping_switch_on(void) {
    // Static, so the environment handed to the library outlives this function.
    static vorlap_test::FakeJniEnv env(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(env.env());
    // The only request before the mapped code's own is the bookkeeping.
    if (testjvm_count_calls(TESTJVM_CALLOC, vorlap::free_list_tag) != 1) {
        fprintf(stderr, "switch-over did not happen\n");
        ++failures;
    }
}

int mapping_is_jvm_block(const void* block) { return testjvm_is_live(block); }

const char* mapping_tag_of(const void* block) {
    if (!latestCall(block, &last_found)) return "";
    return last_found.tag;
}

int mapping_category_of(const void* block) {
    testjvm_call call;
    return latestCall(block, &call) ? call.category : -1;
}

size_t mapping_jvm_frees(void) { return testjvm_frees(); }

void mapping_refuse_next(void) { testjvm_refuse_nth(1); }

int mapping_tag_is(const char* tag, const char* file, int line) {
    // Starts at -1 because 0 is a line callers do expect, for names reached by symbol or pointer.
    long named_line = -1;
    return vorlap_test::tagNamesFile(tag, file, &named_line) && named_line == line;
}

void mapping_check(int ok, const char* what, const char* file, int line) {
    // A failure is only counted and the case runs on, so one run can report several.
    if (ok) return;
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    ++failures;
}

int mapping_finish(const char* name) {
    if (failures == 0) {
        printf("MAPPING-CASE %s: PASS\n", name);
        return 0;
    }
    printf("MAPPING-CASE %s: %d checks failed\n", name, failures);
    return 1;
}

}  // extern "C"
