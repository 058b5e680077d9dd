// What the stand-in was asked for: the request that produced a block.
#ifndef VORLAP_TESTS_STAND_IN_REQUESTS_H
#define VORLAP_TESTS_STAND_IN_REQUESTS_H

#include "stand_in_jvm.h"

namespace vorlap_test {

// The stand-in's latest request that produced block.
inline bool requestOf(const void* block, testjvm_call* found) {
    bool any = false;
    testjvm_call call;
    for (size_t i = 0, n = testjvm_call_count(); i < n; ++i)
        if (testjvm_call_at(i, &call) && call.op != TESTJVM_FREE && call.result == block) {
            *found = call;
            any = true;
        }
    return any;
}

}  // namespace vorlap_test

#endif
