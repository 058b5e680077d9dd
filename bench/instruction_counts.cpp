// Runs one single-thread path N times inside measured_loop(), for
//   valgrind --tool=callgrind --toggle-collect=measured_loop instruction_counts PATH N
// which counts only the instructions of those N repetitions: repeatable
// where wall time is not. A warm-up outside the loop fills libc's caches and
// binds every symbol first.
#include <stdlib.h>
#include <string.h>

#include <thread>
#include <vector>

#include "bench_support.h"
#include "idle_companion.h"

namespace {

using vorlap_bench::category;
using vorlap_bench::mixedSize;
using vorlap_bench::tag;

constexpr size_t size = 64;

void libcPair() {
    void* p = malloc(size);
    __asm__ volatile("" : : "r"(p) : "memory");
    free(p);
}
void libraryPair() {
    void* p = dbgMalloc(size, tag, category);
    __asm__ volatile("" : : "r"(p) : "memory");
    dbgFree(p);
}
void standInPair() {
    void* p = JVM_RawAllocateInCategory(size, tag, category);
    __asm__ volatile("" : : "r"(p) : "memory");
    JVM_RawFree(p);
}
void libcBlockFreedByLibrary() {
    void* p = malloc_OS(size);
    __asm__ volatile("" : : "r"(p) : "memory");
    dbgFree(p);
}

// A window of libc blocks of mixed sizes replaced at random, beside `live`
// tracked blocks obtained on a thread of their own: what a routed free
// costs at scale, against the same window through libc alone.
constexpr size_t window_size = 4096;
void* window[window_size];
vorlap_bench::Random window_random(99);

void keepTrackedLive(size_t live) {
    std::thread owner([live] {
        vorlap_bench::Random random(5);
        for (size_t i = 0; i < live; ++i) {
            void* p = dbgMalloc(mixedSize(random), tag, category);
            __asm__ volatile("" : : "r"(p) : "memory");
        }
    });
    owner.join();
    for (void*& p : window) p = malloc(mixedSize(window_random));
}
void libcWindow() {
    const size_t i = window_random.below(window_size);
    free(window[i]);
    window[i] = malloc(mixedSize(window_random));
}
void routedWindow() {
    const size_t i = window_random.below(window_size);
    dbgFree(window[i]);
    window[i] = malloc_OS(mixedSize(window_random));
}

struct Path {
    const char* name;
    void (*run)();
    bool tracking;
    size_t live = 0;  // tracked blocks kept live, and the window set up
};

const Path paths[] = {
    {"libc_pair", libcPair, false},
    {"off_pair", libraryPair, false},
    {"on_libc_pair", libcPair, true},
    {"on_libc_block_dbgFree", libcBlockFreedByLibrary, true},
    {"standin_pair", standInPair, true},
    {"tracked_pair", libraryPair, true},
    {"libc_window", libcWindow, true, 1000},
    {"routed_window_1e3", routedWindow, true, 1000},
    {"routed_window_1e5", routedWindow, true, 100000},
    {"routed_window_1e6", routedWindow, true, 1000000},
};

}  // namespace

extern "C" __attribute__((noinline)) void measured_loop(void (*run)(), long iterations) {
    for (long i = 0; i < iterations; ++i) run();
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PATH ITERATIONS\npaths:", argv[0]);
        for (const Path& p : paths) fprintf(stderr, " %s", p.name);
        fprintf(stderr, "\n");
        return 2;
    }
    const long iterations = atol(argv[2]);
    const vorlap_bench::IdleCompanion companion;
    for (const Path& path : paths) {
        if (strcmp(path.name, argv[1]) != 0) continue;
        if (path.tracking) vorlap_bench::switchOverToBareStandIn();
        if (path.live > 0) keepTrackedLive(path.live);
        for (int i = 0; i < 1000; ++i) path.run();
        measured_loop(path.run, iterations);
        return 0;
    }
    fprintf(stderr, "unknown path %s\n", argv[1]);
    return 2;
}
