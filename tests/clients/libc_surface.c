/* An ordinary program that calls every heap function a real program uses
 * besides the six, from four threads: aligned allocations, reallocarray,
 * malloc_usable_size, strdup and strndup, realloc growth and shrinkage.
 * It checks what libc promises of each and prints the same summary on every
 * run; through the preload shim the switch-over falls part-way through. */
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { THREADS = 4, ROUNDS = 3000 };

/* A refused reallocarray leaves its block as it was; the checks go on using
 * it, which the compiler cannot know. */
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

/* Opaque to the compiler, so an overflowing request is made at run time. */
static volatile size_t huge_count = SIZE_MAX / 2;

struct result {
    unsigned long checks;
    unsigned long failures;
};

static void check(struct result* r, int ok, const char* what) {
    ++r->checks;
    if (!ok) {
        if (r->failures++ == 0) fprintf(stderr, "libc-surface: failed: %s\n", what);
    }
}

static int aligned(const void* p, size_t alignment) { return ((uintptr_t)p % alignment) == 0; }

static void* work(void* argument) {
    struct result* r = argument;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    void* kept[64] = {0};
    for (int round = 0; round < ROUNDS; ++round) {
        const size_t size = 1 + (size_t)(round * 37 % 5000);
        const size_t alignment = (size_t)16 << (round % 8);

        void* p = NULL;
        check(r, posix_memalign(&p, alignment, size) == 0 && aligned(p, alignment), "posix_memalign");
        void* unused = NULL;
        check(r, posix_memalign(&unused, 3, size) == EINVAL, "posix_memalign rejects alignment 3");
        void* a = aligned_alloc(alignment, alignment * 2);
        void* m = memalign(alignment, size);
        void* v = valloc(size);
        void* pv = pvalloc(size);
        check(r, a != NULL && aligned(a, alignment), "aligned_alloc");
        check(r, m != NULL && aligned(m, alignment), "memalign");
        check(r, v != NULL && aligned(v, page), "valloc");
        check(r, pv != NULL && aligned(pv, page) && malloc_usable_size(pv) >= page, "pvalloc");
        check(r, malloc_usable_size(m) >= size, "malloc_usable_size of an aligned block");
        /* An aligned block grows like any other. */
        memset(m, 0x3c, size);
        unsigned char* grown = realloc(m, size * 2);
        check(r, grown != NULL && grown[size - 1] == 0x3c, "realloc of an aligned block");
        free(grown);
        free(p);
        free(a);
        free(v);
        free(pv);

        unsigned char* b = malloc(size);
        check(r, b != NULL && malloc_usable_size(b) >= size, "malloc_usable_size");
        memset(b, 0x5a, size);
        unsigned char* c = reallocarray(b, size, 3);
        check(r, c != NULL && c[size - 1] == 0x5a && malloc_usable_size(c) >= size * 3, "reallocarray grows");
        errno = 0;
        check(r, reallocarray(c, huge_count, 3) == NULL && errno == ENOMEM, "reallocarray overflow");
        c = realloc(c, size / 2 + 1);
        check(r, c != NULL && c[size / 2] == 0x5a, "realloc shrinks");

        int* zeros = calloc(size, sizeof *zeros);
        int all_zero = zeros != NULL;
        for (size_t i = 0; all_zero && i < size; ++i) all_zero = zeros[i] == 0;
        check(r, all_zero, "calloc");
        char* s = strdup("the quick brown fox");
        char* t = strndup("the quick brown fox", 9);
        check(r, s != NULL && strcmp(s, "the quick brown fox") == 0, "strdup");
        check(r, t != NULL && strcmp(t, "the quick") == 0, "strndup");

        /* Blocks kept for a while cross the switch-over before they go. */
        const int slot = round % 64;
        free(kept[slot]);
        kept[slot] = c;
        free(zeros);
        free(s);
        free(t);
    }
    for (int i = 0; i < 64; ++i) free(kept[i]);
    return NULL;
}

int main(void) {
    pthread_t threads[THREADS];
    struct result results[THREADS];
    memset(results, 0, sizeof results);
    for (int i = 0; i < THREADS; ++i) pthread_create(&threads[i], NULL, work, &results[i]);
    unsigned long checks = 0, failures = 0;
    for (int i = 0; i < THREADS; ++i) {
        pthread_join(threads[i], NULL);
        checks += results[i].checks;
        failures += results[i].failures;
    }
    printf("libc-surface: threads=%d checks=%lu failures=%lu\n", THREADS, checks, failures);
    return failures == 0 ? 0 : 1;
}
