/* A library whose code asks libc for a block's usable size, which no
 * tracked block can answer: it must not be tracked. */
#include <malloc.h>
#include <stdlib.h>

size_t usable_size_of_fresh(size_t n) {
    void* p = malloc(n);
    const size_t usable = malloc_usable_size(p);
    free(p);
    return usable;
}
