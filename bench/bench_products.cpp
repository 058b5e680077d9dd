// Real JNI products from Debian, driven through their Java APIs on the
// stock JDK with the development allocator preloaded, as docs/agent.md
// runs them: each product plain (no agent), tracked with
// track-product=<its JNI library> at frames 1, and at frames 4. One
// benchmark per product runs the three in interleaved rounds, the order
// turned each round so that a noisy neighbour hits each alike; the
// counters are medians over the rounds:
//   <config>_work_ms   the program's own time for its work (after the
//                      JVM's start and the library's load; sqlite-jdbc's
//                      is the median of its later passes, once the JIT
//                      has compiled the driver)
//   <config>_wall_ms   the whole process
//   <config>_rss_MiB   the process's peak resident memory
//   <config>_end_rss_MiB          its resident memory when the work ends
//   frames1_ratio, frames4_ratio   median work over plain's median work
//   frames1_paired, frames4_paired median of each round's ratio
//   <config>_best_ms, frames1_best_ratio, frames4_best_ratio
//                      the fastest round's work, and its ratio: on a
//                      shared machine the least disturbed run of each
//   frames4_extra_rss_MiB          median of each round's frames 4 peak
//                      over its frames 1 peak: what four frames add
//   frames4_extra_end_rss_MiB      the same at the work's end
// VORLAP_BENCH_ROUNDS sets the rounds (7).
//   SqliteJdbc  xerial's sqlite-jdbc: in-memory databases of 50,000
//               rows filled and read row by row, sixteen passes (some 5
//               small requests a row)
//   OpenCv      OpenCV's Java bindings: image rounds; its JNI library
//               needs some 270 objects
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Product {
    const char* jni_library; // named by track-product=
    const char* library_path;
    const char* class_path;
    const char* program;
    const char* argument;
    const char* marker; // the program's figures line begins with it
};

struct Outcome {
    bool ok = false;
    double work_ms = 0, wall_ms = 0, rss_mib = 0, end_rss_mib = 0;
};

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// One run of the product's program; its standard output read for the
// figures line, its standard error dropped.
Outcome runProgram(const Product& product, int frames) {
    std::vector<std::string> words{VORLAP_JAVA};
    if (frames > 0)
        words.push_back(std::string("-agentpath:") + VORLAP_AGENT_PATH + "=track-product=" + product.jni_library +
                        ":60:" + std::to_string(frames));
    words.push_back("-Dcom.orvex.dbgmalloc=true");
    words.push_back(std::string("-Djava.library.path=") + product.library_path);
    words.insert(words.end(), {"-cp", product.class_path, product.program, product.argument});
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment{std::string("LD_PRELOAD=") + VORLAP_DEVELOPMENT_ALLOCATOR_PATH};
    for (char** variable = environ; *variable != nullptr; ++variable) environment.push_back(*variable);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    Outcome outcome;
    int out[2];
    if (pipe(out) != 0) return outcome;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const double began = now_ms();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    bool figures = false;
    while (lines != nullptr && fgets(line, sizeof line, lines) != nullptr) {
        const std::string text(line);
        if (text.rfind(product.marker, 0) != 0) continue;
        double count = 0, ms = 0, checksum = 0, resident_kib = 0;
        figures = sscanf(line + text.find(' '), "%lf %lf %lf %lf", &count, &ms, &checksum, &resident_kib) >= 4;
        outcome.work_ms = ms;
        outcome.end_rss_mib = resident_kib / 1024.0;
    }
    if (lines != nullptr) fclose(lines);
    int status = 0;
    rusage usage{};
    if (rc != 0 || wait4(pid, &status, 0, &usage) != pid) return outcome;
    outcome.wall_ms = now_ms() - began;
    outcome.rss_mib = usage.ru_maxrss / 1024.0;
    outcome.ok = figures && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return outcome;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int rounds() {
    const char* text = getenv("VORLAP_BENCH_ROUNDS");
    const int n = text != nullptr ? atoi(text) : 0;
    return n > 0 ? n : 7;
}

void Interleaved(benchmark::State& state, Product product) {
    if (product.class_path[0] == '\0') {
        state.SkipWithError("the product is not installed");
        return;
    }
    const int frames_of[] = {0, 1, 4};
    const char* const names[] = {"plain", "frames1", "frames4"};
    for (auto _ : state) {
        std::vector<double> work[3], wall[3], rss[3], end_rss[3], paired[3], extra_rss, extra_end_rss;
        for (int round = 0; round < rounds(); ++round) {
            Outcome got[3];
            for (int k = 0; k < 3; ++k) {
                const int config = (round + k) % 3;
                got[config] = runProgram(product, frames_of[config]);
                if (!got[config].ok) {
                    state.SkipWithError((std::string("the product's program failed, ") + names[config]).c_str());
                    return;
                }
            }
            for (int config = 0; config < 3; ++config) {
                work[config].push_back(got[config].work_ms);
                wall[config].push_back(got[config].wall_ms);
                rss[config].push_back(got[config].rss_mib);
                end_rss[config].push_back(got[config].end_rss_mib);
                paired[config].push_back(got[config].work_ms / got[0].work_ms);
            }
            extra_rss.push_back(got[2].rss_mib - got[1].rss_mib);
            extra_end_rss.push_back(got[2].end_rss_mib - got[1].end_rss_mib);
        }
        for (int config = 0; config < 3; ++config) {
            state.counters[std::string(names[config]) + "_work_ms"] = median(work[config]);
            state.counters[std::string(names[config]) + "_best_ms"] =
                *std::min_element(work[config].begin(), work[config].end());
            state.counters[std::string(names[config]) + "_wall_ms"] = median(wall[config]);
            state.counters[std::string(names[config]) + "_rss_MiB"] = median(rss[config]);
            state.counters[std::string(names[config]) + "_end_rss_MiB"] = median(end_rss[config]);
        }
        for (int config = 1; config < 3; ++config) {
            state.counters[std::string(names[config]) + "_ratio"] = median(work[config]) / median(work[0]);
            state.counters[std::string(names[config]) + "_paired"] = median(paired[config]);
            state.counters[std::string(names[config]) + "_best_ratio"] =
                state.counters[std::string(names[config]) + "_best_ms"] / state.counters["plain_best_ms"];
        }
        state.counters["frames4_extra_rss_MiB"] = median(extra_rss);
        state.counters["frames4_extra_end_rss_MiB"] = median(extra_end_rss);
    }
}

BENCHMARK_CAPTURE(Interleaved, SqliteJdbc,
                  Product{"libsqlitejdbc.so", VORLAP_SQLITE_JDBC_DIR, VORLAP_SQLITE_JDBC_CLASSES, "SqliteJdbcWork", "50000",
                          "VORLAP-SQLITE-JDBC "})
    ->Name("products/sqlite_jdbc")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Interleaved, OpenCv,
                  Product{VORLAP_OPENCV_LIBRARY, VORLAP_OPENCV_DIR, VORLAP_OPENCV_CLASSES, "OpenCvWork", "100",
                          "VORLAP-OPENCV "})
    ->Name("products/opencv")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
