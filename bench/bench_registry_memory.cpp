// The registry alone, reached directly, with the addresses of a heap but no
// blocks behind them: records laid out as a bump allocator of mixed sizes
// would place them, in two regions 64 GiB apart (two arenas). At each live
// count, in rising order (the registry never shrinks):
//   registry/replace/N  remove a random record, add its replacement
// with the bookkeeping bytes per live record as a counter: lock array,
// free-list heads, node blocks and indexes, all that the registry obtained.
#include <jni.h>

#include <benchmark/benchmark.h>
#include <stdint.h>

#include <vector>

#include "bench_support.h"
#include "jvm_services.h"
#include "registry.h"

namespace {

using vorlap_bench::Random;

std::vector<void*> records;
uintptr_t next_address[2] = {uintptr_t{1} << 40, (uintptr_t{1} << 40) + (uintptr_t{64} << 30)};

void* nextAddress(Random& random) {
    uintptr_t& bump = next_address[random.below(2)];
    void* a = reinterpret_cast<void*>(bump);
    bump += (16 + random.below(497) + 15) & ~uintptr_t{15};
    return a;
}

void growTo(size_t n) {
    Random random(records.size() + 3);
    while (records.size() < n) {
        records.push_back(nextAddress(random));
        vorlap::add(records.back());
    }
}
void setUp(const benchmark::State& state) { growTo(static_cast<size_t>(state.range(0))); }

void replace(benchmark::State& state) {
    Random random(11);
    for (auto _ : state) {
        const size_t i = random.below(records.size());
        vorlap::removeNode(records[i]);
        records[i] = nextAddress(random);
        vorlap::add(records[i]);
    }
    state.counters["bookkeeping_bytes_per_record"] =
        static_cast<double>(vorlap::inspectBookkeepingBytes()) / static_cast<double>(records.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
    vorlap_bench::switchOverToBareStandIn();
    for (long n : {1000L, 100000L, 1000000L, 10000000L})
        benchmark::RegisterBenchmark("registry/replace", replace)->Arg(n)->Setup(setUp);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
