// The development allocator's pair (JVM_RawAllocateInCategory, then
// JVM_RawFree) against glibc's malloc/free, 64 bytes, on one thread and on
// two; the two threads under one category and callsite, as a hot callsite
// of a multithreaded library is.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "development_allocator.h"

namespace {

constexpr size_t size = 64;
const char tag[] = "bench/bench_development_allocator.cpp:15";

void glibc_pair(benchmark::State& state) {
    for (auto _ : state) {
        void* p = malloc(size);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}

void development_pair(benchmark::State& state) {
    for (auto _ : state) {
        void* p = JVM_RawAllocateInCategory(size, tag, 60);
        benchmark::DoNotOptimize(p);
        JVM_RawFree(p);
    }
}

BENCHMARK(glibc_pair)->Name("devjvm/glibc_pair")->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(development_pair)->Name("devjvm/development_pair")->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
