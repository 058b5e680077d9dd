// Built without the mapping: switches tracking on before main and prints
// the tag and category under which the JVM allocator received a block.
#include <jni.h>

#include <vorlap/dbgmalloc.h>

#include <stdio.h>

#include "fake_jni_env.h"
#include "stand_in_jvm.h"

namespace {
// Before main, as a host that switches at start-up would.
const bool switched = [] {
    static vorlap_test::FakeJniEnv env(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(env.env());
    return true;
}();
}  // namespace

extern "C" int probe_report(const void* block) {
    testjvm_call call;
    for (size_t i = testjvm_call_count(); i-- > 0;) {
        if (testjvm_call_at(i, &call) && call.op == TESTJVM_MALLOC && call.result == block) {
            printf("track-probe: tag=%s category=%d\n", call.tag, call.category);
            return switched && testjvm_is_live(block);
        }
    }
    printf("track-probe: the block did not come from the JVM allocator\n");
    return 0;
}
