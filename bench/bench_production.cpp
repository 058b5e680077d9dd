// The production path: the switch off, where every call is libc's. Each
// library pair is measured beside libc's own pair in the same process.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include "bench_support.h"

namespace {

using vorlap_bench::category;
using vorlap_bench::tag;

// Shared by the malloc, calloc and realloc pairs, so their figures compare at one block size. The
// calloc pairs divide it by 4, so a value that is not a multiple of 4 would make them request less
// than the others.
constexpr size_t size = 64;
// 43 characters, so a full duplicate takes 44 bytes with its terminator.
const char* const text = "a callsite-tagged string of moderate length";

void libc_malloc_free(benchmark::State& state) {
    for (auto _ : state) {
        void* p = malloc(size);
        // Makes the pointer count as used; without it the compiler may drop the malloc and free
        // together and the loop would time nothing.
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
void dbg_malloc_free(benchmark::State& state) {
    for (auto _ : state) {
        void* p = dbgMalloc(size, tag, category);
        benchmark::DoNotOptimize(p);
        dbgFree(p);
    }
}

void libc_calloc_free(benchmark::State& state) {
    for (auto _ : state) {
        // 4 elements of 16 bytes: the same 64 bytes as the malloc pair, plus the zeroing.
        void* p = calloc(4, size / 4);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
void dbg_calloc_free(benchmark::State& state) {
    for (auto _ : state) {
        void* p = dbgCalloc(4, size / 4, tag, category);
        benchmark::DoNotOptimize(p);
        dbgFree(p);
    }
}

void libc_realloc_free(benchmark::State& state) {
    for (auto _ : state) {
        // A null pointer makes realloc allocate, so one iteration covers both a first allocation
        // and a resize.
        void* p = realloc(nullptr, size);
        benchmark::DoNotOptimize(p);
        // Grows the block from 64 to 256 bytes. The block may move, so only the returned pointer
        // may be released.
        p = realloc(p, 4 * size);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
void dbg_realloc_free(benchmark::State& state) {
    for (auto _ : state) {
        void* p = dbgRealloc(nullptr, size, tag, category);
        benchmark::DoNotOptimize(p);
        p = dbgRealloc(p, 4 * size, tag, category);
        benchmark::DoNotOptimize(p);
        dbgFree(p);
    }
}

void libc_strdup_free(benchmark::State& state) {
    for (auto _ : state) {
        char* p = strdup(text);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
void dbg_strdup_free(benchmark::State& state) {
    for (auto _ : state) {
        char* p = dbgStrdup(text, tag, category);
        benchmark::DoNotOptimize(p);
        dbgFree(p);
    }
}

void libc_strndup_free(benchmark::State& state) {
    for (auto _ : state) {
        // The bound cuts the 43-character text short: 16 characters are copied and a terminator
        // added, 17 bytes in all.
        char* p = strndup(text, 16);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
void dbg_strndup_free(benchmark::State& state) {
    for (auto _ : state) {
        char* p = dbgStrndup(text, 16, tag, category);
        benchmark::DoNotOptimize(p);
        dbgFree(p);
    }
}

// Interleaved, libc first: each pair of lines is one comparison.
BENCHMARK(libc_malloc_free);
BENCHMARK(dbg_malloc_free);
BENCHMARK(libc_calloc_free);
BENCHMARK(dbg_calloc_free);
BENCHMARK(libc_realloc_free);
BENCHMARK(dbg_realloc_free);
BENCHMARK(libc_strdup_free);
BENCHMARK(dbg_strdup_free);
BENCHMARK(libc_strndup_free);
BENCHMARK(dbg_strndup_free);

}  // namespace

// The stock main is enough here: the switch stays off, so nothing has to be set up before the
// runs.
BENCHMARK_MAIN();
