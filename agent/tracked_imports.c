/* The functions behind redirected import slots. A tracked object's set
 * knows its object by its index (one copy of the set per index), so a
 * function pointer that the object hands elsewhere keeps its category;
 * the calling return address gives the tag. */
#define _GNU_SOURCE
#include "tracked_imports.h"

#include <vorlap/dbgmalloc.h>
#include <vorlap/track.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

/* Holds the functions that redirected slots call, and hands them out by function number. Macros
   stamp out one set per tracked index: each allocating call turns its return address into a tag,
   reads the category from the object's record and passes both to the tracking allocator. An
   untracked object gets only releases and resizes. The records and the original operators new must
   be filled in before a slot points at a set. The symbols here stand in the order of enum
   vorlap_heap_function, which also indexes the sets. */
const char* const vorlap_heap_symbols[VORLAP_HF_COUNT] = {
    "malloc",
    "calloc",
    "realloc",
    "reallocarray",
    "free",
    "strdup",
    "__strdup",
    "strndup",
    "__strndup",
    "getline",
    "getdelim",
    "__getdelim",
    "_Znwm",
    "_Znam",
    "_ZnwmRKSt9nothrow_t",
    "_ZnamRKSt9nothrow_t",
    "_ZdlPv",
    "_ZdaPv",
    "_ZdlPvm",
    "_ZdaPvm",
    "_ZdlPvRKSt9nothrow_t",
    "_ZdaPvRKSt9nothrow_t",
};

/* The position in this array is the number compiled into a set's functions, so a record must keep
   its index for as long as a pointer into that set can be called. */
struct vorlap_tracked_object vorlap_tracked_objects[VORLAP_IMPORTS_MAX_TRACKED];

/* ------------------------------------------------------------------------
 * Tags: "<file>+0x<offset>", interned in a table that is never freed and
 * never allocates. A key is published with release after its text, so a
 * reader that sees the key sees the text; inserts are serialised.
 * ---------------------------------------------------------------------- */
#define TAG_CAPACITY 8192
/* Lookup and insert share this bound: a key lies within 16 entries of its home or is not in the
   table. */
#define TAG_PROBES 16
/* The longest tag is 127 characters of name, 3 of "+0x", 16 digits and the terminator, 147 bytes
   in all. formatTag relies on this and checks no length, so a longer name field needs a longer
   text. */
#define TAG_LENGTH 160

struct tag_entry {
    uint64_t key; /* 0: empty; else (index + 1) << 48 | offset */
    char text[TAG_LENGTH];
};
/* Static storage starts zeroed, so every entry is empty without a setup call. */
static struct tag_entry tags[TAG_CAPACITY];
/* Nothing done under this lock allocates, so a heap call cannot come back to it on the same
   thread. */
static pthread_mutex_t tag_insert_lock = PTHREAD_MUTEX_INITIALIZER;

/* The shift leaves the top 13 bits of the product, which number exactly 8192 entries. A larger
   TAG_CAPACITY needs a smaller shift, or the added entries are never a home, and it must stay a
   power of two for the mask. */
static size_t tagHome(uint64_t key) { return (size_t)((key * 0x9e3779b97f4a7c15u) >> 51) & (TAG_CAPACITY - 1); }

/* Digits are collected lowest first and copied out in reverse: offset 0x1a40 gives 0, 4, a, 1, and
   after the name "+0x1a40". */
static void formatTag(char* out, const char* name, uintptr_t offset) {
    static const char hex[] = "0123456789abcdef";
    size_t used = strlen(name);
    memcpy(out, name, used);
    out[used++] = '+';
    out[used++] = '0';
    out[used++] = 'x';
    char digits[16];
    int n = 0;
    /* Runs at least once, so that offset 0 gives "+0x0". */
    do {
        digits[n++] = hex[offset & 15];
        offset >>= 4;
    } while (offset != 0);
    while (n > 0) out[used++] = digits[--n];
    out[used] = '\0';
}

/* The text returned outlives the call: it is an interned entry, which does not change once its key
   is set, or the object's own name. A call site seen before is found without the lock. */
static const char* tagFor(int index, uintptr_t return_address) {
    const struct vorlap_tracked_object* object = &vorlap_tracked_objects[index];
    const uintptr_t start = __atomic_load_n(&object->start, __ATOMIC_RELAXED);
    const uintptr_t end = __atomic_load_n(&object->end, __ATOMIC_RELAXED);
    /* Called through a pointer from another object: the file names it. */
    if (return_address < start || return_address >= end) return object->name;
    const uintptr_t offset = return_address - __atomic_load_n(&object->base, __ATOMIC_RELAXED);
    /* Adding one to the index keeps the key from being 0, the empty mark, even for index 0 at
       offset 0. Index 2 at offset 0x1a40 gives 0x0003000000001a40. */
    const uint64_t key = ((uint64_t)(index + 1) << 48) | (offset & 0xffffffffffffu);
    const size_t home = tagHome(key);
    for (size_t i = 0; i < TAG_PROBES; ++i) {
        struct tag_entry* entry = &tags[(home + i) & (TAG_CAPACITY - 1)];
        const uint64_t seen = __atomic_load_n(&entry->key, __ATOMIC_ACQUIRE);
        if (seen == key) return entry->text;
        /* Inserts take the first empty entry from the home on and none is ever emptied, so the key
           cannot lie past this one. */
        if (seen == 0) break;
    }
    pthread_mutex_lock(&tag_insert_lock);
    const char* found = object->name; /* full: the file alone */
    /* Searches again from the home: between the first search and the lock, another thread may have
       inserted this key or taken the empty entry. */
    for (size_t i = 0; i < TAG_PROBES; ++i) {
        struct tag_entry* entry = &tags[(home + i) & (TAG_CAPACITY - 1)];
        /* Relaxed is enough, since keys are stored only under this lock. */
        const uint64_t seen = __atomic_load_n(&entry->key, __ATOMIC_RELAXED);
        if (seen == key) {
            found = entry->text;
            break;
        }
        if (seen == 0) {
            formatTag(entry->text, object->name, offset);
            __atomic_store_n(&entry->key, key, __ATOMIC_RELEASE);
            found = entry->text;
            break;
        }
    }
    pthread_mutex_unlock(&tag_insert_lock);
    return found;
}

/* ------------------------------------------------------------------------
 * Operator new: the JVM first, then the operator the slot held, which
 * runs the new-handler and throws std::bad_alloc as it always did. The
 * agent is built with unwind tables, so an exception passes through.
 * ---------------------------------------------------------------------- */
typedef void* (*new_function)(size_t);
/* A C++ reference is passed as a pointer, so C can forward the std::nothrow_t argument as it came. */
typedef void* (*new_nothrow_function)(size_t, const void*);
/* One entry per form, shared by all the sets: the last original set for a form serves every
   tracked object. The fallback calls it without a null test. */
static void* original_new[4];

/* function must be one of the four operator new forms; VORLAP_HF_NEW_NOTHROW, for one, lands in
   entry 2. */
void vorlap_set_original_new(int function, void* original) {
    __atomic_store_n(&original_new[function - VORLAP_HF_FIRST_NEW], original, __ATOMIC_RELEASE);
}

static void* originalNew(int function) {
    return __atomic_load_n(&original_new[function - VORLAP_HF_FIRST_NEW], __ATOMIC_ACQUIRE);
}

static void* newThrowing(size_t size, const char* tag, int category, int function) {
    /* operator new must return a non-null pointer even for size 0, so the tracker is asked for 1
       byte; the fallback gets the size unchanged. */
    void* block = dbgMalloc(size != 0 ? size : 1, tag, category);
    if (block != NULL) return block;
    /* This block is the original operator's, yet it comes back through the same release functions
       as a tracked one, which is why they leave the decision to dbgFree. */
    return ((new_function)originalNew(function))(size);
}

/* Here a null from the original is a valid answer and goes back to the caller. */
static void* newNothrow(size_t size, const void* nothrow, const char* tag, int category, int function) {
    void* block = dbgMalloc(size != 0 ? size : 1, tag, category);
    if (block != NULL) return block;
    return ((new_nothrow_function)originalNew(function))(size, nothrow);
}

/* ------------------------------------------------------------------------
 * One set per tracked index.
 * ---------------------------------------------------------------------- */
#define CALLER ((uintptr_t)__builtin_return_address(0))
#define CATEGORY(i) (vorlap_tracked_objects[i].category)

/* CALLER has to be expanded in these functions themselves: taken inside a helper such as
   newThrowing, the return address could lie in the agent and not in the object that made the
   request. */
#define TRACKED_SET(i)                                                                                         \
    static void* malloc_##i(size_t n) { return dbgMalloc(n, tagFor(i, CALLER), CATEGORY(i)); }                \
    static void* calloc_##i(size_t count, size_t n) { return dbgCalloc(count, n, tagFor(i, CALLER), CATEGORY(i)); } \
    static void* realloc_##i(void* p, size_t n) {                                                              \
        return vorlap_track_realloc_at(p, n, tagFor(i, CALLER), CATEGORY(i));                                  \
    }                                                                                                          \
    static void* reallocarray_##i(void* p, size_t count, size_t n) {                                           \
        return vorlap_track_reallocarray_at(p, count, n, tagFor(i, CALLER), CATEGORY(i));                      \
    }                                                                                                          \
    static char* strdup_##i(const char* s) { return dbgStrdup(s, tagFor(i, CALLER), CATEGORY(i)); }           \
    static char* strndup_##i(const char* s, size_t n) {                                                        \
        return vorlap_track_strndup_at(s, n, tagFor(i, CALLER), CATEGORY(i));                                  \
    }                                                                                                          \
    static ssize_t getline_##i(char** line, size_t* n, FILE* stream) {                                         \
        return (ssize_t)vorlap_track_getdelim_at(line, n, '\n', stream, tagFor(i, CALLER), CATEGORY(i));       \
    }                                                                                                          \
    static ssize_t getdelim_##i(char** line, size_t* n, int delimiter, FILE* stream) {                         \
        return (ssize_t)vorlap_track_getdelim_at(line, n, delimiter, stream, tagFor(i, CALLER), CATEGORY(i));  \
    }                                                                                                          \
    static void* new_##i(size_t n) { return newThrowing(n, tagFor(i, CALLER), CATEGORY(i), VORLAP_HF_NEW); }   \
    static void* new_array_##i(size_t n) {                                                                     \
        return newThrowing(n, tagFor(i, CALLER), CATEGORY(i), VORLAP_HF_NEW_ARRAY);                            \
    }                                                                                                          \
    static void* new_nothrow_##i(size_t n, const void* nothrow) {                                              \
        return newNothrow(n, nothrow, tagFor(i, CALLER), CATEGORY(i), VORLAP_HF_NEW_NOTHROW);                  \
    }                                                                                                          \
    static void* new_array_nothrow_##i(size_t n, const void* nothrow) {                                        \
        return newNothrow(n, nothrow, tagFor(i, CALLER), CATEGORY(i), VORLAP_HF_NEW_ARRAY_NOTHROW);            \
    }

/* Releases need no index: ownership decides. */
static void releaseRouted(void* p) { dbgFree(p); }
/* The size only fills the operator's signature; dbgFree gets the address alone. Scalar and array
   forms share each release function. */
static void releaseSized(void* p, size_t n) {
    (void)n;
    dbgFree(p);
}
static void releaseNothrow(void* p, const void* nothrow) {
    (void)nothrow;
    dbgFree(p);
}

/* Entries go by position and must follow the enum: VORLAP_HF_STRDUP_INTERNAL is 6, so the seventh
   entry here serves the seventh symbol, __strdup. */
#define TRACKED_TABLE(i)                                                                                       \
    {                                                                                                          \
        (void*)malloc_##i, (void*)calloc_##i, (void*)realloc_##i, (void*)reallocarray_##i,                     \
            (void*)releaseRouted, (void*)strdup_##i, (void*)strdup_##i, (void*)strndup_##i,                    \
            (void*)strndup_##i, (void*)getline_##i, (void*)getdelim_##i, (void*)getdelim_##i, (void*)new_##i, \
            (void*)new_array_##i, (void*)new_nothrow_##i, (void*)new_array_nothrow_##i, (void*)releaseRouted,  \
            (void*)releaseRouted, (void*)releaseSized, (void*)releaseSized, (void*)releaseNothrow,             \
            (void*)releaseNothrow                                                                              \
    }

/* Each index needs both this expansion and its row in tracked_sets; a row left out would read as
   null pointers. */
TRACKED_SET(0)
TRACKED_SET(1)
TRACKED_SET(2)
TRACKED_SET(3)
TRACKED_SET(4)
TRACKED_SET(5)
TRACKED_SET(6)
TRACKED_SET(7)
TRACKED_SET(8)
TRACKED_SET(9)
TRACKED_SET(10)
TRACKED_SET(11)
TRACKED_SET(12)
TRACKED_SET(13)
TRACKED_SET(14)
TRACKED_SET(15)

static void* const tracked_sets[VORLAP_IMPORTS_MAX_TRACKED][VORLAP_HF_COUNT] = {
    TRACKED_TABLE(0),  TRACKED_TABLE(1),  TRACKED_TABLE(2),  TRACKED_TABLE(3),
    TRACKED_TABLE(4),  TRACKED_TABLE(5),  TRACKED_TABLE(6),  TRACKED_TABLE(7),
    TRACKED_TABLE(8),  TRACKED_TABLE(9),  TRACKED_TABLE(10), TRACKED_TABLE(11),
    TRACKED_TABLE(12), TRACKED_TABLE(13), TRACKED_TABLE(14), TRACKED_TABLE(15),
};

/* Both arguments must already be in range, so a symbol that is no heap function has to be sorted
   out before this call. */
void* vorlap_tracked_function(int index, int function) { return tracked_sets[index][function]; }

/* ------------------------------------------------------------------------
 * The routing set: another object's releases and resizes. Its own
 * allocations stay libc's, so a null block resizes in libc.
 * ---------------------------------------------------------------------- */
static int routed_category;
static const char routed_tag[] = "vorlap/routed-resize:0";

/* A plain store, so it belongs before the first slot that points at a routed resize. */
void vorlap_set_routed_category(int category) { routed_category = category; }

static void* reallocRouted(void* p, size_t n) {
    /* A null block makes this an allocation, which stays untracked like the object's malloc. */
    if (p == NULL) return realloc(NULL, n);
    return vorlap_track_realloc_at(p, n, routed_tag, routed_category);
}

static void* reallocarrayRouted(void* p, size_t count, size_t n) {
    /* count and n go on unmultiplied, so that libc's reallocarray can fail on a product that
       overflows. */
    if (p == NULL) return reallocarray(NULL, count, n);
    return vorlap_track_reallocarray_at(p, count, n, routed_tag, routed_category);
}

/* The choice goes by signature: one pointer, pointer and size, or pointer and nothrow. Both
   resizes have functions of their own. */
void* vorlap_routed_function(int function) {
    switch (function) {
        case VORLAP_HF_FREE:
        case VORLAP_HF_DELETE:
        case VORLAP_HF_DELETE_ARRAY:
            return (void*)releaseRouted;
        case VORLAP_HF_DELETE_SIZED:
        case VORLAP_HF_DELETE_ARRAY_SIZED:
            return (void*)releaseSized;
        case VORLAP_HF_DELETE_NOTHROW:
        case VORLAP_HF_DELETE_ARRAY_NOTHROW:
            return (void*)releaseNothrow;
        case VORLAP_HF_REALLOC:
            return (void*)reallocRouted;
        case VORLAP_HF_REALLOCARRAY:
            return (void*)reallocarrayRouted;
        /* Null tells the caller that there is no routing form to write into the slot. */
        default:
            return NULL;
    }
}
