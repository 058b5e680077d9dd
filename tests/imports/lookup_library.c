/* Heap functions found at run time, not imported: what a plugin loader or
 * a binding generator does. */
#define _GNU_SOURCE
#include <dlfcn.h>

typedef void (*release_function)(void*);
typedef void* (*resize_function)(void*, size_t);

void lookup_release_default(void* block) { ((release_function)dlsym(RTLD_DEFAULT, "free"))(block); }
void lookup_release_next(void* block) { ((release_function)dlsym(RTLD_NEXT, "free"))(block); }
void lookup_release_versioned(void* block) {
#if defined(__x86_64__)
    ((release_function)dlvsym(RTLD_DEFAULT, "free", "GLIBC_2.2.5"))(block);
#else
    ((release_function)dlvsym(RTLD_DEFAULT, "free", "GLIBC_2.17"))(block);
#endif
}
void* lookup_resize_default(void* block, size_t size) {
    return ((resize_function)dlsym(RTLD_DEFAULT, "realloc"))(block, size);
}
void* lookup_missing(void) { return dlsym(RTLD_DEFAULT, "vorlap_no_such_symbol"); }
void* lookup_next_missing(void) { return dlsym(RTLD_NEXT, "vorlap_no_such_symbol"); }
/* A name that is not a heap function, relative to this object. */
void* lookup_next_getpid(void) { return dlsym(RTLD_NEXT, "getpid"); }
