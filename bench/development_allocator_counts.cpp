// The development allocator's pair and glibc's, N times inside
// measured_loop(), for
//   valgrind --tool=callgrind --toggle-collect=measured_loop development_allocator_counts PATH N
// (instruction counts repeat where the wall time of a shared machine does
// not). One idle thread stays alive, as in a JVM.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "development_allocator.h"
#include "idle_companion.h"

namespace {

constexpr size_t size = 64;
const char tag[] = "bench/development_allocator_counts.cpp:18";

void glibcPair() {
    void* p = malloc(size);
    __asm__ volatile("" : : "r"(p) : "memory");
    free(p);
}
void developmentPair() {
    void* p = JVM_RawAllocateInCategory(size, tag, 60);
    __asm__ volatile("" : : "r"(p) : "memory");
    JVM_RawFree(p);
}

}  // namespace

extern "C" __attribute__((noinline)) void measured_loop(void (*run)(), long iterations) {
    for (long i = 0; i < iterations; ++i) run();
}

int main(int argc, char** argv) {
    void (*run)() = argc == 3 && strcmp(argv[1], "glibc_pair") == 0         ? glibcPair
                    : argc == 3 && strcmp(argv[1], "development_pair") == 0 ? developmentPair
                                                                             : nullptr;
    if (run == nullptr) {
        fprintf(stderr, "usage: %s glibc_pair|development_pair ITERATIONS\n", argv[0]);
        return 2;
    }
    const vorlap_bench::IdleCompanion companion;
    for (int i = 0; i < 1000; ++i) run();
    measured_loop(run, atol(argv[2]));
    return 0;
}
