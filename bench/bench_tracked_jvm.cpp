// Import redirection on a JVM workload: the tests' TrackedLibraries program
// (a plain C++ JNI library calling Debian's zlib and SQLite, on six
// threads), wall clock of the whole JVM process, in three configurations
// whose repetitions the runner interleaves at random, the stand-in
// preloaded as a bare libc pass-through in each:
//   NoAgent     the JVM with the stand-in, nothing else
//   Untracked   the agent with its track= options, tracking off
//   Tracked     the same with tracking on: the three libraries tracked,
//               every other object's releases routed
//   TrackedFourFrames
//               the same with every named library's tags four frames deep
//   TrackedOnDevelopmentAllocator
//               the same over the installed development allocator
//               instead of the bare stand-in
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

bool runOnce(const std::vector<std::string>& words, const char* allocator) {
    std::vector<std::string> environment{std::string("LD_PRELOAD=") + allocator, "TESTJVM_BARE=1"};
    for (char** variable = environ; *variable != nullptr; ++variable) environment.push_back(*variable);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (std::string& word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> command(const char* agent_options, bool tracking) {
    std::vector<std::string> words{VORLAP_JAVA};
    if (agent_options != nullptr) words.push_back(std::string("-agentpath:") + VORLAP_AGENT_PATH + "=" + agent_options);
    words.push_back(std::string("-Dcom.orvex.dbgmalloc=") + (tracking ? "true" : "false"));
    words.push_back(std::string("-Djava.library.path=") + VORLAP_TRACKED_LIBRARY_DIR);
    words.insert(words.end(), {"-cp", VORLAP_TRACKED_CLASSES, "TrackedLibraries"});
    return words;
}

const char* const tracked = "track=libvorlap_tracked_jni.so:55,track=libz.so.1:56,track=libsqlite3.so.0:57";
const char* const tracked_four_frames =
    "track=libvorlap_tracked_jni.so:55:4,track=libz.so.1:56:4,track=libsqlite3.so.0:57:4";

void Workload(benchmark::State& state, const char* agent_options, bool tracking, const char* allocator) {
    const std::vector<std::string> words = command(agent_options, tracking);
    for (auto _ : state) {
        if (!runOnce(words, allocator)) {
            state.SkipWithError("the JVM workload failed");
            break;
        }
    }
}

BENCHMARK_CAPTURE(Workload, NoAgent, nullptr, true, VORLAP_STAND_IN_PATH)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Workload, Untracked, tracked, false, VORLAP_STAND_IN_PATH)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Workload, Tracked, tracked, true, VORLAP_STAND_IN_PATH)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Workload, TrackedFourFrames, tracked_four_frames, true, VORLAP_STAND_IN_PATH)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Workload, TrackedOnDevelopmentAllocator, tracked, true, VORLAP_DEVELOPMENT_ALLOCATOR_PATH)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
