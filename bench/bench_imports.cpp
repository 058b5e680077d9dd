// Import redirection's cost, one thread, over the stand-in as a bare
// libc-backed allocator: a tracked library's malloc/free pair against the
// same pair through dbgMalloc/dbgFree, and an untracked library's libc pair
// whose free is routed by ownership, beside 0 to 10^6 live tracked blocks,
// against libc's pair called directly. Then a tracked pair three calls
// deep at frames 1 to 4, and a string whose buffer libstdc++'s own code
// allocates, for an untracked and a tracked library. Then a library whose
// constructor requests, loaded and unloaded, tracked (its constructor's
// requests tracked from the start) and not. With
// VORLAP_BENCH_WITHOUT_REDIRECTION set nothing is redirected: every figure
// is then the plain call's.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "vorlap_imports.h"

namespace {

using vorlap_bench::category;
using vorlap_bench::Random;
using vorlap_bench::tag;

constexpr size_t size = 64;
using Pair = void (*)(size_t);
Pair tracked_pair = nullptr;
Pair routed_pair = nullptr;
Pair tracked_aligned_pair = nullptr;
Pair routed_aligned_pair = nullptr;
Pair frames_pair[5] = {};
Pair cxx_untracked_string = nullptr;
Pair cxx_tracked_string = nullptr;
void* (*libc_malloc)(size_t) = nullptr;
void* (*libc_aligned_alloc)(size_t, size_t) = nullptr;
void (*libc_free)(void*) = nullptr;

Pair pairOf(const char* name, const char* function = "imports_library_pair") {
    return vorlap_bench::functionOf<Pair>(VORLAP_BENCH_LIBRARY_DIR, name, function);
}

void direct_pair(benchmark::State& state) {
    for (auto _ : state) {
        void* p = dbgMalloc(size, tag, category);
        benchmark::DoNotOptimize(p);
        dbgFree(p);
    }
}
void tracked_library_pair(benchmark::State& state) {
    for (auto _ : state) tracked_pair(size);
}
BENCHMARK(direct_pair)->Name("imports/dbgMalloc_dbgFree");
BENCHMARK(tracked_library_pair)->Name("imports/tracked_library_pair");

// The same at an alignment of 64: tracked, and an untracked library's
// (libc's aligned_alloc, its free routed) against libc's own.
void tracked_library_aligned_pair(benchmark::State& state) {
    for (auto _ : state) tracked_aligned_pair(size);
}
void libc_aligned_pair(benchmark::State& state) {
    for (auto _ : state) {
        void* p = libc_aligned_alloc(64, size);
        benchmark::DoNotOptimize(p);
        libc_free(p);
    }
}
void routed_library_aligned_pair(benchmark::State& state) {
    for (auto _ : state) routed_aligned_pair(size);
}
BENCHMARK(tracked_library_aligned_pair)->Name("imports/tracked_library_aligned_pair");
BENCHMARK(libc_aligned_pair)->Name("imports/libc_aligned_pair");
BENCHMARK(routed_library_aligned_pair)->Name("imports/untracked_library_aligned_pair_routed");

// Live tracked blocks of varied sizes, so that they fill every bucket.
std::vector<void*> live;
void setUpLive(const benchmark::State& state) {
    Random random(7);
    for (int64_t i = 0; i < state.range(0); ++i) live.push_back(dbgMalloc(16 + random.below(241), tag, category));
}
// Newest first: each record is then at the head of its chain.
void tearDownLive(const benchmark::State&) {
    for (auto it = live.rbegin(); it != live.rend(); ++it) dbgFree(*it);
    live.clear();
}
void liveCounts(benchmark::internal::Benchmark* b) {
    for (int n : {0, 1000, 100000, 1000000}) b->Arg(n);
}

// libc's pair reached through neither a redirected slot nor the library.
void libc_pair(benchmark::State& state) {
    for (auto _ : state) {
        void* p = libc_malloc(size);
        benchmark::DoNotOptimize(p);
        libc_free(p);
    }
}
void routed_library_pair(benchmark::State& state) {
    for (auto _ : state) routed_pair(size);
}
BENCHMARK(libc_pair)->Name("imports/libc_pair")->Apply(liveCounts)->Setup(setUpLive)->Teardown(tearDownLive);
BENCHMARK(routed_library_pair)
    ->Name("imports/untracked_library_pair_routed")
    ->Apply(liveCounts)
    ->Setup(setUpLive)
    ->Teardown(tearDownLive);

void frames_pair_of(benchmark::State& state) {
    const Pair pair = frames_pair[state.range(0)];
    for (auto _ : state) pair(size);
}
BENCHMARK(frames_pair_of)->Name("imports/tracked_nested_pair_frames")->DenseRange(1, 4);

void untracked_string(benchmark::State& state) {
    for (auto _ : state) cxx_untracked_string(size);
}
void tracked_string(benchmark::State& state) {
    for (auto _ : state) cxx_tracked_string(size);
}
BENCHMARK(untracked_string)->Name("imports/libstdcxx_string_untracked_library");
BENCHMARK(tracked_string)->Name("imports/libstdcxx_string_tracked_library");

// dlopen and dlclose of a library whose constructor makes 8 requests.
void load_unload(benchmark::State& state, const char* file) {
    const std::string path = std::string(VORLAP_BENCH_LIBRARY_DIR) + "/" + file;
    for (auto _ : state) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            state.SkipWithError(dlerror());
            break;
        }
        dlclose(handle);
    }
}
BENCHMARK_CAPTURE(load_unload, tracked, "libvorlap_bench_load_tracked.so")->Name("imports/load_unload_tracked_library");
BENCHMARK_CAPTURE(load_unload, untracked, "libvorlap_bench_load_routed.so")
    ->Name("imports/load_unload_untracked_library");

}  // namespace

int main(int argc, char** argv) {
    vorlap_bench::switchOverToBareStandIn();
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    libc_malloc = reinterpret_cast<void* (*)(size_t)>(dlsym(libc, "malloc"));
    libc_free = reinterpret_cast<void (*)(void*)>(dlsym(libc, "free"));
    libc_aligned_alloc = reinterpret_cast<void* (*)(size_t, size_t)>(dlsym(libc, "aligned_alloc"));
    vorlap_imports_track("libvorlap_bench_tracked.so", category);
    vorlap_imports_track("libvorlap_bench_cxx_tracked.so", category);
    vorlap_imports_track("libvorlap_bench_load_tracked.so", category);
    for (int frames = 1; frames <= 4; ++frames)
        vorlap_imports_track_frames(("libvorlap_bench_frames" + std::to_string(frames) + ".so").c_str(), category, frames);
    if (getenv("VORLAP_BENCH_WITHOUT_REDIRECTION") == nullptr) vorlap_imports_start(nullptr);
    tracked_pair = pairOf("libvorlap_bench_tracked.so");
    routed_pair = pairOf("libvorlap_bench_routed.so");
    tracked_aligned_pair = pairOf("libvorlap_bench_tracked.so", "imports_library_aligned_pair");
    routed_aligned_pair = pairOf("libvorlap_bench_routed.so", "imports_library_aligned_pair");
    for (int frames = 1; frames <= 4; ++frames)
        frames_pair[frames] = pairOf(("libvorlap_bench_frames" + std::to_string(frames) + ".so").c_str(),
                                     "imports_library_nested_pair");
    cxx_untracked_string = pairOf("libvorlap_bench_cxx_routed.so", "imports_cxx_string");
    cxx_tracked_string = pairOf("libvorlap_bench_cxx_tracked.so", "imports_cxx_string");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
