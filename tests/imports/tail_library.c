/* Wrappers whose calls to the heap are tail calls (jmp malloc@plt, or b on
 * aarch64): the return address the tracked function sees lies in the
 * wrapper's caller, outside this library. */
#include <stdlib.h>
#include <string.h>

void* tail_malloc(size_t n) { return malloc(n); }
void* tail_calloc(size_t count, size_t n) { return calloc(count, n); }
char* tail_strdup(const char* s) { return strdup(s); }

/* And a call that returns here, for a tag inside the library. */
void* inner_malloc(size_t n) {
    char* block = malloc(n);
    if (block != NULL) *(volatile char*)block = 1;
    return block;
}
