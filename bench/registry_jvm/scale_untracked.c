/* The untracked side of RegistryScale: a window of libc blocks of mixed
 * sizes, one replaced at random per pair, so that each free meets an
 * address the registry has not just seen. */
#include <jni.h>
#include <stdint.h>
#include <stdlib.h>

#include "scale_support.h"

enum { window_size = 4096 };

static uint64_t state = 0x2545f4914f6cdd1du;

JNIEXPORT jdouble JNICALL Java_RegistryScale_pairs(JNIEnv* env, jclass cls, jint iterations) {
    (void)cls;
    void* blocks[window_size];
    for (int i = 0; i < window_size; ++i) blocks[i] = malloc(16 + scale_next_random(&state) % 497);
    const double start = scale_now_ns();
    for (jint i = 0; i < iterations; ++i) {
        const size_t k = scale_next_random(&state) % window_size;
        free(blocks[k]);
        blocks[k] = malloc(16 + scale_next_random(&state) % 497);
        if (blocks[k] == NULL) (*env)->FatalError(env, "RegistryScale: out of memory");
    }
    const double per_pair = (scale_now_ns() - start) / iterations;
    for (int i = 0; i < window_size; ++i) free(blocks[i]);
    return per_pair;
}
