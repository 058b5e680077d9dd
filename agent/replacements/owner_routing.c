/* Routing by ownership with per-slot fallbacks. Each form has a table of
 * originals, one routing function per entry (a function knows its entry
 * by being that entry's copy), so a routed call needs no lookup. */
#define _GNU_SOURCE
#include "replacements/owner_routing.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include <vorlap/dbgmalloc.h>
#include <vorlap/track.h>

#include "agent_atomics.h"
#include "replacements/aligned_blocks.h"

/* Hands a block to be released or resized to libvorlap first and, when libvorlap does not own it,
   on to the function that a redirected slot held. A routing call records its fallback and
   arguments in a pending_call on its own stack, points the thread's pending at it and calls
   libvorlap. When libvorlap passes the block to its own free or realloc slot, libraryFree or
   libraryRealloc reads that record and calls the fallback in the recorded form. This needs those
   two dispatchers to be in libvorlap's slots. vorlap_routed_for hands out the functions that start
   such calls, one per form and original. */
typedef void (*release_fn)(void*);
typedef void (*release_sized_fn)(void*, size_t);
typedef void (*release_nothrow_fn)(void*, const void*);
typedef void (*release_sized_aligned_fn)(void*, size_t, size_t);
typedef void (*release_aligned_nothrow_fn)(void*, size_t, const void*);
typedef void* (*resize_fn)(void*, size_t);
typedef void* (*resize_array_fn)(void*, size_t, size_t);

/* A routing call: what libvorlap.so's free or realloc hands a block it
 * does not own to, and what that answered. */
struct pending_call {
    /* Untyped, since form tells which function type to cast it to; null sends the block to what
       libvorlap's own slot held. */
    void* fallback;
    int form;
    size_t count; /* reallocarray's count; the aligned releases' alignment */
    size_t size;
    const void* nothrow;
    void* result;
    /* Kept apart from result because null is an answer too, as from a fallback that failed or that
       freed the block for size 0. */
    int answered;
};
/* The one under way on this thread, on its caller's stack; null for none.
 * A pointer, so that a call saves and restores one word, not the record. */
static THREAD_STATE struct pending_call* pending;
/* A count rather than a flag, so that a call nested in another leaves the thread marked as inside
   until the outermost one leaves. */
THREAD_STATE int vorlap_inside_depth;

void vorlap_release_by_owner(void* block, int form, void* fallback, size_t size, size_t alignment,
                             const void* nothrow) {
    /* The record's count takes the alignment here; libraryFree reads it back for the two aligned
       forms. */
    struct pending_call call = {fallback, form, alignment, size, nothrow, NULL, 0};
    /* The fallback may itself reach a routed slot, as an operator delete that calls free can. The
       inner call then sets its own record, and the outer one must be visible again afterwards. */
    struct pending_call* const saved = pending;
    pending = &call;
    vorlap_enter();
    dbgFree(block);
    vorlap_leave();
    /* call ends with this frame, so pending must not point at it after the return. */
    pending = saved;
}

void* vorlap_resize_by_owner(void* block, size_t count, size_t size, const char* tag, int category, int form,
                             void* fallback) {
    size_t bytes = size;
    /* Checked before anything is touched, so the old block stays valid on failure. With 64-bit
       sizes, a count of 2^33 and a size of 2^31 would wrap to 0 bytes. The plain form skips the
       product and uses size alone. */
    if (form == VORLAP_FORM_RESIZE_ARRAY && __builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return NULL;
    }
    /* count and size stay separate although libvorlap gets their product, since a reallocarray
       fallback takes both. */
    struct pending_call call = {fallback, form, count, size, NULL, NULL, 0};
    struct pending_call* const saved = pending;
    pending = &call;
    vorlap_enter();
    void* result = vorlap_track_realloc_at(block, bytes, tag, category);
    vorlap_leave();
    /* A block libvorlap did not own went to the fallback, whose answer
     * stands (realloc(p, 0) of some allocators returns a block). */
    if (call.answered) result = call.result;
    pending = saved;
    return result;
}

ptrdiff_t vorlap_getdelim_by_owner(char** line, size_t* n, int delimiter, FILE* stream, const char* tag,
                                   int category, void* realloc_fallback) {
    /* The 1 and 0 are fillers: in this form callResize passes on the bytes libvorlap asks for, not
       the record's size. The record stays in place for the whole read, so each growth handed to
       libraryRealloc meets the same fallback, and libvorlap gets the answer from there directly. */
    struct pending_call call = {realloc_fallback, VORLAP_FORM_RESIZE, 1, 0, NULL, NULL, 0};
    struct pending_call* const saved = pending;
    pending = &call;
    vorlap_enter();
    const ptrdiff_t length = vorlap_track_getdelim_at(line, n, delimiter, stream, tag, category);
    vorlap_leave();
    pending = saved;
    return length;
}

/* ------------------------------------------------------------------------
 * libvorlap.so's own free and realloc
 * ---------------------------------------------------------------------- */
static void* library_free_original;
/* Takes the realloc requests that libvorlap makes with no resize under way on the thread. */
static void* library_realloc_original;

static void* callResize(struct pending_call* p, void* block, size_t bytes) {
    /* For 3 elements of 8 bytes libvorlap asks for 24, and the fallback gets (block, 3, 8). Zero
       bytes, which libraryFree also passes when a resize ends in a release, become (block, 0, 8),
       so the fallback sees a product of zero. */
    if (p->form == VORLAP_FORM_RESIZE_ARRAY)
        p->result = ((resize_array_fn)p->fallback)(block, bytes == 0 ? 0 : p->count, p->size);
    else
        p->result = ((resize_fn)p->fallback)(block, bytes);
    p->answered = 1;
    return p->result;
}

static void libraryFree(void* block) {
    /* An aligned tracked block's address: its JVM block goes back. */
    if (vorlap_aligned_maybe(block) && vorlap_aligned_release(block)) return;
    struct pending_call* p = pending;
    /* With no routing call under way there is no slot to answer for, so the block goes to what
       libvorlap's slot held. */
    if (p == NULL || p->fallback == NULL) {
        ((release_fn)LOAD_ACQUIRE(library_free_original))(block);
        return;
    }
    /* Each form is called through its own type and argument order: the sized aligned one takes
       size and then alignment, the aligned nothrow one alignment and then nothrow. */
    switch (p->form) {
        case VORLAP_FORM_RELEASE: ((release_fn)p->fallback)(block); break;
        case VORLAP_FORM_RELEASE_SIZED: ((release_sized_fn)p->fallback)(block, p->size); break;
        case VORLAP_FORM_RELEASE_NOTHROW: ((release_nothrow_fn)p->fallback)(block, p->nothrow); break;
        case VORLAP_FORM_RELEASE_SIZED_ALIGNED:
            ((release_sized_aligned_fn)p->fallback)(block, p->size, p->count);
            break;
        case VORLAP_FORM_RELEASE_ALIGNED_NOTHROW:
            ((release_aligned_nothrow_fn)p->fallback)(block, p->count, p->nothrow);
            break;
        default: callResize(p, block, 0); break; /* realloc(p, 0) of a block the JVM does not own */
    }
}

static void* libraryRealloc(void* block, size_t bytes) {
    struct pending_call* p = pending;
    void* resized = NULL;
    /* Once the block is handled as an aligned one, resized is returned as it stands, null
       included. */
    if (vorlap_aligned_maybe(block) && vorlap_aligned_resize(block, bytes, &resized)) return resized;
    /* A realloc made while a release is under way must not use that record, whose fallback is a
       releasing function with other arguments. */
    if (p == NULL || p->fallback == NULL || (p->form != VORLAP_FORM_RESIZE && p->form != VORLAP_FORM_RESIZE_ARRAY))
        return ((resize_fn)LOAD_ACQUIRE(library_realloc_original))(block, bytes);
    return callResize(p, block, bytes);
}

void* vorlap_library_free(void* original) {
    /* If the slot already holds the dispatcher, storing it as its own original would make
       libraryFree call itself without end. The store comes before the return, so a slot given the
       dispatcher has its original in place. */
    if (original != (void*)libraryFree) STORE_RELEASE(library_free_original, original);
    return (void*)libraryFree;
}

void* vorlap_library_realloc(void* original) {
    /* Keeps the stored original when the slot was already redirected, as for free. */
    if (original != (void*)libraryRealloc) STORE_RELEASE(library_realloc_original, original);
    return (void*)libraryRealloc;
}

/* ------------------------------------------------------------------------
 * One routing function per form and original.
 * ---------------------------------------------------------------------- */
#define ORIGINALS 16
/* One row per form, filled from entry 0 without gaps and not cleared again. Readers can so stop at
   the first null, and a function already handed out keeps its fallback. */
static void* originals[VORLAP_FORM_COUNT][ORIGINALS];
/* Taken to add an original; finding a known one needs no lock. */
static pthread_mutex_t originals_lock = PTHREAD_MUTEX_INITIALIZER;

static int routed_category;
static const char routed_tag[] = "vorlap/routed-resize:0";

void vorlap_set_routed_category(int category) { routed_category = category; }

/* The acquire pairs with the release store in vorlap_routed_for. */
#define ORIGINAL(form, k) LOAD_ACQUIRE(originals[form][k])

/* k is pasted into the function names, so it must be a plain number. Each function reads its own
   entry and passes it on with the matching form, which is what lets libraryFree and libraryRealloc
   cast it back correctly. */
#define ROUTED_SET(k)                                                                                              \
    static void release_##k(void* p) {                                                                             \
        vorlap_release_by_owner(p, VORLAP_FORM_RELEASE, ORIGINAL(VORLAP_FORM_RELEASE, k), 0, 0, NULL);             \
    }                                                                                                              \
    static void release_sized_##k(void* p, size_t n) {                                                             \
        vorlap_release_by_owner(p, VORLAP_FORM_RELEASE_SIZED, ORIGINAL(VORLAP_FORM_RELEASE_SIZED, k), n, 0, NULL); \
    }                                                                                                              \
    static void release_nothrow_##k(void* p, const void* nothrow) {                                                \
        vorlap_release_by_owner(p, VORLAP_FORM_RELEASE_NOTHROW, ORIGINAL(VORLAP_FORM_RELEASE_NOTHROW, k), 0, 0,    \
                                nothrow);                                                                          \
    }                                                                                                              \
    static void release_sized_aligned_##k(void* p, size_t n, size_t alignment) {                                   \
        vorlap_release_by_owner(p, VORLAP_FORM_RELEASE_SIZED_ALIGNED,                                              \
                                ORIGINAL(VORLAP_FORM_RELEASE_SIZED_ALIGNED, k), n, alignment, NULL);               \
    }                                                                                                              \
    static void release_aligned_nothrow_##k(void* p, size_t alignment, const void* nothrow) {                      \
        vorlap_release_by_owner(p, VORLAP_FORM_RELEASE_ALIGNED_NOTHROW,                                            \
                                ORIGINAL(VORLAP_FORM_RELEASE_ALIGNED_NOTHROW, k), 0, alignment, nothrow);          \
    }                                                                                                              \
    /* Another object's own allocations stay its allocator's, so a null                                            \
     * block resizes there. */                                                                                     \
    static void* resize_##k(void* p, size_t n) {                                                                   \
        void* original = ORIGINAL(VORLAP_FORM_RESIZE, k);                                                          \
        if (p == NULL) return ((resize_fn)original)(NULL, n);                                                      \
        return vorlap_resize_by_owner(p, 1, n, routed_tag, routed_category, VORLAP_FORM_RESIZE, original);         \
    }                                                                                                              \
    static void* resize_array_##k(void* p, size_t count, size_t n) {                                               \
        void* original = ORIGINAL(VORLAP_FORM_RESIZE_ARRAY, k);                                                    \
        if (p == NULL) return ((resize_array_fn)original)(NULL, count, n);                                         \
        return vorlap_resize_by_owner(p, count, n, routed_tag, routed_category, VORLAP_FORM_RESIZE_ARRAY,          \
                                      original);                                                                   \
    }

#define ROUTED_ROW(k)                                                               \
    [k] = {                                                                         \
        [VORLAP_FORM_RELEASE] = (void*)release_##k,                                 \
        [VORLAP_FORM_RELEASE_SIZED] = (void*)release_sized_##k,                     \
        [VORLAP_FORM_RELEASE_NOTHROW] = (void*)release_nothrow_##k,                 \
        [VORLAP_FORM_RELEASE_SIZED_ALIGNED] = (void*)release_sized_aligned_##k,     \
        [VORLAP_FORM_RELEASE_ALIGNED_NOTHROW] = (void*)release_aligned_nothrow_##k, \
        [VORLAP_FORM_RESIZE] = (void*)resize_##k,                                   \
        [VORLAP_FORM_RESIZE_ARRAY] = (void*)resize_array_##k,                       \
    }

ROUTED_SET(0)
ROUTED_SET(1)
ROUTED_SET(2)
ROUTED_SET(3)
ROUTED_SET(4)
ROUTED_SET(5)
ROUTED_SET(6)
ROUTED_SET(7)
ROUTED_SET(8)
ROUTED_SET(9)
ROUTED_SET(10)
ROUTED_SET(11)
ROUTED_SET(12)
ROUTED_SET(13)
ROUTED_SET(14)
ROUTED_SET(15)

/* The release and resize forms have the types of free, realloc and reallocarray. */
_Static_assert(__builtin_types_compatible_p(__typeof__(release_0), __typeof__(free)), "release is typed as free");
/* Checking copy 0 is enough, since the same macro expands the others. */
_Static_assert(__builtin_types_compatible_p(__typeof__(resize_0), __typeof__(realloc)), "resize is typed as realloc");
_Static_assert(__builtin_types_compatible_p(__typeof__(resize_array_0), __typeof__(reallocarray)),
               "resize_array is typed as reallocarray");

/* Indexed by entry and then by form, the reverse of originals. */
static void* const routed_sets[][VORLAP_FORM_COUNT] = {
    ROUTED_ROW(0),  ROUTED_ROW(1),  ROUTED_ROW(2),  ROUTED_ROW(3),  ROUTED_ROW(4),  ROUTED_ROW(5),
    ROUTED_ROW(6),  ROUTED_ROW(7),  ROUTED_ROW(8),  ROUTED_ROW(9),  ROUTED_ROW(10), ROUTED_ROW(11),
    ROUTED_ROW(12), ROUTED_ROW(13), ROUTED_ROW(14), ROUTED_ROW(15),
};

/* Raising ORIGINALS without adding sets would let vorlap_routed_for read past the table, so the
   build stops instead. */
_Static_assert(sizeof routed_sets / sizeof routed_sets[0] == ORIGINALS, "one routing set per original");

void* vorlap_routed_for(int form, void* original) {
    if (form < 0 || form >= VORLAP_FORM_COUNT || original == NULL) return NULL;
    /* A first pass without the lock. With originals A and B in entries 0 and 1, a search for B
       ends at entry 1, and one for C meets the null at entry 2 and goes on to the locked pass. */
    for (int k = 0; k < ORIGINALS; ++k) {
        void* seen = ORIGINAL(form, k);
        if (seen == original) return routed_sets[k][form];
        if (seen == NULL) break;
    }
    void* routed = NULL;
    pthread_mutex_lock(&originals_lock);
    /* Starts again from 0, since another thread may have added the same original before this one
       got the lock, and a second entry for it would waste one of the 16. When all entries hold
       other originals, routed stays null. */
    for (int k = 0; k < ORIGINALS && routed == NULL; ++k) {
        /* Relaxed is enough here, as entries change only under this lock. */
        void* seen = LOAD_RELAXED(originals[form][k]);
        if (seen == NULL) {
            /* Published before any slot or lookup can hand the function out. */
            STORE_RELEASE(originals[form][k], original);
            /* Lets the test below accept the entry just claimed, which ends the loop. */
            seen = original;
        }
        if (seen == original) routed = routed_sets[k][form];
    }
    pthread_mutex_unlock(&originals_lock);
    return routed;
}
