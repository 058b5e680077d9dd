// The benchmark's configurations of the SQLite workload, chosen by
// VORLAP_BENCH_MODE:
//   plain  nothing: SQLite on libc (the unmapped or the mapped build)
//   on     the mapped build switches tracking on before SQLite starts, so
//          the bare stand-in serves the whole run
//   alone  SQLite's own allocator hook sends every block straight to the
//          bare stand-in, without the library: what the allocator costs by
//          itself
// With VORLAP_BENCH_COUNT set, the stand-in keeps its counts and the run
// prints the peak number of live blocks instead of running bare.
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vorlap/dbgmalloc.h>

#include "fake_jni_env.h"
#include "sqlite_workload.h"
#include "stand_in_jvm.h"

namespace {

const char* const alone_tag = "sqlite3.c:0";
constexpr int sqlite_category = 40;

bool modeIs(const char* mode) {
    const char* chosen = getenv("VORLAP_BENCH_MODE");
    return chosen != nullptr && strcmp(chosen, mode) == 0;
}

bool counting() { return getenv("VORLAP_BENCH_COUNT") != nullptr; }

void bareStandIn() {
    if (counting()) return;
    testjvm_set_checking(0);
    testjvm_set_recording(0);
}

// An 8-byte size header before each block, as SQLite's own libc allocator
// keeps one.
void* allocate(int size) {
    auto* block = static_cast<sqlite3_int64*>(JVM_RawAllocateInCategory(size + 8, alone_tag, sqlite_category));
    if (block == nullptr) return nullptr;
    block[0] = size;
    return block + 1;
}
void release(void* block) { JVM_RawFree(static_cast<sqlite3_int64*>(block) - 1); }
void* resize(void* block, int size) {
    auto* moved = static_cast<sqlite3_int64*>(
        JVM_RawReallocInCategory(static_cast<sqlite3_int64*>(block) - 1, size + 8, alone_tag, sqlite_category));
    if (moved == nullptr) return nullptr;
    moved[0] = size;
    return moved + 1;
}
int sizeOf(void* block) { return block != nullptr ? static_cast<int>(static_cast<sqlite3_int64*>(block)[-1]) : 0; }
int roundUp(int size) { return (size + 7) & ~7; }
int initialise(void*) { return SQLITE_OK; }
void shutDown(void*) {}

void switchOver() {
    bareStandIn();
    static vorlap_test::FakeJniEnv env(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(env.env());
}

}  // namespace

extern "C" void workload_starting(void) {
    if (modeIs("on")) switchOver();
    if (!modeIs("alone")) return;
    bareStandIn();
    static const sqlite3_mem_methods methods = {allocate, release, resize,  sizeOf,
                                                roundUp,  initialise, shutDown, nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
        fprintf(stderr, "sqlite3_config(SQLITE_CONFIG_MALLOC) failed\n");
        exit(3);
    }
}

extern "C" void workload_halfway(void) {}

extern "C" void workload_finished(void) {
    if (!counting()) return;
    testjvm_totals totals = {};
    testjvm_category_totals(sqlite_category, &totals);
    fprintf(stderr, "VORLAP-BENCH: peak_live_blocks=%zu total_blocks=%zu peak_bytes=%zu\n", totals.peak_blocks,
            totals.total_blocks, totals.peak_bytes);
}
