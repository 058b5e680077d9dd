/* The out-of-line half of the heap mapping: what a mapped realloc, free,
 * strndup and getdelim do. Out of line so that GCC, which knows dbgFree and
 * dbgRealloc as deallocators, does not report a libc block (aligned_alloc,
 * asprintf) that mapped code rightly hands to the mapped free. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vorlap/track.h>

void vorlap_track_free(void* block) { dbgFree(block); }

void* vorlap_track_realloc_at(void* block, size_t size, const char* tag, int category) {
    /* dbgRealloc(NULL, n) is libc's realloc; unmodified code expects a block
     * it obtained here to be as tracked as one from malloc. */
    if (block == NULL) return dbgMalloc(size, tag, category);
    /* glibc's realloc(p, 0) frees p and returns null; the JVM allocator would
     * keep a minimal block that such code never releases. */
    if (size == 0) {
        dbgFree(block);
        return NULL;
    }
    return dbgRealloc(block, size, tag, category);
}

void* vorlap_track_reallocarray_at(void* block, size_t count, size_t size, const char* tag, int category) {
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return NULL;
    }
    return vorlap_track_realloc_at(block, bytes, tag, category);
}

char* vorlap_track_strndup_at(const char* string, size_t n, const char* tag, int category) {
    /* dbgStrndup sizes the block by n; strndup by the text it copies. */
    if (string == NULL) return NULL;
    return dbgStrndup(string, strnlen(string, n), tag, category);
}

/* Grows *lineptr to hold at least needed bytes, doubling as glibc does. */
static int growLine(char** lineptr, size_t* n, size_t needed, const char* tag, int category) {
    if (needed <= *n) return 1;
    size_t capacity = *n > SIZE_MAX / 2 ? SIZE_MAX : 2 * *n;
    if (capacity < needed) capacity = needed;
    char* grown = vorlap_track_realloc_at(*lineptr, capacity, tag, category);
    if (grown == NULL) {
        errno = ENOMEM;
        return 0;
    }
    *lineptr = grown;
    *n = capacity;
    return 1;
}

ptrdiff_t vorlap_track_getdelim_at(char** lineptr, size_t* n, int delimiter, FILE* stream, const char* tag,
                                   int category) {
    if (lineptr == NULL || n == NULL || stream == NULL) {
        errno = EINVAL;
        return -1;
    }
    ptrdiff_t result = -1;
    flockfile(stream);
    if (*lineptr == NULL || *n == 0) {
        /* glibc starts from 120 bytes, whatever *n said. */
        *n = 0;
        if (!growLine(lineptr, n, 120, tag, category)) goto unlock;
    }
    size_t length = 0;
    for (;;) {
        const int c = getc_unlocked(stream);
        if (c == EOF) break;
        if (length >= (size_t)PTRDIFF_MAX - 1) {
            errno = EOVERFLOW;
            goto unlock;
        }
        /* Room for this byte and the terminator. */
        if (!growLine(lineptr, n, length + 2, tag, category)) goto unlock;
        (*lineptr)[length++] = (char)c;
        if (c == (unsigned char)delimiter) break;
    }
    (*lineptr)[length] = '\0';
    if (length > 0) result = (ptrdiff_t)length;
unlock:
    funlockfile(stream);
    return result;
}
