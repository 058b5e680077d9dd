/* The native side of AgentClient: a tracked block obtained after VMInit,
 * and which allocator served it. The stand-in JVM allocator, when it is
 * preloaded, knows its blocks as live; a libc block is one that
 * malloc_usable_size vouches for. */
#include <jni.h>

#include <vorlap/dbgmalloc.h>

#include <dlfcn.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

enum { CATEGORY = 12, SIZE = 256 };

typedef int (*is_live_fn)(const void*);

/* The block is looked up after release to show its allocator let go. */
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

JNIEXPORT jstring JNICALL Java_AgentClient_allocate(JNIEnv* env, jclass cls) {
    (void)cls;
    const is_live_fn is_live = (is_live_fn)(uintptr_t)dlsym(RTLD_DEFAULT, "testjvm_is_live");
    char* block = VORLAP_MALLOC(SIZE, CATEGORY);
    const char* owner = "none";
    const char* released = "no";
    char report[128];
    if (block != NULL) {
        memset(block, 0x5a, SIZE);
        if (is_live != NULL && is_live(block))
            owner = "jvm";
        else if (malloc_usable_size(block) >= SIZE)
            owner = "libc";
        else
            owner = "unknown";
    }
    const int was_jvm = strcmp(owner, "jvm") == 0;
    VORLAP_FREE(block);
    if (block != NULL && (!was_jvm || !is_live(block))) released = "yes";
    snprintf(report, sizeof report, "owner=%s released=%s", owner, released);
    return (*env)->NewStringUTF(env, report);
}
