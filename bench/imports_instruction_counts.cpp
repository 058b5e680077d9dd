// Runs one import-redirection path N times inside measured_loop(), for
//   valgrind --tool=callgrind --toggle-collect=measured_loop imports_instruction_counts PATH N
// Paths: tracked_pair (a tracked library's malloc/free, frames 1),
// nested_frames_1 to nested_frames_4 (the same pair three calls deep,
// tracked at 1 to 4 frames), libstdcxx_untracked and libstdcxx_tracked (a
// string whose buffer libstdc++'s own code allocates, for an untracked and
// a tracked library). With VORLAP_BENCH_WITHOUT_REDIRECTION set nothing is
// redirected, for the plain call's count.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench_support.h"
#include "vorlap_imports.h"

namespace {

using Pair = void (*)(size_t);
constexpr size_t size = 64;

Pair pairOf(const char* name, const char* function) {
    return vorlap_bench::functionOf<Pair>(VORLAP_BENCH_LIBRARY_DIR, name, function);
}

}  // namespace

extern "C" __attribute__((noinline)) void measured_loop(Pair pair, long n) {
    for (long i = 0; i < n; ++i) pair(size);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PATH N\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    vorlap_bench::switchOverToBareStandIn();
    const char* library = nullptr;
    const char* function = "imports_library_pair";
    int frames = 1;
    if (path == "tracked_aligned_pair") {
        library = "libvorlap_bench_tracked.so";
        function = "imports_library_aligned_pair";
    } else if (path == "tracked_pair") {
        library = "libvorlap_bench_tracked.so";
    } else if (path.rfind("nested_frames_", 0) == 0) {
        frames = atoi(path.c_str() + strlen("nested_frames_"));
        library = frames == 1 ? "libvorlap_bench_frames1.so"
                  : frames == 2 ? "libvorlap_bench_frames2.so"
                  : frames == 3 ? "libvorlap_bench_frames3.so"
                                : "libvorlap_bench_frames4.so";
        function = "imports_library_nested_pair";
    } else if (path == "libstdcxx_untracked" || path == "libstdcxx_tracked") {
        library = path == "libstdcxx_tracked" ? "libvorlap_bench_cxx_tracked.so" : "libvorlap_bench_cxx_routed.so";
        function = "imports_cxx_string";
    } else {
        fprintf(stderr, "unknown path %s\n", path.c_str());
        return 2;
    }
    /* Some library is always tracked, as in any process that redirects. */
    vorlap_imports_track("libvorlap_bench_tracked.so", vorlap_bench::category);
    if (path == "libstdcxx_tracked") vorlap_imports_track(library, vorlap_bench::category);
    if (path.rfind("nested_frames_", 0) == 0) vorlap_imports_track_frames(library, vorlap_bench::category, frames);
    if (getenv("VORLAP_BENCH_WITHOUT_REDIRECTION") == nullptr) vorlap_imports_start(nullptr);
    const Pair pair = pairOf(library, function);
    for (int i = 0; i < 1000; ++i) pair(size);  // binds every symbol and fills the caches
    measured_loop(pair, atol(argv[2]));
    return 0;
}
