// A preload shim for tests: LD_PRELOAD it into an unmodified program and
// the program's malloc, calloc, realloc, free, strdup, strndup and
// reallocarray run through libvorlap.so, with the stand-in libjvm.so (a
// dependency of this object) as the JVM allocator. The aligned functions
// and malloc_usable_size stay correct for blocks of both owners.
//
// Calls that the library, the stand-in or this shim make while serving a
// call go straight to libc (a per-thread depth), so nothing recurses; libc
// is reached through its __libc_* entry points, so the shim needs no dlsym
// for them while the process is still starting.
//
// Environment (read once, at load):
//   VORLAP_SHIM_SWITCH_AFTER=N  after N allocations a thread of the shim's
//                               own runs the switch-over with a fake JNIEnv
//                               (otherwise a host, such as the agent, does)
//   VORLAP_SHIM_REPORT=PATH     counts written there at exit
#include <jni.h>

#include <vorlap/dbgmalloc.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "fake_jni_env.h"
#include "stand_in_jvm.h"

extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* block, size_t size) noexcept;
void __libc_free(void* block) noexcept;
}

namespace {

constexpr int shim_category = 30;

// Nesting depth of shim calls on this thread. Initial-exec: reaching a
// dynamic TLS block could itself allocate.
__attribute__((tls_model("initial-exec"))) thread_local int depth = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool thread_counted = false;

struct Counts {
    std::atomic<unsigned long> allocations{0};
    std::atomic<unsigned long> allocations_after_switch{0};
    std::atomic<unsigned long> threads{0};
    std::atomic<unsigned long> libc_frees_before_switch{0};
    std::atomic<unsigned long> libc_frees_after_switch{0};
    std::atomic<unsigned long> jvm_frees{0};
    std::atomic<unsigned long> aligned_blocks{0};
    // Blocks that reached the wrong owner without a crash: an aligned block
    // the JVM allocator claims, or a resize that changed a block's owner.
    // (A misrouted free aborts in the stand-in or in libc.)
    std::atomic<unsigned long> misroutes{0};
};
Counts counts;

unsigned long switch_after = 0;  // 0: the host switches
const char* report_path = nullptr;
std::atomic<bool> switch_started{false};

struct Inside {
    Inside() {
        ++depth;
        if (!thread_counted) {
            thread_counted = true;
            counts.threads.fetch_add(1, std::memory_order_relaxed);
        }
    }
    ~Inside() { --depth; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};

// The stand-in holds a block (the registry's lock array, once set up, is
// never released): the switch-over is under way or done. Before that every
// block is libc's, and the stand-in is not asked.
bool jvmActive() { return testjvm_live_blocks() > 0; }

bool ownedByJvm(const void* block) { return block != nullptr && jvmActive() && testjvm_is_live(block); }

void* switchOver(void*) {
    {
        vorlap_test::FakeJniEnv env(vorlap_test::propertyValue("true"));
        setInitialisationCompleteForWrappers(env.env());
    }
    return nullptr;
}

// Counts one allocation; the N-th starts the switch-over thread.
void allocated() {
    const unsigned long n = counts.allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (jvmActive()) counts.allocations_after_switch.fetch_add(1, std::memory_order_relaxed);
    if (switch_after == 0 || n < switch_after || switch_started.exchange(true)) return;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, switchOver, nullptr) == 0) pthread_detach(thread);
}

void released(void* block) {
    if (block == nullptr) return;
    if (!jvmActive())
        counts.libc_frees_before_switch.fetch_add(1, std::memory_order_relaxed);
    else if (testjvm_is_live(block))
        counts.jvm_frees.fetch_add(1, std::memory_order_relaxed);
    else
        counts.libc_frees_after_switch.fetch_add(1, std::memory_order_relaxed);
}

void* resized(void* block, size_t size) {
    const bool was_jvm = ownedByJvm(block);
    void* result = dbgRealloc(block, size, VORLAP_CALLSITE, shim_category);
    if (result != nullptr && block != nullptr && ownedByJvm(result) != was_jvm)
        counts.misroutes.fetch_add(1, std::memory_order_relaxed);
    return result;
}

// The aligned functions are libc's own; an aligned block is libc's, and the
// library routes its free there.
template <typename Function>
Function libcFunction(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void* alignedChecked(void* block) {
    counts.aligned_blocks.fetch_add(1, std::memory_order_relaxed);
    if (ownedByJvm(block)) counts.misroutes.fetch_add(1, std::memory_order_relaxed);
    return block;
}

__attribute__((constructor)) void readSettings() {
    if (const char* after = getenv("VORLAP_SHIM_SWITCH_AFTER")) switch_after = strtoul(after, nullptr, 10);
    report_path = getenv("VORLAP_SHIM_REPORT");
    // The call log and per-tag totals would grow with every request of a
    // whole process; the live set that catches misroutes stays on.
    testjvm_set_recording(0);
}

__attribute__((destructor)) void writeReport() {
    if (report_path == nullptr) return;
    Inside inside;
    char text[1024];
    const int length = snprintf(
        text, sizeof text,
        "allocations=%lu\nallocations_after_switch=%lu\nthreads=%lu\nlibc_frees_before_switch=%lu\n"
        "libc_frees_after_switch=%lu\njvm_frees=%lu\naligned_blocks=%lu\nmisroutes=%lu\nswitched=%s\n",
        counts.allocations.load(), counts.allocations_after_switch.load(), counts.threads.load(),
        counts.libc_frees_before_switch.load(), counts.libc_frees_after_switch.load(), counts.jvm_frees.load(),
        counts.aligned_blocks.load(), counts.misroutes.load(), jvmActive() ? "yes" : "no");
    const int fd = open(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || length <= 0) return;
    const ssize_t written = write(fd, text, static_cast<size_t>(length));
    (void)written;
    close(fd);
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept {
    if (depth > 0) return __libc_malloc(size);
    Inside inside;
    void* block = dbgMalloc(size, VORLAP_CALLSITE, shim_category);
    allocated();
    return block;
}

void* calloc(size_t count, size_t size) noexcept {
    if (depth > 0) return __libc_calloc(count, size);
    Inside inside;
    void* block = dbgCalloc(count, size, VORLAP_CALLSITE, shim_category);
    allocated();
    return block;
}

void* realloc(void* block, size_t size) noexcept {
    if (depth > 0) return __libc_realloc(block, size);
    Inside inside;
    if (block == nullptr) allocated();
    return resized(block, size);
}

void* reallocarray(void* block, size_t count, size_t size) noexcept {
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, total);
}

void free(void* block) noexcept {
    if (depth > 0) return __libc_free(block);
    Inside inside;
    released(block);
    dbgFree(block);
}

char* strdup(const char* string) noexcept {
    if (depth > 0) {
        const size_t length = strlen(string) + 1;
        char* copy = static_cast<char*>(__libc_malloc(length));
        return copy != nullptr ? static_cast<char*>(memcpy(copy, string, length)) : nullptr;
    }
    Inside inside;
    char* copy = dbgStrdup(string, VORLAP_CALLSITE, shim_category);
    allocated();
    return copy;
}

char* strndup(const char* string, size_t n) noexcept {
    if (depth > 0) {
        const size_t length = strnlen(string, n);
        char* copy = static_cast<char*>(__libc_malloc(length + 1));
        if (copy == nullptr) return nullptr;
        memcpy(copy, string, length);
        copy[length] = '\0';
        return copy;
    }
    Inside inside;
    char* copy = dbgStrndup(string, n, VORLAP_CALLSITE, shim_category);
    allocated();
    return copy;
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    Inside inside;
    using Function = int (*)(void**, size_t, size_t);
    static const Function real = libcFunction<Function>("posix_memalign");
    const int rc = real(out, alignment, size);
    if (rc == 0) alignedChecked(*out);
    return rc;
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
    Inside inside;
    using Function = void* (*)(size_t, size_t);
    static const Function real = libcFunction<Function>("aligned_alloc");
    return alignedChecked(real(alignment, size));
}

void* memalign(size_t alignment, size_t size) noexcept {
    Inside inside;
    using Function = void* (*)(size_t, size_t);
    static const Function real = libcFunction<Function>("memalign");
    return alignedChecked(real(alignment, size));
}

void* valloc(size_t size) noexcept {
    Inside inside;
    using Function = void* (*)(size_t);
    static const Function real = libcFunction<Function>("valloc");
    return alignedChecked(real(size));
}

void* pvalloc(size_t size) noexcept {
    Inside inside;
    using Function = void* (*)(size_t);
    static const Function real = libcFunction<Function>("pvalloc");
    return alignedChecked(real(size));
}

size_t malloc_usable_size(void* block) noexcept {
    Inside inside;
    if (ownedByJvm(block)) return testjvm_usable_size(block);
    using Function = size_t (*)(void*);
    static const Function real = libcFunction<Function>("malloc_usable_size");
    return real(block);
}

}  // extern "C"
