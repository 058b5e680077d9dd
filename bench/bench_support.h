// Shared pieces of the benchmarks: a cheap random source and the
// switch-over against the stand-in JVM.
#ifndef VORLAP_BENCH_SUPPORT_H
#define VORLAP_BENCH_SUPPORT_H

#include <dlfcn.h>
#include <jni.h>

#include <vorlap/dbgmalloc.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fake_jni_env.h"
#include "stand_in_jvm.h"

namespace vorlap_bench {

constexpr const char* tag = "bench/pair.cpp:1";
constexpr int category = 7;

// xorshift64*: a few instructions, so it does not dominate a pair.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed * 0x9e3779b97f4a7c15u + 1) {}
    uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545f4914f6cdd1du;
    }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// A request of a mixed heap: 16 to 512 bytes.
inline size_t mixedSize(Random& random) { return 16 + random.below(497); }

// A function of a library in dir, opened for good; exits when it cannot.
template <typename F>
F functionOf(const char* dir, const char* library, const char* function) {
    const std::string path = std::string(dir) + "/" + library;
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        fprintf(stderr, "%s\n", dlerror());
        exit(1);
    }
    return reinterpret_cast<F>(dlsym(handle, function));
}

inline int processorCount() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

// Turns tracking on over the stand-in as a bare libc-backed allocator: no
// live set, and no call log once the switch-over is confirmed.
inline void switchOverToBareStandIn() {
    testjvm_set_checking(0);
    testjvm_set_processor_count(getenv("VORLAP_BENCH_PROCESSORS") ? atoi(getenv("VORLAP_BENCH_PROCESSORS")) : processorCount());
    vorlap_test::FakeJniEnv host(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(host.env());
    if (testjvm_call_count() < 2) {
        fprintf(stderr, "switch-over failed: no registry set-up requests\n");
        exit(1);
    }
    testjvm_set_recording(0);
}

}  // namespace vorlap_bench

#endif
