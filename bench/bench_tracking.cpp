// The tracking path: the switch on, over the stand-in JVM allocator backed
// by libc. Every library figure is measured beside its yardstick in this
// process: the stand-in called directly (what the registry adds), libc
// (what the peek path adds), and a registry a user would write instead (one
// mutex around an unordered_set).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "bench_support.h"
#include "simple_registry.h"

namespace {

using vorlap_bench::category;
using vorlap_bench::Random;
using vorlap_bench::SimpleRegistry;
using vorlap_bench::tag;

constexpr size_t size = 64;

// --- One thread: the registry's cost per pair ----------------------------

void standin_pair(benchmark::State& state) {
    for (auto _ : state) {
        void* p = JVM_RawAllocateInCategory(size, tag, category);
        benchmark::DoNotOptimize(p);
        JVM_RawFree(p);
    }
}
void tracked_pair(benchmark::State& state) {
    for (auto _ : state) {
        void* p = dbgMalloc(size, tag, category);
        benchmark::DoNotOptimize(p);
        dbgFree(p);
    }
}
BENCHMARK(standin_pair);
BENCHMARK(tracked_pair);

// Growing a block by doubling from 16 bytes to 64 KiB, then freeing it.
void standin_realloc_doubling(benchmark::State& state) {
    for (auto _ : state) {
        void* p = JVM_RawAllocateInCategory(16, tag, category);
        for (size_t n = 32; n <= 65536; n *= 2) p = JVM_RawReallocInCategory(p, n, tag, category);
        benchmark::DoNotOptimize(p);
        JVM_RawFree(p);
    }
}
void tracked_realloc_doubling(benchmark::State& state) {
    for (auto _ : state) {
        void* p = dbgMalloc(16, tag, category);
        for (size_t n = 32; n <= 65536; n *= 2) p = dbgRealloc(p, n, tag, category);
        benchmark::DoNotOptimize(p);
        dbgFree(p);
    }
}
BENCHMARK(standin_realloc_doubling);
BENCHMARK(tracked_realloc_doubling);

// --- The peek path: libc blocks freed or resized after the switch-over -----

// Tracked blocks kept live while a benchmark runs.
std::vector<void*> live;

void keepLive(size_t n) {
    live.reserve(n);
    for (size_t i = 0; i < n; ++i) live.push_back(dbgMalloc(size, tag, category));
}
// Newest first: each record is then at the head of its chain.
void releaseLive() {
    for (auto it = live.rbegin(); it != live.rend(); ++it) dbgFree(*it);
    live.clear();
}
void setUpLive(const benchmark::State& state) { keepLive(static_cast<size_t>(state.range(0))); }
void tearDownLive(const benchmark::State&) { releaseLive(); }

// The allocators compared; each benchmark below is written once for all.
SimpleRegistry simple_registry;

struct Libc {
    static void* allocate(size_t n) { return malloc(n); }
    static void* resize(void* p, size_t n) { return realloc(p, n); }
    static void release(void* p) { free(p); }
};
// libc blocks (malloc_OS) freed and resized through the library: dbgFree
// and dbgRealloc must find them unrecorded.
struct LibcThroughLibrary {
    static void* allocate(size_t n) { return malloc_OS(n); }
    static void* resize(void* p, size_t n) { return dbgRealloc(p, n, tag, category); }
    static void release(void* p) { dbgFree(p); }
};
struct Library {
    static void* allocate(size_t n) { return dbgMalloc(n, tag, category); }
    static void release(void* p) { dbgFree(p); }
};
struct StandIn {
    static void* allocate(size_t n) { return JVM_RawAllocateInCategory(n, tag, category); }
    static void release(void* p) { JVM_RawFree(p); }
};
struct Simple {
    static void* allocate(size_t n) { return simple_registry.allocate(n, tag, category); }
    static void release(void* p) { simple_registry.release(p); }
};

// Keeps a window of 64 live blocks of 16 to 256 bytes and replaces (or
// resizes) one chosen at random per iteration, so the work lands in many
// buckets. Runs on any number of threads, each with its own window.
constexpr size_t window_size = 64;

template <typename Impl, bool resize = false>
void window(benchmark::State& state) {
    Random random(static_cast<uint64_t>(state.thread_index()) + 1);
    void* blocks[window_size];
    for (void*& p : blocks) p = Impl::allocate(16 + random.below(241));
    for (auto _ : state) {
        const size_t i = random.below(window_size);
        if constexpr (resize) {
            blocks[i] = Impl::resize(blocks[i], 16 + random.below(241));
        } else {
            Impl::release(blocks[i]);
            blocks[i] = Impl::allocate(16 + random.below(241));
        }
        benchmark::DoNotOptimize(blocks[i]);
    }
    for (void* p : blocks) Impl::release(p);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Argument: tracked blocks live meanwhile (0: the registry is empty).
BENCHMARK_TEMPLATE(window, Libc)->Name("libc_free_pair");
BENCHMARK_TEMPLATE(window, LibcThroughLibrary)
    ->Name("libc_block_dbgFree")
    ->Arg(0)
    ->Arg(10000)
    ->Setup(setUpLive)
    ->Teardown(tearDownLive);
BENCHMARK_TEMPLATE(window, Libc, true)->Name("libc_realloc_pair");
BENCHMARK_TEMPLATE(window, LibcThroughLibrary, true)
    ->Name("libc_block_dbgRealloc")
    ->Arg(0)
    ->Arg(10000)
    ->Setup(setUpLive)
    ->Teardown(tearDownLive);

// --- Threads: aggregate pairs per second ------------------------------------

void threadCounts(benchmark::internal::Benchmark* b) {
    std::vector<int> counts = {1, 2, 4, 8, vorlap_bench::processorCount()};
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    for (int n : counts) b->Threads(n);
    b->UseRealTime();
}

BENCHMARK_TEMPLATE(window, Library)->Name("threads/library")->Apply(threadCounts);
BENCHMARK_TEMPLATE(window, StandIn)->Name("threads/stand_in")->Apply(threadCounts);
BENCHMARK_TEMPLATE(window, Simple)->Name("threads/simple_registry")->Apply(threadCounts);

// --- Live blocks: the cost of one more pair, and of freeing a live block ----

template <typename Impl>
void keepLiveWith(size_t n) {
    live.reserve(n);
    for (size_t i = 0; i < n; ++i) live.push_back(Impl::allocate(size));
}
template <typename Impl>
void setUpLiveWith(const benchmark::State& state) {
    keepLiveWith<Impl>(static_cast<size_t>(state.range(0)));
}
template <typename Impl>
void tearDownLiveWith(const benchmark::State&) {
    for (auto it = live.rbegin(); it != live.rend(); ++it) Impl::release(*it);
    live.clear();
}

template <typename Impl>
void pair_with_live(benchmark::State& state) {
    for (auto _ : state) {
        void* p = Impl::allocate(size);
        benchmark::DoNotOptimize(p);
        Impl::release(p);
    }
}

// Frees distinct live blocks chosen at random, timed; after each batch the
// freed slots are refilled with the clock stopped, so the live count stays
// within a tenth of its argument.
template <typename Impl>
void free_random_live(benchmark::State& state) {
    const size_t batch = std::min<size_t>(256, live.size() / 10);
    Random random(42);
    std::vector<size_t> victims;
    size_t next = 0;
    auto choose = [&] {
        victims.clear();
        while (victims.size() < batch) {
            const size_t v = random.below(live.size());
            if (std::find(victims.begin(), victims.end(), v) == victims.end()) victims.push_back(v);
        }
        next = 0;
    };
    choose();
    for (auto _ : state) {
        if (next == batch) {
            state.PauseTiming();
            for (size_t v : victims) live[v] = Impl::allocate(size);
            choose();
            state.ResumeTiming();
        }
        Impl::release(live[victims[next++]]);
    }
    for (size_t i = 0; i < next; ++i) live[victims[i]] = Impl::allocate(size);
}

void liveCounts(benchmark::internal::Benchmark* b) {
    for (int n : {100, 1000, 10000, 100000, 1000000}) b->Arg(n);
}

BENCHMARK_TEMPLATE(pair_with_live, Library)
    ->Name("live/pair/library")
    ->Apply(liveCounts)
    ->Setup(setUpLiveWith<Library>)
    ->Teardown(tearDownLiveWith<Library>);
BENCHMARK_TEMPLATE(pair_with_live, Simple)
    ->Name("live/pair/simple_registry")
    ->Apply(liveCounts)
    ->Setup(setUpLiveWith<Simple>)
    ->Teardown(tearDownLiveWith<Simple>);

// libc blocks freed through the library's routing beside live tracked
// blocks: the registry's "not recorded" answer, which nearly every free in
// a process pays once every object's free is routed. The window's blocks
// vary, so the answer is asked for many addresses, false positives and all.
void routedLiveCounts(benchmark::internal::Benchmark* b) {
    for (int n : {0, 1000, 100000, 1000000}) b->Arg(n);
}
// Sizes vary as a product's do: blocks of one size lie at one stride, which
// fills only some buckets and would leave many libc blocks' buckets empty.
void setUpVariedLive(const benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    Random random(7);
    live.reserve(n);
    for (size_t i = 0; i < n; ++i) live.push_back(Library::allocate(16 + random.below(241)));
}
BENCHMARK_TEMPLATE(window, Libc)
    ->Name("routed/libc")
    ->Apply(routedLiveCounts)
    ->Setup(setUpVariedLive)
    ->Teardown(tearDownLive);
BENCHMARK_TEMPLATE(window, LibcThroughLibrary)
    ->Name("routed/libc_through_library")
    ->Apply(routedLiveCounts)
    ->Setup(setUpVariedLive)
    ->Teardown(tearDownLive);

BENCHMARK_TEMPLATE(free_random_live, Library)
    ->Name("live/free/library")
    ->Apply(liveCounts)
    ->Setup(setUpLiveWith<Library>)
    ->Teardown(tearDownLiveWith<Library>);
BENCHMARK_TEMPLATE(free_random_live, Simple)
    ->Name("live/free/simple_registry")
    ->Apply(liveCounts)
    ->Setup(setUpLiveWith<Simple>)
    ->Teardown(tearDownLiveWith<Simple>);

}  // namespace

int main(int argc, char** argv) {
    vorlap_bench::switchOverToBareStandIn();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
