// The registry at scale in a real JVM: bench/registry_jvm's RegistryScale
// program, run once per configuration with the stand-in preloaded as a bare
// libc pass-through:
//   NoAgent  the JVM and its two JNI libraries, nothing else
//   Tracked  the agent tracking libvorlap_scale_tracked.so, every other
//            object's frees routed
// Each live count's figures become counters: pair_ns/<live> (the untracked
// library's libc pair, its free routed) and replace_ns/<live> (the tracked
// library frees a random live block and allocates its replacement).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>

#include "jvm_program.h"

namespace {

const char* const counts = "0 1000 100000 1000000 10000000";

void Scale(benchmark::State& state, bool tracked) {
    std::string command = std::string("LD_PRELOAD=") + VORLAP_STAND_IN_PATH + " TESTJVM_BARE=1 " + VORLAP_JAVA;
    if (tracked)
        command += std::string(" -agentpath:") + VORLAP_AGENT_PATH + "=track=libvorlap_scale_tracked.so:58";
    command += std::string(" -Dcom.orvex.dbgmalloc=") + (tracked ? "true" : "false");
    command += std::string(" -Djava.library.path=") + VORLAP_SCALE_LIBRARY_DIR + " -cp " + VORLAP_SCALE_CLASSES +
               " RegistryScale " + counts + " 2>/dev/null";
    for (auto _ : state) {
        const int lines = vorlap_bench::runJvmProgram(command, [&state](const char* line) {
            long live = 0;
            double pair = 0, replaced = 0;
            if (sscanf(line, "VORLAP-SCALE %ld %lf %lf", &live, &pair, &replaced) != 3) return false;
            state.counters["pair_ns/" + std::to_string(live)] = pair;
            if (live > 0) state.counters["replace_ns/" + std::to_string(live)] = replaced;
            return true;
        });
        if (lines != 5) {
            state.SkipWithError("the JVM program failed");
            break;
        }
    }
}

BENCHMARK_CAPTURE(Scale, NoAgent, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Scale, Tracked, true)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
