/* The native side of VorlapHost: allocates through libvorlap before and
 * after the switch-over and checks that every block goes back to the
 * allocator that owns it. A block is the JVM allocator's when the stand-in
 * JVM (preloaded in some runs) knows it as live; otherwise it must be
 * libc's, which malloc_usable_size confirms. */
#include <jni.h>

#include <vorlap/dbgmalloc.h>

#include <dlfcn.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The freed blocks are looked up afterwards to show the allocator let go. */
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

enum { CATEGORY = 11, MAX_BLOCKS = 16 };

struct block {
    void* address;
    size_t size;
};

static struct block before[MAX_BLOCKS];
static int before_count;

typedef int (*is_live_fn)(const void*);

static is_live_fn standInIsLive(void) {
    /* Present only when the stand-in JVM allocator is in the process. */
    return (is_live_fn)(uintptr_t)dlsym(RTLD_DEFAULT, "testjvm_is_live");
}

static void keep(void* address, size_t size) {
    before[before_count].address = address;
    before[before_count].size = size;
    ++before_count;
}

static int ownedByLibc(const struct block* b) {
    return b->address != NULL && malloc_usable_size(b->address) >= b->size;
}

JNIEXPORT jstring JNICALL Java_VorlapHost_allocateBefore(JNIEnv* env, jclass cls) {
    (void)cls;
    char* grown;
    void* raw;
    int i;
    keep(VORLAP_MALLOC(100, CATEGORY), 100);
    keep(VORLAP_CALLOC(10, 10, CATEGORY), 100);
    grown = VORLAP_MALLOC(16, CATEGORY);
    keep(VORLAP_REALLOC(grown, 4000, CATEGORY), 4000);
    keep(VORLAP_STRDUP("before the switch-over", CATEGORY), 23);
    keep(VORLAP_STRNDUP("before the switch-over", 6, CATEGORY), 7);
    keep(malloc_OS(64), 64);
    /* The raw pair stays on one side of the switch-over. */
    raw = VORLAP_RAW_MALLOC(32, CATEGORY);
    if (raw == NULL) return (*env)->NewStringUTF(env, "raw block refused");
    VORLAP_RAW_FREE(raw);
    for (i = 0; i < before_count; ++i) {
        if (!ownedByLibc(&before[i])) return (*env)->NewStringUTF(env, "a block is not libc's");
    }
    return (*env)->NewStringUTF(env, "ok");
}

JNIEXPORT void JNICALL Java_VorlapHost_switchOver(JNIEnv* env, jclass cls) {
    (void)cls;
    setInitialisationCompleteForWrappers(env);
}

JNIEXPORT jstring JNICALL Java_VorlapHost_allocateAfterAndRelease(JNIEnv* env, jclass cls) {
    (void)cls;
    const is_live_fn is_live = standInIsLive();
    const int jvm_allocator = dlsym(RTLD_DEFAULT, "JVM_RawAllocateInCategory") != NULL;
    struct block after[6];
    void* raw;
    int libc_blocks = 0, jvm_blocks = 0, errors = 0, i;
    char report[256];

    after[0].address = VORLAP_MALLOC(200, CATEGORY), after[0].size = 200;
    after[1].address = VORLAP_CALLOC(4, 50, CATEGORY), after[1].size = 200;
    after[2].address = VORLAP_STRDUP("after the switch-over", CATEGORY), after[2].size = 22;
    after[3].address = VORLAP_STRNDUP("after the switch-over", 5, CATEGORY), after[3].size = 6;
    after[4].address = VORLAP_REALLOC(VORLAP_MALLOC(8, CATEGORY), 3000, CATEGORY), after[4].size = 3000;
    after[5].address = malloc_OS(50), after[5].size = 50;

    for (i = 0; i < 6; ++i) {
        if (after[i].address == NULL) {
            ++errors;
        } else if (is_live != NULL && is_live(after[i].address)) {
            ++jvm_blocks;
        } else if (ownedByLibc(&after[i])) {
            ++libc_blocks;
        } else {
            ++errors;
        }
    }
    /* malloc_OS stays with libc whatever the switch says. */
    if (is_live != NULL && is_live(after[5].address)) ++errors;

    /* Blocks from before the switch-over are still libc's, resized or not. */
    before[0].address = VORLAP_REALLOC(before[0].address, 5000, CATEGORY);
    before[0].size = 5000;
    for (i = 0; i < before_count; ++i) {
        if ((is_live != NULL && is_live(before[i].address)) || !ownedByLibc(&before[i])) ++errors;
        VORLAP_FREE(before[i].address);
    }
    for (i = 0; i < 6; ++i) {
        void* address = after[i].address;
        const int was_jvm = is_live != NULL && is_live(address);
        VORLAP_FREE(address);
        if (was_jvm && is_live(address)) ++errors;
    }
    raw = VORLAP_RAW_MALLOC(40, CATEGORY);
    if (raw == NULL) ++errors;
    VORLAP_RAW_FREE(raw);

    snprintf(report, sizeof report,
             "switch=%s jvm_allocator=%s blocks_before=%d after_libc=%d after_jvm=%d errors=%d",
             jvm_blocks > 0 ? "on" : "off", jvm_allocator ? "present" : "absent", before_count,
             libc_blocks, jvm_blocks, errors);
    return (*env)->NewStringUTF(env, report);
}
