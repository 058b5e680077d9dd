/* The tracked side of RegistryScale: blocks of mixed sizes kept live, and
 * a random one replaced at a time. */
#include <jni.h>
#include <stdint.h>
#include <stdlib.h>

#include "scale_support.h"

static void** live;
static size_t live_count;
static uint64_t state = 0x9e3779b97f4a7c15u;

/* The remainder runs from 0 to 496, so sizes run from 16 to 512 bytes. */
static size_t mixed_size(void) { return 16 + scale_next_random(&state) % 497; }

JNIEXPORT void JNICALL Java_RegistryScale_keep(JNIEnv* env, jclass cls, jint n) {
    (void)cls;
    /* The set only grows: after 1000, a call with 500 changes nothing and one with 3000 adds 2000
       blocks. */
    if ((size_t)n <= live_count) return;
    void** grown = realloc(live, (size_t)n * sizeof(void*));
    if (grown == NULL) {
        (*env)->FatalError(env, "RegistryScale: out of memory");
        return;
    }
    live = grown;
    while (live_count < (size_t)n) {
        live[live_count] = malloc(mixed_size());
        if (live[live_count] == NULL) (*env)->FatalError(env, "RegistryScale: out of memory");
        ++live_count;
    }
}

/* Needs an earlier keep with a positive n, because the slot is drawn modulo live_count. */
JNIEXPORT jdouble JNICALL Java_RegistryScale_replace(JNIEnv* env, jclass cls, jint iterations) {
    (void)env;
    (void)cls;
    const double start = scale_now_ns();
    for (jint i = 0; i < iterations; ++i) {
        const size_t k = scale_next_random(&state) % live_count;
        free(live[k]);
        live[k] = malloc(mixed_size());
    }
    /* Mean nanoseconds per replacement, the two random draws included. */
    return (scale_now_ns() - start) / iterations;
}
