/* An interposer: it defines free and forwards to the next definition, as
 * leak checkers and allocator shims do. Its lookup must find the real next
 * free, never a function that could come back here. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

typedef void (*release_function)(void*);
static unsigned long released;

void free(void* block) {
    static release_function next;
    if (next == NULL) next = (release_function)dlsym(RTLD_NEXT, "free");
    ++released;
    next(block);
}

void* interposer_next_free(void) { return dlsym(RTLD_NEXT, "free"); }
unsigned long interposer_released(void) { return released; }
