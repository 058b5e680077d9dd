// A benchmark's JVM program, run once: its output read line by line, each
// line offered to the benchmark, which takes the lines that hold figures.
#ifndef VORLAP_BENCH_JVM_PROGRAM_H
#define VORLAP_BENCH_JVM_PROGRAM_H

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace vorlap_bench {

// Runs command (a shell line); take(line) answers whether the line held
// figures. The number of lines taken, or -1 when the program could not
// start or did not end with status 0.
template <typename Take>
int runJvmProgram(const std::string& command, Take take) {
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return -1;
    char line[256];
    int taken = 0;
    while (fgets(line, sizeof line, out) != nullptr)
        if (take(line)) ++taken;
    const int status = pclose(out);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? taken : -1;
}

}  // namespace vorlap_bench

#endif
