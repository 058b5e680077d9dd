// Runs one registry path at scale N times inside measured_loop(), for
// callgrind's cache simulation: bench/registry_lines.py runs it with a
// processor's caches (lines) and again with 4 KiB lines sized as its TLBs
// (pages). The live set is built with instrumentation off, so a run at
// 10^7 live blocks takes minutes, not hours. Paths, each at LIVE blocks:
//   replace LIVE         dbgFree of a random live tracked block, dbgMalloc of its replacement
//   libc_replace LIVE    the same churn of LIVE libc blocks, through libc alone
//   routed LIVE          a window of libc blocks replaced at random, freed through dbgFree,
//                        beside LIVE tracked blocks
//   libc_window LIVE     the same window through libc alone, beside LIVE tracked blocks
#include <stdlib.h>
#include <string.h>
#include <valgrind/callgrind.h>

#include <thread>
#include <vector>

#include "bench_support.h"
#include "idle_companion.h"

namespace {

using vorlap_bench::category;
using vorlap_bench::mixedSize;
using vorlap_bench::Random;
using vorlap_bench::tag;

// Live blocks come from a thread of their own, so glibc serves them from
// another arena than the window's, as in bench_registry_scale.
std::vector<void*> live;
template <typename Allocate>
void fillLive(size_t n, Allocate allocate) {
    std::thread owner([n, allocate] {
        Random random(5);
        live.reserve(n);
        for (size_t i = 0; i < n; ++i) live.push_back(allocate(mixedSize(random)));
    });
    owner.join();
}

Random random_source(11);
void replaceTracked() {
    const size_t i = random_source.below(live.size());
    dbgFree(live[i]);
    live[i] = dbgMalloc(mixedSize(random_source), tag, category);
}
void replaceLibc() {
    const size_t i = random_source.below(live.size());
    free(live[i]);
    live[i] = malloc(mixedSize(random_source));
}

constexpr size_t window_size = 4096;
void* window[window_size];
void routedWindow() {
    const size_t i = random_source.below(window_size);
    dbgFree(window[i]);
    window[i] = malloc_OS(mixedSize(random_source));
}
void libcWindow() {
    const size_t i = random_source.below(window_size);
    free(window[i]);
    window[i] = malloc(mixedSize(random_source));
}

struct Path {
    const char* name;
    void (*run)();
    bool tracked_live;  // the live set tracked (else libc's)
    bool window;        // the libc window set up
};
const Path paths[] = {
    {"replace", replaceTracked, true, false},
    {"libc_replace", replaceLibc, false, false},
    {"routed", routedWindow, true, true},
    {"libc_window", libcWindow, true, true},
};

}  // namespace

extern "C" __attribute__((noinline)) void measured_loop(void (*run)(), long iterations) {
    for (long i = 0; i < iterations; ++i) run();
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s PATH LIVE ITERATIONS\n", argv[0]);
        return 2;
    }
    const size_t count = strtoul(argv[2], nullptr, 10);
    const long iterations = atol(argv[3]);
    const vorlap_bench::IdleCompanion companion;
    for (const Path& path : paths) {
        if (strcmp(path.name, argv[1]) != 0) continue;
        vorlap_bench::switchOverToBareStandIn();
        if (path.tracked_live)
            fillLive(count, [](size_t n) { return dbgMalloc(n, tag, category); });
        else
            fillLive(count, [](size_t n) { return malloc(n); });
        if (path.window)
            for (void*& p : window) p = malloc(mixedSize(random_source));
        // The simulated caches see only instrumented code: a warm-up as long
        // as the measurement, instrumented but not collected, fills them as
        // a long run's would be.
        CALLGRIND_START_INSTRUMENTATION;
        for (long i = 0; i < iterations; ++i) path.run();
        measured_loop(path.run, iterations);
        CALLGRIND_STOP_INSTRUMENTATION;
        return 0;
    }
    fprintf(stderr, "unknown path %s\n", argv[1]);
    return 2;
}
