// Turns tracking on with the fake JNIEnv, allocates through the callsite
// macro and prints the tag that the JVM allocator received.
#include <jni.h>

#include <vorlap/dbgmalloc.h>

#include <stdio.h>
#include <string.h>

#include "fake_jni_env.h"
#include "stand_in_jvm.h"

int main() {
    vorlap_test::FakeJniEnv env(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(env.env());
    void* block = VORLAP_MALLOC(64, 9);
    char tag[TESTJVM_TAG_CAPACITY] = "(not seen by the JVM allocator)";
    testjvm_call call;
    for (size_t i = 0; i < testjvm_call_count(); ++i) {
        if (testjvm_call_at(i, &call) && call.op == TESTJVM_MALLOC && call.result == block)
            memcpy(tag, call.tag, sizeof tag);
    }
    printf("tag-probe: tag=%s\n", tag);
    dbgFree(block);
    return block != nullptr ? 0 : 1;
}
