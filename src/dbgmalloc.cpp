// The exported heap functions, routed by the switch, and the one-time
// switch-over that turns tracking on.
#include <jni.h>

#include "vorlap/dbgmalloc.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "jvm_services.h"
#include "registry.h"

using namespace vorlap;

namespace {

// 0: libc serves everything. 1: tracked blocks come from the JVM. Set once,
// never cleared. The release store at the end of switch-over publishes the
// bound JVM functions and the registry's set-up; every entry point reads it
// once with acquire and routes the whole call by that value.
std::atomic<int> SystemInitialisationComplete{0};

// Hinted off: the production path is the one every user pays for, so it is
// the straight-line one.
inline bool tracking() {
    return __builtin_expect(SystemInitialisationComplete.load(std::memory_order_acquire) != 0, 0);
}

// A JVM block that could not be recorded must not reach the caller (its
// free would go to libc) nor leak. errno stays as the refused node request
// left it.
__attribute__((noinline)) void* releaseUnrecorded(void* block) {
    const int saved = errno;
    JVM_RawFree_fp(block);
    errno = saved;
    return nullptr;
}

// A block from the JVM's allocating functions, recorded, or null.
void* keepRecorded(void* block) {
    if (add(block)) return block;  // add(null) succeeds: a refusal passes through as null
    return releaseUnrecorded(block);
}

void* allocateTracked(size_t size, const char* tag, int category) {
    return keepRecorded(JVM_RawAllocate_Category_fp(size, tag, category));
}

// Out of line, so that the fast paths of dbgFree save no registers. The
// removal itself decides the owner; the record is gone before the block is
// released.
__attribute__((noinline, flatten)) void freeRecorded(void* block, int bucket) {
    if (removeFromBucket(bucket, block)) return JVM_RawFree_fp(block);
    free(block);
}

__attribute__((noinline, flatten)) void freeUnknown(void* block, int bucket) {
    // Whichever allocator owns the block reads its header next to it: that
    // line comes in while the registry answers (a hint: it cannot fault).
    __builtin_prefetch(static_cast<char*>(block) - 16);
    if (!mayBeRecorded(bucket, block)) return free(block);
    freeRecorded(block, bucket);
}

// A block the registry cannot hold is libc's. An empty bucket says so for a
// hash and one load, with nothing to save first, and the bucket's filter
// for one more from the same line; otherwise the bucket's chain or index
// says so without the lock, however many blocks are recorded, and only a
// block that may be recorded takes it. A block at its
// chain's head goes straight to the removal. (Null lands in bucket 0 and is
// never recorded, so it reaches free() either way.)
inline void freeTracked(void* block) {
    const int bucket = getHash(block);
    switch (peek(bucket, block)) {
    case 0:
        return free(block);
    case 1:
        return freeRecorded(block, bucket);
    default:
        return freeUnknown(block, bucket);
    }
}

bool trackingRequested(JNIEnv* env) {
    jboolean answer = JNI_FALSE;
    jclass boolean_class = env->FindClass("java/lang/Boolean");
    if (boolean_class != nullptr) {
        jmethodID get_boolean =
            env->GetStaticMethodID(boolean_class, "getBoolean", "(Ljava/lang/String;)Z");
        if (get_boolean != nullptr) {
            jstring name = env->NewStringUTF("com.orvex.dbgmalloc");
            if (name != nullptr) {
                answer = env->CallStaticBooleanMethod(boolean_class, get_boolean, name);
                env->DeleteLocalRef(name);
            }
        }
    }
    jthrowable pending = env->ExceptionOccurred();
    if (pending != nullptr) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        env->DeleteLocalRef(pending);
        answer = JNI_FALSE;
    }
    // A host thread attached without a native frame keeps local references
    // until it detaches.
    if (boolean_class != nullptr) env->DeleteLocalRef(boolean_class);
    return answer == JNI_TRUE;
}

// The least power of two not below twice the processor count, within 64 and
// 1024. Computed in 64 bits: the JVM reports a signed int.
int chooseLockCount() {
    if (JVM_ActiveProcessorCount_fp == nullptr) return 64;
    const long long t = 2LL * JVM_ActiveProcessorCount_fp();
    if (t <= 64) return 64;
    if (t <= 128) return 128;
    int count = 128;
    while (count < t && count < 1024) count *= 2;
    return count;
}

}  // namespace

extern "C" {

__attribute__((flatten)) void* dbgMalloc(size_t size, const char* tag, int category) noexcept {
    if (!tracking()) return malloc(size);
    return allocateTracked(size, tag, category);
}

void* dbgCalloc(size_t count, size_t size, const char* tag, int category) noexcept {
    if (!tracking()) return calloc(count, size);
    return keepRecorded(JVM_RawCalloc_Category_fp(count, size, tag, category));
}

void* dbgRealloc(void* block, size_t size, const char* tag, int category) noexcept {
    if (!tracking()) return realloc(block, size);
    // The record leaves its chain before the JVM may release the old block:
    // libc could hand that address to another thread at once, whose free
    // must then not find it recorded.
    Node* record = takeRecord(block);
    if (record == nullptr) return realloc(block, size);
    void* result = JVM_RawRealloc_Category_fp(block, size, tag, category);
    if (result == nullptr || result == block)
        restoreRecord(record);  // refused: the old block is still the JVM's
    else
        moveRecord(record, result);
    return result;
}

void dbgFree(void* block) noexcept {
    // The production path is the load, the test and a tail call to free.
    if (!tracking()) return free(block);
    freeTracked(block);
}

char* dbgStrdup(const char* string, const char* tag, int category) noexcept {
    if (string == nullptr) return nullptr;
    if (!tracking()) return strdup(string);
    const size_t length = strlen(string);
    char* copy = static_cast<char*>(allocateTracked(length + 1, tag, category));
    if (copy != nullptr) memcpy(copy, string, length + 1);
    return copy;
}

char* dbgStrndup(const char* string, size_t n, const char* tag, int category) noexcept {
    if (string == nullptr) return nullptr;
    if (!tracking()) return strndup(string, n);
    // n + 1 bytes, as requested; only for n = SIZE_MAX, where that wraps to
    // zero, the block is sized by the text instead.
    const size_t length = strnlen(string, n);
    const size_t request = n + 1 != 0 ? n + 1 : length + 1;
    char* copy = static_cast<char*>(allocateTracked(request, tag, category));
    if (copy == nullptr) return nullptr;
    memcpy(copy, string, length);
    copy[length] = '\0';
    return copy;
}

void* dbgRawMalloc(size_t size, const char* tag, int category) noexcept {
    if (!tracking()) return malloc(size);
    return JVM_RawAllocate_Category_fp(size, tag, category);
}

void dbgRawFree(void* block) noexcept {
    if (!tracking()) return free(block);
    JVM_RawFree_fp(block);
}

void* malloc_OS(size_t size) noexcept { return malloc(size); }

void setInitialisationCompleteForWrappers(JNIEnv* env) noexcept {
    if (tracking()) return;
    if (env == nullptr) return;  // no JVM to ask: tracking cannot be requested
    if (!trackingRequested(env)) return;

    loadSymbols();
    // The switch is still off; without the allocator functions it stays so.
    if (JVM_RawAllocate_Category_fp == nullptr || JVM_RawRealloc_Category_fp == nullptr ||
        JVM_RawCalloc_Category_fp == nullptr || JVM_RawFree_fp == nullptr)
        return;

    // Without its locks and free lists the registry cannot run: stay with
    // libc, and let a later call try again.
    if (!setUpRegistry(chooseLockCount())) return;

    // Publishes everything above to every thread that reads the switch on.
    SystemInitialisationComplete.store(1, std::memory_order_release);
}

}  // extern "C"
