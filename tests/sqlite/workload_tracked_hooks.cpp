// The mapped build's turning points: the switch-over half-way, with the
// fake JNIEnv and the stand-in allocator, and a report on standard error
// once SQLite has shut down. Built without the mapping. Every free of the
// mapped code passes through here (the link wraps vorlap_track_free), so
// the report can tell how many libc blocks from before the switch-over
// were freed after it.
#include <stdio.h>

#include <atomic>
#include <string>

#include <vorlap/track.h>

#include "bookkeeping_tags.h"
#include "fake_jni_env.h"
#include "sqlite_workload.h"
#include "stand_in_jvm.h"
#include "../test_support.h"

extern "C" void __real_vorlap_track_free(void* block);

namespace {
std::atomic<bool> switched{false};
std::atomic<long> libc_frees_after_switch{0};
std::atomic<long> jvm_frees{0};

// A tag naming a real line of the file.
bool namesLineOf(const std::string& tag, const char* file) {
    long line = 0;
    return vorlap_test::tagNamesFile(tag, file, &line) && line > 0;
}

struct Tags {
    long tracked = 0;
    long foreign = 0;
};
}  // namespace

extern "C" void __wrap_vorlap_track_free(void* block) {
    if (block != nullptr && switched.load(std::memory_order_acquire)) {
        if (testjvm_is_live(block)) {
            jvm_frees.fetch_add(1, std::memory_order_relaxed);
        } else {
            libc_frees_after_switch.fetch_add(1, std::memory_order_relaxed);
        }
    }
    __real_vorlap_track_free(block);
}

extern "C" void workload_starting(void) {}

extern "C" void workload_halfway(void) {
    static vorlap_test::FakeJniEnv env(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(env.env());
    switched.store(true, std::memory_order_release);
}

extern "C" void workload_finished(void) {
    testjvm_totals sqlite = {};
    testjvm_category_totals(VORLAP_SQLITE_CATEGORY, &sqlite);
    Tags tags;
    testjvm_visit_callsites(
        [](const char* tag, const testjvm_totals*, void* context) {
            Tags& seen = *static_cast<Tags*>(context);
            if (vorlap::isBookkeepingTag(tag)) return;
            ++seen.tracked;
            if (!namesLineOf(tag, "sqlite3.c") && !namesLineOf(tag, "sqlite_workload.c")) {
                ++seen.foreign;
                fprintf(stderr, "VORLAP-SQLITE: foreign tag %s\n", tag);
            }
        },
        &tags);
    fprintf(stderr,
            "VORLAP-SQLITE: switched=%d\nVORLAP-SQLITE: jvm_blocks=%zu\nVORLAP-SQLITE: peak_live_blocks=%zu\n"
            "VORLAP-SQLITE: live_after_shutdown=%zu\nVORLAP-SQLITE: jvm_frees=%ld\n"
            "VORLAP-SQLITE: libc_frees_after_switch=%ld\nVORLAP-SQLITE: callsites=%ld\n"
            "VORLAP-SQLITE: foreign_callsites=%ld\n",
            switched.load() ? 1 : 0, sqlite.total_blocks, sqlite.peak_blocks, sqlite.live_blocks, jvm_frees.load(),
            libc_frees_after_switch.load(), tags.tracked, tags.foreign);
}
