// The registry at scale, as a process sees it: tracked blocks of mixed
// sizes live in the JVM allocator's own region (obtained on a thread of
// their own, so glibc serves them from another arena), while libc blocks
// of mixed sizes come and go in the main heap and every one of their frees
// asks the registry. At each live count, in rising order so that the live
// set only grows between counts:
//   scale/libc_pair/N        libc alone: free a random block of a window, allocate its replacement
//   scale/routed_pair/N      the same blocks freed through dbgFree
//   scale/tracked_replace/N  dbgFree of a random live tracked block, dbgMalloc of its replacement
//   scale/libc_replace/N     libc's own churn of a heap of N live blocks (its own thread's arena,
//                            as the tracked ones): free a random one, malloc its replacement
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using vorlap_bench::category;
using vorlap_bench::mixedSize;
using vorlap_bench::Random;
using vorlap_bench::tag;

std::vector<void*> live;
std::vector<void*> libc_live;

template <typename Allocate>
void growTo(std::vector<void*>& blocks, size_t n, Allocate allocate) {
    if (blocks.size() >= n) return;
    std::thread owner([&blocks, n, allocate] {
        Random random(blocks.size() + 1);
        blocks.reserve(n);
        while (blocks.size() < n) blocks.push_back(allocate(mixedSize(random)));
    });
    owner.join();
}
void setUpLive(const benchmark::State& state) {
    growTo(live, static_cast<size_t>(state.range(0)), [](size_t n) { return dbgMalloc(n, tag, category); });
}
void setUpLibcLive(const benchmark::State& state) {
    growTo(libc_live, static_cast<size_t>(state.range(0)), [](size_t n) { return malloc(n); });
}

constexpr size_t window_size = 4096;

struct Libc {
    static void* allocate(size_t n) { return malloc(n); }
    static void release(void* p) { free(p); }
};
struct Routed {
    static void* allocate(size_t n) { return malloc_OS(n); }
    static void release(void* p) { dbgFree(p); }
};

// A window of libc blocks replaced in scrambled order: each free meets an
// address the registry has not just seen.
template <typename Impl>
void window(benchmark::State& state) {
    Random random(99);
    std::vector<void*> blocks(window_size);
    for (void*& p : blocks) p = Impl::allocate(mixedSize(random));
    for (auto _ : state) {
        const size_t i = random.below(window_size);
        Impl::release(blocks[i]);
        blocks[i] = Impl::allocate(mixedSize(random));
        benchmark::DoNotOptimize(blocks[i]);
    }
    for (void* p : blocks) Impl::release(p);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void trackedReplace(benchmark::State& state) {
    Random random(static_cast<uint64_t>(state.range(0)) + 5);
    for (auto _ : state) {
        const size_t i = random.below(live.size());
        dbgFree(live[i]);
        live[i] = dbgMalloc(mixedSize(random), tag, category);
        benchmark::DoNotOptimize(live[i]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void libcReplace(benchmark::State& state) {
    Random random(static_cast<uint64_t>(state.range(0)) + 5);
    for (auto _ : state) {
        const size_t i = random.below(libc_live.size());
        free(libc_live[i]);
        libc_live[i] = malloc(mixedSize(random));
        benchmark::DoNotOptimize(libc_live[i]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void registerAll() {
    for (long n : {0L, 1000L, 100000L, 1000000L, 10000000L}) {
        benchmark::RegisterBenchmark("scale/libc_pair", window<Libc>)->Arg(n)->Setup(setUpLive);
        benchmark::RegisterBenchmark("scale/routed_pair", window<Routed>)->Arg(n)->Setup(setUpLive);
        if (n == 0) continue;
        benchmark::RegisterBenchmark("scale/tracked_replace", trackedReplace)->Arg(n)->Setup(setUpLive);
        benchmark::RegisterBenchmark("scale/libc_replace", libcReplace)->Arg(n)->Setup(setUpLibcLive);
    }
}

}  // namespace

int main(int argc, char** argv) {
    vorlap_bench::switchOverToBareStandIn();
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The live blocks are left to the process's end.
    return 0;
}
