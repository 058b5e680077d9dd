// What a dump costs the thread that asks for it (the JVM's, for jcmd or
// the interval): the development allocator's text report and its JSON
// counters, with 10^3 and 10^4 callsites live, written to /dev/null. A
// dump holds no lock that a request takes, so requests go on meanwhile;
// this is the time the asking thread spends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "development_allocator.h"

namespace {

// Callsite tags as the agent makes them: one string per place, kept.
std::vector<std::string>& tags() {
    static std::vector<std::string> kept;
    return kept;
}

void populate(size_t callsites) {
    static size_t made = 0;
    std::vector<std::string>& t = tags();
    t.reserve(10000);
    for (; made < callsites; ++made) {
        char tag[64];
        std::snprintf(tag, sizeof tag, "libbench_product.so+0x%zx<+0x%zx", 0x1000 + made * 16, 0x9000 + made * 8);
        t.emplace_back(tag);
        for (int block = 0; block < 3; ++block)
            benchmark::DoNotOptimize(JVM_RawAllocateInCategory(64 + made % 512, t.back().c_str(), 60 + (int)(made % 8)));
    }
}

void textReport(benchmark::State& state) {
    populate(static_cast<size_t>(state.range(0)));
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) benchmark::DoNotOptimize(vorlap_allocator_report(fd, 20));
    close(fd);
}

void jsonCounters(benchmark::State& state) {
    populate(static_cast<size_t>(state.range(0)));
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) benchmark::DoNotOptimize(vorlap_allocator_dump(fd, nullptr, nullptr));
    close(fd);
}

}  // namespace

// In rising order of callsites: the live set only grows.
BENCHMARK(textReport)->Name("dumps/text_report")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(jsonCounters)->Name("dumps/json_counters")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(textReport)->Name("dumps/text_report")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(jsonCounters)->Name("dumps/json_counters")->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
