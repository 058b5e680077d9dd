/* The tracked side of RegistryScale: blocks of mixed sizes kept live, and
 * a random one replaced at a time. */
#include <jni.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

static void** live;
static size_t live_count;
static uint64_t state = 0x9e3779b97f4a7c15u;

static uint64_t next_random(void) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545f4914f6cdd1du;
}
static size_t mixed_size(void) { return 16 + next_random() % 497; }

static double now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

JNIEXPORT void JNICALL Java_RegistryScale_keep(JNIEnv* env, jclass cls, jint n) {
    (void)cls;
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

JNIEXPORT jdouble JNICALL Java_RegistryScale_replace(JNIEnv* env, jclass cls, jint iterations) {
    (void)env;
    (void)cls;
    const double start = now_ns();
    for (jint i = 0; i < iterations; ++i) {
        const size_t k = next_random() % live_count;
        free(live[k]);
        live[k] = malloc(mixed_size());
    }
    return (now_ns() - start) / iterations;
}
