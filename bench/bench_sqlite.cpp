// The cost on a real workload: the SQLite workload of the tests, wall clock
// of the whole process, in four configurations whose repetitions the
// runner interleaves at random (see sqlite_bench_hooks.cpp):
//   Unmapped         SQLite as its own build makes it
//   MappedOff        the heap mapping, tracking never switched on
//   MappedOn         the heap mapping, tracking on half-way, the bare stand-in serving
//   StandInAlone     unmapped SQLite whose allocator hook calls the bare stand-in directly
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

const char* const rounds = "100";

// One run of the workload; false when it did not exit 0.
bool runOnce(const char* program, const char* mode) {
    const std::string database = std::string(P_tmpdir) + "/vorlap-bench-sqlite-" + std::to_string(getpid()) + ".db";
    std::vector<std::string> environment{std::string("VORLAP_BENCH_MODE=") + mode};
    for (char** variable = environ; *variable != nullptr; ++variable) environment.push_back(*variable);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = program, db = database, one = "1", count = rounds;
    char* argv[] = {path.data(), db.data(), one.data(), count.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    const bool ok = rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    unlink(database.c_str());
    unlink((database + "-journal").c_str());
    return ok;
}

void Workload(benchmark::State& state, const char* program, const char* mode) {
    for (auto _ : state) {
        if (!runOnce(program, mode)) {
            state.SkipWithError("the workload failed");
            break;
        }
    }
}

BENCHMARK_CAPTURE(Workload, Unmapped, VORLAP_SQLITE_UNMAPPED, "plain")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Workload, MappedOff, VORLAP_SQLITE_MAPPED, "plain")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Workload, MappedOn, VORLAP_SQLITE_MAPPED, "on")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Workload, StandInAlone, VORLAP_SQLITE_UNMAPPED, "alone")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
