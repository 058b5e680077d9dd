/* An audit module (LD_AUDIT) for an untracked run: the loader tells it
 * every symbol that the libraries named in VORLAP_COUNT_LIBRARIES
 * (colon-separated file names, as loaded) bind, and it hands each of their
 * heap requests (malloc, calloc, realloc to a size, reallocarray, strdup,
 * strndup, glibc's __strdup and __strndup, and the aligned forms) a
 * counting wrapper of its own for that library, which then calls what the
 * loader found. A library's requests while it loads are counted too: the
 * loader binds through the module before any constructor runs. So each request is counted under the library
 * whose slot it came through, whatever its return address says: a wrapper
 * that tail-calls malloc is counted under the wrapper's library, with its
 * caller's place. At exit each library, function and return address goes
 * to VORLAP_COUNT_FILE as "<library> <function> <file>+0x<offset> <count>"
 * (the file that holds the return address, or "-" when none does: code the
 * JVM generated). Nothing here calls the counted functions: the table is
 * static and the module's own libc serves its few needs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { MAX_LIBRARIES = 32, PLACES = 4096 };

enum heap_function {
    HF_MALLOC,
    HF_CALLOC,
    HF_REALLOC,
    HF_REALLOCARRAY,
    HF_STRDUP,
    HF_STRNDUP,
    HF_STRDUP_INTERNAL,
    HF_STRNDUP_INTERNAL,
    HF_POSIX_MEMALIGN,
    HF_ALIGNED_ALLOC,
    HF_MEMALIGN,
    HF_VALLOC,
    HF_PVALLOC,
    HF_COUNT
};

/* The imports' own names, as the agent's tags spell them. */
static const char* const function_names[HF_COUNT] = {
    [HF_MALLOC] = "malloc",   [HF_CALLOC] = "calloc",   [HF_REALLOC] = "realloc",
    [HF_REALLOCARRAY] = "reallocarray", [HF_STRDUP] = "strdup", [HF_STRNDUP] = "strndup",
    [HF_STRDUP_INTERNAL] = "__strdup",  [HF_STRNDUP_INTERNAL] = "__strndup",
    [HF_POSIX_MEMALIGN] = "posix_memalign", [HF_ALIGNED_ALLOC] = "aligned_alloc", [HF_MEMALIGN] = "memalign",
    [HF_VALLOC] = "valloc", [HF_PVALLOC] = "pvalloc",
};

static char names[MAX_LIBRARIES][256];
static size_t name_count;

/* What the loader bound each library's heap function to. */
static void* _Atomic bound[MAX_LIBRARIES][HF_COUNT];

static struct place {
    int library;
    int function;
    uintptr_t caller;
    unsigned long requests;
} places[PLACES];
static size_t place_count;
static unsigned long places_lost;
static atomic_flag places_lock = ATOMIC_FLAG_INIT;

static void countRequest(int library, int function, uintptr_t caller) {
    while (atomic_flag_test_and_set_explicit(&places_lock, memory_order_acquire)) {
    }
    size_t i = 0;
    while (i < place_count &&
           (places[i].library != library || places[i].function != function || places[i].caller != caller))
        ++i;
    if (i == place_count && place_count < PLACES) places[place_count++] = (struct place){library, function, caller, 0};
    if (i < place_count)
        ++places[i].requests;
    else
        ++places_lost;
    atomic_flag_clear_explicit(&places_lock, memory_order_release);
}

#define CALLER ((uintptr_t)__builtin_return_address(0))
#define REAL(L, F, TYPE) ((TYPE)atomic_load_explicit(&bound[L][F], memory_order_acquire))

/* One set of wrappers per library: a wrapper knows its library by its own
 * address, as the slot it sits in belongs to that library alone. */
#define WRAPPERS(L)                                                                                   \
    static void* malloc_##L(size_t n) {                                                               \
        countRequest(L, HF_MALLOC, CALLER);                                                           \
        return REAL(L, HF_MALLOC, void* (*)(size_t))(n);                                              \
    }                                                                                                 \
    static void* calloc_##L(size_t count, size_t n) {                                                 \
        countRequest(L, HF_CALLOC, CALLER);                                                           \
        return REAL(L, HF_CALLOC, void* (*)(size_t, size_t))(count, n);                               \
    }                                                                                                 \
    static void* realloc_##L(void* p, size_t n) {                                                     \
        if (n != 0) countRequest(L, HF_REALLOC, CALLER); /* realloc(p, 0) releases */                 \
        return REAL(L, HF_REALLOC, void* (*)(void*, size_t))(p, n);                                   \
    }                                                                                                 \
    static void* reallocarray_##L(void* p, size_t count, size_t n) {                                  \
        if (count != 0 && n != 0) countRequest(L, HF_REALLOCARRAY, CALLER);                           \
        return REAL(L, HF_REALLOCARRAY, void* (*)(void*, size_t, size_t))(p, count, n);               \
    }                                                                                                 \
    static char* strdup_##L(const char* s) {                                                          \
        countRequest(L, HF_STRDUP, CALLER);                                                           \
        return REAL(L, HF_STRDUP, char* (*)(const char*))(s);                                         \
    }                                                                                                 \
    static char* strndup_##L(const char* s, size_t n) {                                               \
        countRequest(L, HF_STRNDUP, CALLER);                                                          \
        return REAL(L, HF_STRNDUP, char* (*)(const char*, size_t))(s, n);                             \
    }                                                                                                 \
    static char* strdup_internal_##L(const char* s) {                                                 \
        countRequest(L, HF_STRDUP_INTERNAL, CALLER);                                                  \
        return REAL(L, HF_STRDUP_INTERNAL, char* (*)(const char*))(s);                                \
    }                                                                                                 \
    static char* strndup_internal_##L(const char* s, size_t n) {                                      \
        countRequest(L, HF_STRNDUP_INTERNAL, CALLER);                                                 \
        return REAL(L, HF_STRNDUP_INTERNAL, char* (*)(const char*, size_t))(s, n);                    \
    }                                                                                                 \
    static int posix_memalign_##L(void** out, size_t alignment, size_t n) {                           \
        countRequest(L, HF_POSIX_MEMALIGN, CALLER);                                                   \
        return REAL(L, HF_POSIX_MEMALIGN, int (*)(void**, size_t, size_t))(out, alignment, n);        \
    }                                                                                                 \
    static void* aligned_alloc_##L(size_t alignment, size_t n) {                                      \
        countRequest(L, HF_ALIGNED_ALLOC, CALLER);                                                    \
        return REAL(L, HF_ALIGNED_ALLOC, void* (*)(size_t, size_t))(alignment, n);                    \
    }                                                                                                 \
    static void* memalign_##L(size_t alignment, size_t n) {                                           \
        countRequest(L, HF_MEMALIGN, CALLER);                                                         \
        return REAL(L, HF_MEMALIGN, void* (*)(size_t, size_t))(alignment, n);                         \
    }                                                                                                 \
    static void* valloc_##L(size_t n) {                                                               \
        countRequest(L, HF_VALLOC, CALLER);                                                           \
        return REAL(L, HF_VALLOC, void* (*)(size_t))(n);                                              \
    }                                                                                                 \
    static void* pvalloc_##L(size_t n) {                                                              \
        countRequest(L, HF_PVALLOC, CALLER);                                                          \
        return REAL(L, HF_PVALLOC, void* (*)(size_t))(n);                                             \
    }

/* One row per library, MAX_LIBRARIES of them. */
#define EACH_LIBRARY(X)                                                                                    \
    X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) X(18) \
    X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31)
EACH_LIBRARY(WRAPPERS)

#define WRAPPER_ROW(L)                                                                                       \
    {[HF_MALLOC] = (void*)malloc_##L,                   [HF_CALLOC] = (void*)calloc_##L,                       \
     [HF_REALLOC] = (void*)realloc_##L,                 [HF_REALLOCARRAY] = (void*)reallocarray_##L,           \
     [HF_STRDUP] = (void*)strdup_##L,                   [HF_STRNDUP] = (void*)strndup_##L,                     \
     [HF_STRDUP_INTERNAL] = (void*)strdup_internal_##L, [HF_STRNDUP_INTERNAL] = (void*)strndup_internal_##L, \
     [HF_POSIX_MEMALIGN] = (void*)posix_memalign_##L,   [HF_ALIGNED_ALLOC] = (void*)aligned_alloc_##L,         \
     [HF_MEMALIGN] = (void*)memalign_##L,               [HF_VALLOC] = (void*)valloc_##L,                       \
     [HF_PVALLOC] = (void*)pvalloc_##L},
static void* const wrappers[][HF_COUNT] = {EACH_LIBRARY(WRAPPER_ROW)};
_Static_assert(sizeof wrappers / sizeof wrappers[0] == MAX_LIBRARIES, "one row of wrappers per library");

unsigned int la_version(unsigned int version) {
    const char* list = getenv("VORLAP_COUNT_LIBRARIES");
    for (const char* at = list; at != NULL && *at != '\0' && name_count < MAX_LIBRARIES;) {
        const char* end = strchr(at, ':');
        const size_t length = end != NULL ? (size_t)(end - at) : strlen(at);
        if (length > 0 && length < sizeof names[0]) memcpy(names[name_count++], at, length);
        at += length + (end != NULL);
    }
    return version < LAV_CURRENT ? version : LAV_CURRENT;
}

static const char* baseName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

/* The cookie of a named library is its index plus one; of anything else, 0. */
unsigned int la_objopen(struct link_map* map, Lmid_t lmid, uintptr_t* cookie) {
    *cookie = 0;
    if (lmid != LM_ID_BASE || map->l_name == NULL) return 0;
    const char* file = baseName(map->l_name);
    for (size_t i = 0; i < name_count; ++i)
        if (strcmp(file, names[i]) == 0) {
            *cookie = i + 1;
            return LA_FLG_BINDFROM | LA_FLG_BINDTO;
        }
    return LA_FLG_BINDTO;
}

uintptr_t la_symbind64(ElfW(Sym) * sym, unsigned int index, uintptr_t* refcook, uintptr_t* defcook,
                       unsigned int* flags, const char* name) {
    (void)index;
    (void)defcook;
    (void)flags;
    if (*refcook == 0) return sym->st_value;
    const size_t library = *refcook - 1;
    for (int f = 0; f < HF_COUNT; ++f)
        if (strcmp(name, function_names[f]) == 0) {
            atomic_store_explicit(&bound[library][f], (void*)sym->st_value, memory_order_release);
            return (uintptr_t)wrappers[library][f];
        }
    return sym->st_value;
}

static void writePlaces(void) __attribute__((destructor));
static void writePlaces(void) {
    const char* path = getenv("VORLAP_COUNT_FILE");
    if (path == NULL) return;
    FILE* out = fopen(path, "w");
    if (out == NULL) return;
    for (size_t i = 0; i < place_count; ++i) {
        const struct place* p = &places[i];
        Dl_info info;
        struct link_map* map = NULL;
        fprintf(out, "%s %s ", names[p->library], function_names[p->function]);
        if (dladdr1((void*)p->caller, &info, (void**)&map, RTLD_DL_LINKMAP) != 0 && map != NULL &&
            info.dli_fname != NULL)
            fprintf(out, "%s+0x%lx", baseName(info.dli_fname), (unsigned long)(p->caller - map->l_addr));
        else
            fputc('-', out);
        fprintf(out, " %lu\n", p->requests);
    }
    if (places_lost != 0) fprintf(out, "lost %lu\n", places_lost);
    fclose(out);
}
