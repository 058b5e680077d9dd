// vorlap-report on a series of dumps: 100 dumps of 10^4 callsites each
// (JSON, in memory), each read and rendered as the text report and as a
// pprof profile, and all 100 as one page, every callsite's frames named
// from a real library of the build (libvorlap.so, its own symbols). The
// figure is the time for all 100.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dump_model.h"
#include "pprof_writer.h"
#include "profile_views.h"
#include "report_page.h"

namespace {

constexpr int dumps = 100, callsites = 10000;

// One dump: callsites in libvorlap.so, their figures moving by sequence.
std::string dumpOf(int sequence) {
    std::string out = "{\"format\":\"vorlap-dump\",\"version\":1,\"pid\":1,\"sequence\":" + std::to_string(sequence) +
                      ",\"time\":\"2026-12-25T20:00:00Z\",\"objects\":[{\"file\":\"libvorlap.so\",\"path\":\"" +
                      VORLAP_LIBRARY_PATH + "\"}],\"categories\":[{\"category\":60,\"library\":\"libvorlap.so\"}]," +
                      "\"callsites\":[";
    for (int c = 0; c < callsites; ++c) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "%s{\"tag\":\"libvorlap.so+0x%x<+0x%x\",\"live_blocks\":%d,\"live_bytes\":%d,\"requests\":%d,"
                      "\"requested_bytes\":%d}",
                      c == 0 ? "" : ",", 0x2000 + (c * 52) % 0x8000, 0x3000 + (c * 76) % 0x8000, c % 7 + sequence % 3,
                      (c % 4096) * 16 + sequence, c % 11 + 1, (c % 4096) * 32);
        out += line;
    }
    return out + "]}";
}

const std::vector<std::string>& series() {
    static std::vector<std::string> made;
    if (made.empty())
        for (int i = 0; i < dumps; ++i) made.push_back(dumpOf(i + 1));
    return made;
}

enum class Output { text, pprof, page };

void render(benchmark::State& state, Output output) {
    const std::vector<std::string>& texts = series();
    for (auto _ : state) {
        vorlap_tool::Symbolizer symbolizer({}, {});
        const vorlap_tool::WrapperRule rule;
        const vorlap_tool::Naming naming{&symbolizer, &rule, nullptr};
        size_t bytes = 0;
        std::vector<vorlap_tool::Dump> read;
        for (const std::string& text : texts) {
            vorlap_tool::Dump dump;
            std::string error;
            if (!vorlap_tool::readDump(text, &dump, &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            if (output == Output::text) bytes += vorlap_tool::textReport(dump, naming, 20).size();
            if (output == Output::pprof) bytes += vorlap_tool::pprofProfile(dump, naming, &error).size();
            if (output == Output::page) read.push_back(std::move(dump));
        }
        if (output == Output::page) bytes += vorlap_tool::reportPage(read, naming).size();
        benchmark::DoNotOptimize(bytes);
    }
}

}  // namespace

BENCHMARK_CAPTURE(render, text, Output::text)->Name("report_tool/text_100_dumps_of_10000")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK_CAPTURE(render, pprof, Output::pprof)->Name("report_tool/pprof_100_dumps_of_10000")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK_CAPTURE(render, page, Output::page)->Name("report_tool/html_100_dumps_of_10000")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

BENCHMARK_MAIN();
