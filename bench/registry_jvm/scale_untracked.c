/* The untracked side of RegistryScale: a window of libc blocks of mixed
 * sizes, one replaced at random per pair, so that each free meets an
 * address the registry has not just seen. */
#include <jni.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

enum { window_size = 4096 };

static uint64_t state = 0x2545f4914f6cdd1du;

static uint64_t next_random(void) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x9e3779b97f4a7c15u;
}

static double now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

JNIEXPORT jdouble JNICALL Java_RegistryScale_pairs(JNIEnv* env, jclass cls, jint iterations) {
    (void)cls;
    void* blocks[window_size];
    for (int i = 0; i < window_size; ++i) blocks[i] = malloc(16 + next_random() % 497);
    const double start = now_ns();
    for (jint i = 0; i < iterations; ++i) {
        const size_t k = next_random() % window_size;
        free(blocks[k]);
        blocks[k] = malloc(16 + next_random() % 497);
        if (blocks[k] == NULL) (*env)->FatalError(env, "RegistryScale: out of memory");
    }
    const double per_pair = (now_ns() - start) / iterations;
    for (int i = 0; i < window_size; ++i) free(blocks[i]);
    return per_pair;
}
