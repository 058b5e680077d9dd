/* What both sides of RegistryScale use: a cheap random source and a
 * monotonic clock in nanoseconds. */
#ifndef VORLAP_BENCH_SCALE_SUPPORT_H
#define VORLAP_BENCH_SCALE_SUPPORT_H

#include <stdint.h>
#include <time.h>

/* xorshift64*, one state per side. */
static inline uint64_t scale_next_random(uint64_t* state) {
    *state ^= *state >> 12;
    *state ^= *state << 25;
    *state ^= *state >> 27;
    return *state * 0x2545f4914f6cdd1du;
}

static inline double scale_now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

#endif
