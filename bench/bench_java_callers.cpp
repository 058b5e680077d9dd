// A Java-caller tag's cost, in a real JVM: bench/java_callers' program
// times allocate-release pairs from Java code through a native method that
// tail-calls malloc (its tag names the Java method, asked of the JVM) and
// through one that calls it (its tag is its own place), with the stand-in
// preloaded as a bare libc pass-through:
//   NoAgent  the JVM and the JNI library, nothing else
//   Tracked  the agent tracking the JNI library
// The figures become counters tail_ns and own_ns (ns per pair).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>

#include "jvm_program.h"

namespace {

void Pairs(benchmark::State& state, bool tracked) {
    std::string command = std::string("LD_PRELOAD=") + VORLAP_STAND_IN_PATH + " TESTJVM_BARE=1 " + VORLAP_JAVA;
    if (tracked) command += std::string(" -agentpath:") + VORLAP_AGENT_PATH + "=track=libvorlap_bench_java_callers.so:58";
    command += std::string(" -Dcom.orvex.dbgmalloc=") + (tracked ? "true" : "false");
    command += std::string(" -Djava.library.path=") + VORLAP_JAVA_CALLERS_LIBRARY_DIR + " -cp " +
               VORLAP_JAVA_CALLERS_CLASSES + " JavaCallers 2>/dev/null";
    for (auto _ : state) {
        const int figures = vorlap_bench::runJvmProgram(command, [&state](const char* line) {
            double tail = 0, own = 0;
            if (sscanf(line, "VORLAP-JAVA-CALLER %lf %lf", &tail, &own) != 2) return false;
            state.counters["tail_ns"] = tail;
            state.counters["own_ns"] = own;
            return true;
        });
        if (figures < 1) {
            state.SkipWithError("the JVM printed no figures");
            break;
        }
    }
}

}  // namespace

BENCHMARK_CAPTURE(Pairs, NoAgent, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pairs, Tracked, true)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
