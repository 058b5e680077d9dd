/* The functions behind a tracked object's redirected import slots. Its
 * set knows its object by its index (one copy of the set per index), so a
 * function pointer that the object hands elsewhere keeps its category;
 * the calling return address gives the tag. A request made while the
 * thread is already inside libvorlap on a set's behalf (the JVM allocator
 * allocating for itself) goes to the function the slot held. */
#define _GNU_SOURCE
#include "replacements/tracked_sets.h"

#include <vorlap/dbgmalloc.h>
#include <vorlap/track.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include "agent_atomics.h"
#include "replacements/aligned_blocks.h"
#include "replacements/callsite_tags.h"
#include "replacements/java_callers.h"
#include "replacements/owner_routing.h"
#include "unwind/stack_walk.h"

/* Answers the heap requests of tracked objects, and those that a C++ runtime makes on their
   behalf. A slot's function calls the original when the thread is already inside libvorlap;
   otherwise it derives a tag from its return address or an unwound call chain and allocates
   through libvorlap with the depth raised. Resizes go through the owner routing, and releases get
   their functions from there. The shared state is vorlap_loaded_objects and runtime_originals,
   whose originals vorlap_tracked_function and vorlap_runtime_function record before they return
   the function meant for the slot. */
#define CALLER ((uintptr_t)__builtin_return_address(0))

/* A call that came through the object's slot of `function` from outside
 * it: a tail call from the object, or a pointer that it handed elsewhere.
 * The caller's place names it, when a loaded object holds it; else the
 * Java method the thread runs, when the JVM can tell. */
__attribute__((noinline, cold)) static const char* outsideTag(int index, int function, uintptr_t return_address,
                                                               const char* name) {
    /* The offset is 0 because a tag for an outside call names the object and the function, not a
       place inside the object. */
    const struct chain_frame self = {LOAD_RELAXED(vorlap_loaded_objects[index].generation), 0, name};
    struct object_place place;
    unsigned under = 0;
    /* A return address points just after the call, which can already be past the end of the
       calling code when the call comes last. One byte less lies within the call instruction
       itself. */
    const int known = loaded_objects_place_of(return_address - 1, 0, &place, &under);
    /* The offset keeps the return address itself, as tagFor does: a base of 0x7000 and a return
       address of 0x7a10 give 0xa10. */
    const struct chain_frame caller = {place.generation, (uint32_t)(return_address - place.base), place.name};
    const char* tag = NULL;
    uintptr_t method = 0;
    /* The JVM is asked only when no loaded object holds the caller. A method that cannot be named
       leaves tag null, and the next line then makes a tag without a caller. */
    if (!known && vorlap_java_caller(&method)) tag = vorlap_java_caller_tag(&self, function, method);
    if (tag == NULL) tag = vorlap_outside_tag(&self, function, known ? &caller : NULL);
    /* The object's name alone is the last resort when neither table call gives a tag. */
    return tag != NULL ? tag : name;
}

/* Inline in every set: a tag from inside the object costs a range check
 * and a table probe. */
__attribute__((always_inline)) static inline const char* tagFor(int index, int function, uintptr_t return_address) {
    const struct loaded_object* object = &vorlap_loaded_objects[index];
    const uintptr_t start = LOAD_RELAXED(object->start);
    const uintptr_t end = LOAD_RELAXED(object->end);
    const char* name = LOAD_ACQUIRE(object->name);
    /* end is exclusive. A function reached by a tail call returns to its caller's caller, so the
       return address can lie in another object or in generated code even though the request came
       through this object's slot. */
    if (return_address < start || return_address >= end) return outsideTag(index, function, return_address, name);
    /* The offset counts from base, not from start: with a base of 0x1000 and a range that starts
       at 0x5000, a return address of 0x5234 gives 0x4234. */
    return vorlap_tag_at(LOAD_RELAXED(object->generation), name, return_address - LOAD_RELAXED(object->base));
}

/* ------------------------------------------------------------------------
 * Call chains: from the frame that called the agent, up with the objects'
 * unwind tables, as many frames as the tracked object asks for.
 * ---------------------------------------------------------------------- */

/* The calling frame's stack pointer after its call returns, and its frame
 * register (saved in this function's own frame record, which reading the
 * frame address makes it keep). */
#define CALL_SP ((uintptr_t)__builtin_dwarf_cfa())
/* The frame address points at the caller's saved frame register. CALLER, CALL_SP and this macro
   must be expanded in the slot's own function, since in a helper they would describe the call to
   the helper. */
#define CALL_FP (*(const uintptr_t*)__builtin_frame_address(0))

/* The chain from c's frame, which lies in tracked object index; the tag
 * of that frame alone when the walk stops there or the chains are full. */
static const char* chainFrom(int index, int function, struct walk_cursor* c) {
    /* Saved because the walk moves c->pc outwards, while the fallback tag must name the first
       frame. */
    const uintptr_t first_pc = c->pc;
    /* Must not exceed VORLAP_IMPORTS_MAX_FRAMES, the size of frames, as the loop below has no
       other bound. */
    const int wanted = vorlap_loaded_objects[index].frames;
    struct chain_frame frames[VORLAP_IMPORTS_MAX_FRAMES];
    int count = 0;
    /* Both callers have already found the first frame's object, so that frame is recorded before
       any step. The count is tested before the walk, which therefore goes no further than needed.
       With 3 frames wanted and a walk that stops after the second, the chain has 2. */
    do {
        frames[count].object = c->object.generation;
        /* Taken from the object's base, so the same call site has the same offset wherever the
           object is loaded. */
        frames[count].offset = (uint32_t)(c->pc - c->object.base);
        frames[count].name = c->object.name;
        ++count;
    } while (count < wanted && vorlap_walk_next(c));
    /* A chain tag needs at least 2 frames, so a lone frame takes the plain tag, as does a chain
       that finds the table full. */
    const char* chain = count > 1 ? vorlap_chain_tag(frames, count) : NULL;
    return chain != NULL ? chain : tagFor(index, function, first_pc);
}

__attribute__((noinline)) static const char* chainTag(int index, int function, uintptr_t pc, uintptr_t sp,
                                                      uintptr_t fp) {
    struct walk_cursor c;
    /* The order matters: the cursor must be set up before its object can be looked for, and
       c.object means something only once it is found. A call from outside the object fails the
       last test and gets tagFor's outside tag, not a chain that starts in another object's code. */
    if (!vorlap_walk_begin(&c, pc, sp, fp) || !vorlap_walk_find_object(&c) || c.object.tracked != index)
        return tagFor(index, function, pc);
    return chainFrom(index, function, &c);
}

#define FRAMES(i) (vorlap_loaded_objects[i].frames)
/* An object that asks for no more than one frame skips the unwinder. The sets evaluate this before
   they raise the depth for the allocation. */
#define TAG(i, f) (FRAMES(i) > 1 ? chainTag(i, f, CALLER, CALL_SP, CALL_FP) : tagFor(i, f, CALLER))

/* ------------------------------------------------------------------------
 * One set per tracked index. Operator new asks the JVM first, then the
 * operator the slot held, which runs the new-handler and throws
 * std::bad_alloc as it always did; the agent is built with unwind tables,
 * so an exception passes through.
 * ---------------------------------------------------------------------- */
#define CATEGORY(i) (vorlap_loaded_objects[i].category)
/* The entry is untyped, so each use casts it to the type of function f; a wrong cast would pass
   the arguments in the wrong shape. */
#define ORIGINAL(i, f) (vorlap_loaded_objects[i].originals[f])

/* Also the shape of the plain operator new, valloc and pvalloc, whose originals are called through
   it. */
typedef void* (*malloc_fn)(size_t);
typedef void* (*calloc_fn)(size_t, size_t);
typedef char* (*strdup_fn)(const char*);
typedef char* (*strndup_fn)(const char*, size_t);
typedef ssize_t (*getdelim_fn)(char**, size_t*, int, FILE*);
typedef ssize_t (*getline_fn)(char**, size_t*, FILE*);
/* C++ passes std::nothrow by reference, which reaches C as a pointer. */
typedef void* (*new_nothrow_fn)(size_t, const void*);

/* The raised depth sends heap requests made on this thread during dbgMalloc to the originals.
   Without it, one that came through a tracked slot would arrive here again and recurse. */
static void* allocateIn(size_t n, const char* tag, int category) {
    vorlap_enter();
    void* block = dbgMalloc(n, tag, category);
    vorlap_leave();
    return block;
}

static void* newThrowing(size_t size, const char* tag, int category, void* original) {
    /* Operator new must give a non-null block even for 0 bytes, so a request for 0 is made as 1. */
    void* block = allocateIn(size != 0 ? size : 1, tag, category);
    if (block != NULL) return block;
    /* The original gets the size as asked, 0 included. The depth is already back down here, so an
       exception it throws does not leave the thread marked as inside. */
    return ((malloc_fn)original)(size);
}

/* Differs from newThrowing in what follows a null block: the original's nothrow form is asked, and
   its null goes back to the caller. */
static void* newNothrow(size_t size, const void* nothrow, const char* tag, int category, void* original) {
    void* block = allocateIn(size != 0 ? size : 1, tag, category);
    if (block != NULL) return block;
    return ((new_nothrow_fn)original)(size, nothrow);
}

/* Gives an error code as its result and the block through the first argument, unlike the other
   aligned forms, which return the block. */
typedef int (*posix_memalign_fn)(void**, size_t, size_t);
typedef void* (*aligned_fn)(size_t, size_t); /* aligned_alloc, memalign: alignment first; new: size first */
typedef void* (*new_aligned_nothrow_fn)(size_t, size_t, const void*);

/* 64 & 63 is 0, so 64 passes, while 48 & 47 is 32, so 48 fails. 0 needs its own test, since 0 &
   anything is 0. */
static int isPowerOfTwo(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

/* The aligned counterpart of allocateIn, with the same need for the raised depth while the block
   is being made. */
static void* alignedIn(size_t alignment, size_t n, const char* tag, int category) {
    vorlap_enter();
    void* block = vorlap_aligned_allocate(alignment, n, tag, category);
    vorlap_leave();
    return block;
}

/* An alignment that is no power of two is the original's to answer, as
 * its C library does (EINVAL, or rounded up). */
static int posixMemalign(void** out, size_t alignment, size_t n, const char* tag, int category, void* original) {
    /* With 8-byte pointers, an alignment of 4 is a power of two but no multiple of 8, so it goes
       to the original as well. */
    if (!isPowerOfTwo(alignment) || alignment % sizeof(void*) != 0)
        return ((posix_memalign_fn)original)(out, alignment, n);
    /* posix_memalign gives its error as the result and not in errno, so whatever the allocation
       does to errno is undone. */
    const int saved = errno;
    void* block = alignedIn(alignment, n, tag, category);
    errno = saved;
    /* Returns before *out is written, so the caller's pointer keeps its old value on failure. */
    if (block == NULL) return ENOMEM;
    *out = block;
    return 0;
}

/* Serves both aligned_alloc and memalign, which take the same arguments. errno is left as the
   allocation set it, because these functions report failure by a null block and errno. */
static void* alignedAlloc(size_t alignment, size_t n, const char* tag, int category, void* original) {
    if (!isPowerOfTwo(alignment)) return ((aligned_fn)original)(alignment, n);
    return alignedIn(alignment, n, tag, category);
}

/* Asked at run time, as the page size differs between machines. pageAlloc's mask relies on it
   being a power of two. */
static size_t pageSize(void) { return (size_t)sysconf(_SC_PAGESIZE); }

/* pvalloc: whole pages, at least one. */
static void* pageAlloc(size_t n, int whole_pages, const char* tag, int category) {
    const size_t page = pageSize();
    /* valloc passes 0 here and keeps its size as asked; only the page alignment applies to it. */
    if (whole_pages) {
        /* Tested before the sum below can wrap: with 4096-byte pages, SIZE_MAX - 4094 plus 4095
           would be 0, and the caller would get a block far smaller than it asked for. */
        if (n > SIZE_MAX - (page - 1)) {
            errno = ENOMEM;
            return NULL;
        }
        /* With 4096-byte pages, 5000 becomes 9095 and the mask cuts that to 8192, while 4096 stays
           4096. */
        n = n == 0 ? page : (n + page - 1) & ~(page - 1);
    }
    return alignedIn(page, n, tag, category);
}

/* A size that no block at alignment can have is refused here: the C++
 * runtime's own aligned operator rounds the size up to the alignment, which
 * wraps to a tiny block. The plain operator new, asked for all of memory,
 * runs the new-handler and throws std::bad_alloc as the standard says. */
static void* newAligned(size_t size, size_t alignment, const void* nothrow, const char* tag, int category,
                        void* original, void* plain_original) {
    /* An alignment that is no power of two skips the JVM and leaves the answer to the original.
       Size 0 is made as 1, as in newThrowing. */
    void* block = isPowerOfTwo(alignment) ? alignedIn(alignment, size != 0 ? size : 1, tag, category) : NULL;
    if (block != NULL) return block;
    /* Reached only when the JVM gave no block. With an alignment of 64, a size of SIZE_MAX - 10 is
       caught here, since the next multiple of 64 lies beyond SIZE_MAX. */
    if (isPowerOfTwo(alignment) && size > SIZE_MAX - alignment) {
        /* A nothrow form reports failure by null, so it must return before the throwing operator
           below is asked. */
        if (nothrow != NULL) return NULL;
        /* When no plain operator is known, the request falls through to the aligned original. */
        if (plain_original != NULL) return ((malloc_fn)plain_original)(SIZE_MAX);
    }
    if (nothrow != NULL) return ((new_aligned_nothrow_fn)original)(size, alignment, nothrow);
    /* Size comes first here and alignment second, the reverse of the call in alignedAlloc,
       although both go through aligned_fn. */
    return ((aligned_fn)original)(size, alignment);
}

/* The index is a constant in each function. Each tests vorlap_inside before it builds a tag, so a
   nested request reaches the original without an unwind or a table lookup. getline and getdelim
   hand on the realloc original, because only their buffer's growth needs a fallback; if it is
   null, libraryRealloc uses what libvorlap's own slot held. The throwing aligned operators also
   pass the plain operator of the same kind, single or array, for the sizes that newAligned
   refuses. */
#define TRACKED_SET(i)                                                                                          \
    static void* malloc_##i(size_t n) {                                                                         \
        if (vorlap_inside()) return ((malloc_fn)ORIGINAL(i, VORLAP_HF_MALLOC))(n);                              \
        return allocateIn(n, TAG(i, VORLAP_HF_MALLOC), CATEGORY(i));                                            \
    }                                                                                                           \
    static void* calloc_##i(size_t count, size_t n) {                                                           \
        if (vorlap_inside()) return ((calloc_fn)ORIGINAL(i, VORLAP_HF_CALLOC))(count, n);                       \
        const char* tag = TAG(i, VORLAP_HF_CALLOC);                                                             \
        vorlap_enter();                                                                                         \
        void* block = dbgCalloc(count, n, tag, CATEGORY(i));                                                    \
        vorlap_leave();                                                                                         \
        return block;                                                                                           \
    }                                                                                                           \
    static void* realloc_##i(void* p, size_t n) {                                                               \
        if (vorlap_inside()) return ((void* (*)(void*, size_t))ORIGINAL(i, VORLAP_HF_REALLOC))(p, n);           \
        return vorlap_resize_by_owner(p, 1, n, TAG(i, VORLAP_HF_REALLOC), CATEGORY(i), VORLAP_FORM_RESIZE,      \
                                      ORIGINAL(i, VORLAP_HF_REALLOC));                                          \
    }                                                                                                           \
    static void* reallocarray_##i(void* p, size_t count, size_t n) {                                            \
        if (vorlap_inside())                                                                                    \
            return ((void* (*)(void*, size_t, size_t))ORIGINAL(i, VORLAP_HF_REALLOCARRAY))(p, count, n);        \
        return vorlap_resize_by_owner(p, count, n, TAG(i, VORLAP_HF_REALLOCARRAY), CATEGORY(i),                 \
                                      VORLAP_FORM_RESIZE_ARRAY, ORIGINAL(i, VORLAP_HF_REALLOCARRAY));           \
    }                                                                                                           \
    static char* strdup_##i(const char* s) {                                                                    \
        if (vorlap_inside()) return ((strdup_fn)ORIGINAL(i, VORLAP_HF_STRDUP))(s);                              \
        const char* tag = TAG(i, VORLAP_HF_STRDUP);                                                             \
        vorlap_enter();                                                                                         \
        char* copy = dbgStrdup(s, tag, CATEGORY(i));                                                            \
        vorlap_leave();                                                                                         \
        return copy;                                                                                            \
    }                                                                                                           \
    static char* strndup_##i(const char* s, size_t n) {                                                         \
        if (vorlap_inside()) return ((strndup_fn)ORIGINAL(i, VORLAP_HF_STRNDUP))(s, n);                         \
        const char* tag = TAG(i, VORLAP_HF_STRNDUP);                                                            \
        vorlap_enter();                                                                                         \
        char* copy = vorlap_track_strndup_at(s, n, tag, CATEGORY(i));                                           \
        vorlap_leave();                                                                                         \
        return copy;                                                                                            \
    }                                                                                                           \
    static ssize_t getline_##i(char** line, size_t* n, FILE* stream) {                                          \
        if (vorlap_inside()) return ((getline_fn)ORIGINAL(i, VORLAP_HF_GETLINE))(line, n, stream);              \
        return (ssize_t)vorlap_getdelim_by_owner(line, n, '\n', stream, TAG(i, VORLAP_HF_GETLINE), CATEGORY(i), \
                                                 ORIGINAL(i, VORLAP_HF_REALLOC));                               \
    }                                                                                                           \
    static ssize_t getdelim_##i(char** line, size_t* n, int delimiter, FILE* stream) {                          \
        if (vorlap_inside()) return ((getdelim_fn)ORIGINAL(i, VORLAP_HF_GETDELIM))(line, n, delimiter, stream); \
        return (ssize_t)vorlap_getdelim_by_owner(line, n, delimiter, stream, TAG(i, VORLAP_HF_GETDELIM),        \
                                                 CATEGORY(i), ORIGINAL(i, VORLAP_HF_REALLOC));                  \
    }                                                                                                           \
    static void* new_##i(size_t n) {                                                                            \
        if (vorlap_inside()) return ((malloc_fn)ORIGINAL(i, VORLAP_HF_NEW))(n);                                 \
        return newThrowing(n, TAG(i, VORLAP_HF_NEW), CATEGORY(i), ORIGINAL(i, VORLAP_HF_NEW));                  \
    }                                                                                                           \
    static void* new_array_##i(size_t n) {                                                                      \
        if (vorlap_inside()) return ((malloc_fn)ORIGINAL(i, VORLAP_HF_NEW_ARRAY))(n);                           \
        return newThrowing(n, TAG(i, VORLAP_HF_NEW_ARRAY), CATEGORY(i), ORIGINAL(i, VORLAP_HF_NEW_ARRAY));      \
    }                                                                                                           \
    static void* new_nothrow_##i(size_t n, const void* nothrow) {                                               \
        if (vorlap_inside()) return ((new_nothrow_fn)ORIGINAL(i, VORLAP_HF_NEW_NOTHROW))(n, nothrow);           \
        return newNothrow(n, nothrow, TAG(i, VORLAP_HF_NEW_NOTHROW), CATEGORY(i),                               \
                          ORIGINAL(i, VORLAP_HF_NEW_NOTHROW));                                                  \
    }                                                                                                           \
    static void* new_array_nothrow_##i(size_t n, const void* nothrow) {                                         \
        if (vorlap_inside()) return ((new_nothrow_fn)ORIGINAL(i, VORLAP_HF_NEW_ARRAY_NOTHROW))(n, nothrow);     \
        return newNothrow(n, nothrow, TAG(i, VORLAP_HF_NEW_ARRAY_NOTHROW), CATEGORY(i),                         \
                          ORIGINAL(i, VORLAP_HF_NEW_ARRAY_NOTHROW));                                            \
    }                                                                                                           \
    static int posix_memalign_##i(void** out, size_t alignment, size_t n) {                                     \
        void* original = ORIGINAL(i, VORLAP_HF_POSIX_MEMALIGN);                                                 \
        if (vorlap_inside()) return ((posix_memalign_fn)original)(out, alignment, n);                           \
        return posixMemalign(out, alignment, n, TAG(i, VORLAP_HF_POSIX_MEMALIGN), CATEGORY(i), original);       \
    }                                                                                                           \
    static void* aligned_alloc_##i(size_t alignment, size_t n) {                                                \
        void* original = ORIGINAL(i, VORLAP_HF_ALIGNED_ALLOC);                                                  \
        if (vorlap_inside()) return ((aligned_fn)original)(alignment, n);                                       \
        return alignedAlloc(alignment, n, TAG(i, VORLAP_HF_ALIGNED_ALLOC), CATEGORY(i), original);              \
    }                                                                                                           \
    static void* memalign_##i(size_t alignment, size_t n) {                                                     \
        void* original = ORIGINAL(i, VORLAP_HF_MEMALIGN);                                                       \
        if (vorlap_inside()) return ((aligned_fn)original)(alignment, n);                                       \
        return alignedAlloc(alignment, n, TAG(i, VORLAP_HF_MEMALIGN), CATEGORY(i), original);                   \
    }                                                                                                           \
    static void* valloc_##i(size_t n) {                                                                         \
        if (vorlap_inside()) return ((malloc_fn)ORIGINAL(i, VORLAP_HF_VALLOC))(n);                              \
        return pageAlloc(n, 0, TAG(i, VORLAP_HF_VALLOC), CATEGORY(i));                                          \
    }                                                                                                           \
    static void* pvalloc_##i(size_t n) {                                                                        \
        if (vorlap_inside()) return ((malloc_fn)ORIGINAL(i, VORLAP_HF_PVALLOC))(n);                             \
        return pageAlloc(n, 1, TAG(i, VORLAP_HF_PVALLOC), CATEGORY(i));                                         \
    }                                                                                                           \
    static void* new_aligned_##i(size_t n, size_t alignment) {                                                  \
        void* original = ORIGINAL(i, VORLAP_HF_NEW_ALIGNED);                                                    \
        if (vorlap_inside()) return ((aligned_fn)original)(n, alignment);                                       \
        return newAligned(n, alignment, NULL, TAG(i, VORLAP_HF_NEW_ALIGNED), CATEGORY(i), original,             \
                          ORIGINAL(i, VORLAP_HF_NEW));                                                          \
    }                                                                                                           \
    static void* new_array_aligned_##i(size_t n, size_t alignment) {                                            \
        void* original = ORIGINAL(i, VORLAP_HF_NEW_ARRAY_ALIGNED);                                              \
        if (vorlap_inside()) return ((aligned_fn)original)(n, alignment);                                       \
        return newAligned(n, alignment, NULL, TAG(i, VORLAP_HF_NEW_ARRAY_ALIGNED), CATEGORY(i), original,       \
                          ORIGINAL(i, VORLAP_HF_NEW_ARRAY));                                                    \
    }                                                                                                           \
    static void* new_aligned_nothrow_##i(size_t n, size_t alignment, const void* nothrow) {                     \
        void* original = ORIGINAL(i, VORLAP_HF_NEW_ALIGNED_NOTHROW);                                            \
        if (vorlap_inside()) return ((new_aligned_nothrow_fn)original)(n, alignment, nothrow);                  \
        return newAligned(n, alignment, nothrow, TAG(i, VORLAP_HF_NEW_ALIGNED_NOTHROW), CATEGORY(i), original,  \
                          NULL);                                                                                \
    }                                                                                                           \
    static void* new_array_aligned_nothrow_##i(size_t n, size_t alignment, const void* nothrow) {               \
        void* original = ORIGINAL(i, VORLAP_HF_NEW_ARRAY_ALIGNED_NOTHROW);                                      \
        if (vorlap_inside()) return ((new_aligned_nothrow_fn)original)(n, alignment, nothrow);                  \
        return newAligned(n, alignment, nothrow, TAG(i, VORLAP_HF_NEW_ARRAY_ALIGNED_NOTHROW), CATEGORY(i),      \
                          original, NULL);                                                                      \
    }

/* Releases are the routing set's: ownership decides, with the slot's
 * original as the fallback. */
#define TRACKED_TABLE(i)                                                              \
    [i] = {                                                                           \
        [VORLAP_HF_MALLOC] = (void*)malloc_##i,                                       \
        [VORLAP_HF_CALLOC] = (void*)calloc_##i,                                       \
        [VORLAP_HF_REALLOC] = (void*)realloc_##i,                                     \
        [VORLAP_HF_REALLOCARRAY] = (void*)reallocarray_##i,                           \
        [VORLAP_HF_STRDUP] = (void*)strdup_##i,                                       \
        [VORLAP_HF_STRDUP_INTERNAL] = (void*)strdup_##i,                              \
        [VORLAP_HF_STRNDUP] = (void*)strndup_##i,                                     \
        [VORLAP_HF_STRNDUP_INTERNAL] = (void*)strndup_##i,                            \
        [VORLAP_HF_GETLINE] = (void*)getline_##i,                                     \
        [VORLAP_HF_GETDELIM] = (void*)getdelim_##i,                                   \
        [VORLAP_HF_GETDELIM_INTERNAL] = (void*)getdelim_##i,                          \
        [VORLAP_HF_NEW] = (void*)new_##i,                                             \
        [VORLAP_HF_NEW_ARRAY] = (void*)new_array_##i,                                 \
        [VORLAP_HF_NEW_NOTHROW] = (void*)new_nothrow_##i,                             \
        [VORLAP_HF_NEW_ARRAY_NOTHROW] = (void*)new_array_nothrow_##i,                 \
        [VORLAP_HF_POSIX_MEMALIGN] = (void*)posix_memalign_##i,                       \
        [VORLAP_HF_ALIGNED_ALLOC] = (void*)aligned_alloc_##i,                         \
        [VORLAP_HF_MEMALIGN] = (void*)memalign_##i,                                   \
        [VORLAP_HF_VALLOC] = (void*)valloc_##i,                                       \
        [VORLAP_HF_PVALLOC] = (void*)pvalloc_##i,                                     \
        [VORLAP_HF_NEW_ALIGNED] = (void*)new_aligned_##i,                             \
        [VORLAP_HF_NEW_ARRAY_ALIGNED] = (void*)new_array_aligned_##i,                 \
        [VORLAP_HF_NEW_ALIGNED_NOTHROW] = (void*)new_aligned_nothrow_##i,             \
        [VORLAP_HF_NEW_ARRAY_ALIGNED_NOTHROW] = (void*)new_array_aligned_nothrow_##i, \
    }

/* Every tracked index, for the sets and their table. */
#define EACH_TRACKED_INDEX(X)                                                                       \
    X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16)     \
    X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31) X(32) \
    X(33) X(34) X(35) X(36) X(37) X(38) X(39) X(40) X(41) X(42) X(43) X(44) X(45) X(46) X(47) X(48) \
    X(49) X(50) X(51) X(52) X(53) X(54) X(55) X(56) X(57) X(58) X(59) X(60) X(61) X(62) X(63)
/* The list above is written out by hand and cannot follow the constant, so a change to
   VORLAP_IMPORTS_MAX_TRACKED stops the build until the list matches. */
_Static_assert(64 == VORLAP_IMPORTS_MAX_TRACKED, "a set of functions for each tracked index");

/* Defines the functions whose addresses tracked_sets takes, so it has to come before that table. */
EACH_TRACKED_INDEX(TRACKED_SET)

/* Each function has the type of the one whose slot it takes. */
#define SAME_TYPE(ours, theirs) \
    _Static_assert(__builtin_types_compatible_p(__typeof__(ours), __typeof__(theirs)), #ours " is typed as " #theirs)
SAME_TYPE(malloc_0, malloc);
/* Index 0 stands for the rest, which the same macro expands. The operators new have no declaration
   in C to compare with, so none of them is checked here. */
SAME_TYPE(calloc_0, calloc);
SAME_TYPE(realloc_0, realloc);
SAME_TYPE(reallocarray_0, reallocarray);
SAME_TYPE(strdup_0, strdup);
SAME_TYPE(strndup_0, strndup);
SAME_TYPE(getline_0, getline);
SAME_TYPE(getdelim_0, getdelim);
SAME_TYPE(posix_memalign_0, posix_memalign);
SAME_TYPE(aligned_alloc_0, aligned_alloc);
SAME_TYPE(memalign_0, memalign);
SAME_TYPE(valloc_0, valloc);
SAME_TYPE(pvalloc_0, pvalloc);

/* Adds the comma between rows, which EACH_TRACKED_INDEX does not put between its items. */
#define TRACKED_ROW(i) TRACKED_TABLE(i),
/* The rows name no release functions, so those entries are null, which vorlap_tracked_lookup takes
   as the sign to route by owner. */
static void* const tracked_sets[][VORLAP_HF_COUNT] = {EACH_TRACKED_INDEX(TRACKED_ROW)};
/* The highest row index sets the table's length, so a list that ends too early stops the build. */
_Static_assert(sizeof tracked_sets / sizeof tracked_sets[0] == VORLAP_IMPORTS_MAX_TRACKED,
               "one set of functions per tracked index");

/* Gives the function to put into a slot that held original. index and function are used unchecked
   and must be in range. from_slot changes by a plain read and write, so calls for one index must
   not overlap. */
void* vorlap_tracked_function(int index, int function, void* original) {
    struct loaded_object* t = &vorlap_loaded_objects[index];
    /* One bit per function marks an original already recorded from a slot; function 3 has the bit
       of value 8. The first original stays, so a later slot of the same function does not change
       where nested requests go. The 64-bit constant keeps the shift valid for functions above 31. */
    if (!(t->from_slot & (UINT64_C(1) << function))) {
        /* Stored before the function is returned, so a slot redirected to it finds the original in
           place. */
        STORE_RELEASE(t->originals[function], original);
        t->from_slot |= UINT64_C(1) << function;
    }
    /* This slot's own original goes along even when an earlier one was kept, since a release is
       routed by what its slot held. */
    return vorlap_tracked_lookup(index, function, original);
}

/* Records nothing in the object, unlike vorlap_tracked_function. An allocating function gets its
   set's entry whatever found is. A release gets the routing function whose fallback is found, or
   null when vorlap_routed_for has none to give. */
void* vorlap_tracked_lookup(int index, int function, void* found) {
    /* A tracked set has no releases of its own: ownership decides. */
    if (tracked_sets[index][function] == NULL) return vorlap_routed_for(vorlap_form_of(function), found);
    return tracked_sets[index][function];
}

/* ------------------------------------------------------------------------
 * A C++ runtime's own operator new slots: what libstdc++'s (or libc++'s)
 * out-of-line code allocates, on behalf of whoever called that code. The
 * first frame outside the runtime names the requester; a tracked object
 * gets the request under its category, tagged there, and anyone else the
 * operator the slot held, with its semantics.
 * ---------------------------------------------------------------------- */
#define RUNTIME_FRAMES 8 /* the runtime's own frames a search passes */

/* One original per runtime and operator, kept from the first call of vorlap_runtime_function; the
   entries of other functions stay null. */
static void* runtime_originals[VORLAP_RUNTIMES][VORLAP_HF_COUNT];

/* The tag of the request's first frame outside the runtime, and its tracked
 * index; null when that frame is not a tracked object's, or cannot be had. */
__attribute__((always_inline)) static inline const char* requesterTag(int function, uintptr_t pc, uintptr_t sp,
                                                                    uintptr_t fp, int* index) {
    struct walk_cursor c;
    /* A null tag makes the callers use the original operator, so a failed walk loses the tracking
       but not the request. */
    if (!vorlap_walk_begin(&c, pc, sp, fp)) return NULL;
    for (int steps = 0;; ++steps) {
        /* Repeated for each frame, so that the test below looks at the object of the frame now
           reached. */
        if (!vorlap_walk_find_object(&c)) return NULL;
        if (!c.object.runtime) break;
        /* Steps 0 to 7 can pass 8 frames of the runtime; if the ninth still lies in it, the search
           gives up. It also ends when the walk cannot go further up. */
        if (steps == RUNTIME_FRAMES || !vorlap_walk_up(&c)) return NULL;
    }
    const int i = c.object.tracked;
    /* The range is tested first, because i indexes the table in the same condition. An index
       outside it, or an entry that is not in use, counts as an untracked requester. */
    if (i < 0 || i >= VORLAP_IMPORTS_MAX_TRACKED || !LOAD_ACQUIRE(vorlap_loaded_objects[i].in_use))
        return NULL;
    *index = i;
    /* The cursor already stands on the requester's frame, so the tag starts there and leaves out
       the runtime's frames passed on the way. */
    return FRAMES(i) > 1 ? chainFrom(i, function, &c) : tagFor(i, function, c.pc);
}

/* nothrow: the std::nothrow argument of the nothrow forms, null for the
 * throwing ones. */
__attribute__((noinline)) static void* runtimeNew(int runtime, int function, size_t n, const void* nothrow,
                                                  uintptr_t pc, uintptr_t sp, uintptr_t fp) {
    /* The acquire pairs with the release exchange in vorlap_runtime_function. */
    void* original = LOAD_ACQUIRE(runtime_originals[runtime][function]);
    /* Read only when a tag came back, and requesterTag has set it by then, so -1 does not reach
       CATEGORY. */
    int index = -1;
    /* A request made while the thread is inside libvorlap skips the walk and, with its null tag,
       goes to the original, as it does in the tracked sets. */
    const char* tag = vorlap_inside() ? NULL : requesterTag(function, pc, sp, fp, &index);
    /* Decides the signature as well: the nothrow originals take a second argument that the
       throwing ones do not have. */
    if (nothrow != NULL)
        return tag != NULL ? newNothrow(n, nothrow, tag, CATEGORY(index), original)
                           : ((new_nothrow_fn)original)(n, nothrow);
    return tag != NULL ? newThrowing(n, tag, CATEGORY(index), original) : ((malloc_fn)original)(n);
}

/* The same for the std::align_val_t forms. */
__attribute__((noinline)) static void* runtimeNewAligned(int runtime, int function, size_t n, size_t alignment,
                                                         const void* nothrow, uintptr_t pc, uintptr_t sp,
                                                         uintptr_t fp) {
    void* original = LOAD_ACQUIRE(runtime_originals[runtime][function]);
    int index = -1;
    const char* tag = vorlap_inside() ? NULL : requesterTag(function, pc, sp, fp, &index);
    /* The plain single-object operator is passed for the array form too. newAligned asks it only
       for a throwing request whose size cannot be rounded up. It is null until that slot of the
       runtime has been met, and the aligned original then answers. */
    if (tag != NULL)
        return newAligned(n, alignment, nothrow, tag, CATEGORY(index), original,
                          LOAD_ACQUIRE(runtime_originals[runtime][VORLAP_HF_NEW]));
    /* An untracked requester gets the original for each size, without the refusal of huge ones
       that newAligned makes. */
    if (nothrow != NULL) return ((new_aligned_nothrow_fn)original)(n, alignment, nothrow);
    return ((aligned_fn)original)(n, alignment);
}

/* These functions do little but capture their caller's pc, stack pointer and frame register, which
   must happen in the function that the slot calls. The test for a nested request is left to
   runtimeNew and runtimeNewAligned. */
#define RUNTIME_SET(r)                                                                                               \
    static void* runtime_new_##r(size_t n) {                                                                         \
        return runtimeNew(r, VORLAP_HF_NEW, n, NULL, CALLER, CALL_SP, CALL_FP);                                      \
    }                                                                                                                \
    static void* runtime_new_array_##r(size_t n) {                                                                   \
        return runtimeNew(r, VORLAP_HF_NEW_ARRAY, n, NULL, CALLER, CALL_SP, CALL_FP);                                \
    }                                                                                                                \
    static void* runtime_new_nothrow_##r(size_t n, const void* nothrow) {                                            \
        return runtimeNew(r, VORLAP_HF_NEW_NOTHROW, n, nothrow, CALLER, CALL_SP, CALL_FP);                           \
    }                                                                                                                \
    static void* runtime_new_array_nothrow_##r(size_t n, const void* nothrow) {                                      \
        return runtimeNew(r, VORLAP_HF_NEW_ARRAY_NOTHROW, n, nothrow, CALLER, CALL_SP, CALL_FP);                     \
    }                                                                                                                \
    static void* runtime_new_aligned_##r(size_t n, size_t alignment) {                                               \
        return runtimeNewAligned(r, VORLAP_HF_NEW_ALIGNED, n, alignment, NULL, CALLER, CALL_SP, CALL_FP);            \
    }                                                                                                                \
    static void* runtime_new_array_aligned_##r(size_t n, size_t alignment) {                                         \
        return runtimeNewAligned(r, VORLAP_HF_NEW_ARRAY_ALIGNED, n, alignment, NULL, CALLER, CALL_SP, CALL_FP);      \
    }                                                                                                                \
    static void* runtime_new_aligned_nothrow_##r(size_t n, size_t alignment, const void* nothrow) {                  \
        return runtimeNewAligned(r, VORLAP_HF_NEW_ALIGNED_NOTHROW, n, alignment, nothrow, CALLER, CALL_SP, CALL_FP); \
    }                                                                                                                \
    static void* runtime_new_array_aligned_nothrow_##r(size_t n, size_t alignment, const void* nothrow) {            \
        return runtimeNewAligned(r, VORLAP_HF_NEW_ARRAY_ALIGNED_NOTHROW, n, alignment, nothrow, CALLER, CALL_SP,     \
                          CALL_FP);                                                                                  \
    }

/* One copy per runtime, so that each knows its row of runtime_originals as a constant. */
RUNTIME_SET(0)
RUNTIME_SET(1)

#define RUNTIME_FUNCTIONS(r)                                                                  \
    [r] = {                                                                                   \
        [VORLAP_HF_NEW] = (void*)runtime_new_##r,                                             \
        [VORLAP_HF_NEW_ARRAY] = (void*)runtime_new_array_##r,                                 \
        [VORLAP_HF_NEW_NOTHROW] = (void*)runtime_new_nothrow_##r,                             \
        [VORLAP_HF_NEW_ARRAY_NOTHROW] = (void*)runtime_new_array_nothrow_##r,                 \
        [VORLAP_HF_NEW_ALIGNED] = (void*)runtime_new_aligned_##r,                             \
        [VORLAP_HF_NEW_ARRAY_ALIGNED] = (void*)runtime_new_array_aligned_##r,                 \
        [VORLAP_HF_NEW_ALIGNED_NOTHROW] = (void*)runtime_new_aligned_nothrow_##r,             \
        [VORLAP_HF_NEW_ARRAY_ALIGNED_NOTHROW] = (void*)runtime_new_array_aligned_nothrow_##r, \
    }

static void* const runtime_sets[][VORLAP_HF_COUNT] = {RUNTIME_FUNCTIONS(0), RUNTIME_FUNCTIONS(1)};
/* Raising VORLAP_RUNTIMES calls for another RUNTIME_SET and another row, and the build stops until
   the row is there. */
_Static_assert(sizeof runtime_sets / sizeof runtime_sets[0] == VORLAP_RUNTIMES, "one set per C++ runtime");

void* vorlap_runtime_function(int runtime, int function, void* original) {
    /* Other functions have no entry in runtime_sets, and a null original would leave runtimeNew
       nothing to call. */
    if (!vorlap_is_operator_new(function) || original == NULL) return NULL;
    void* expected = NULL;
    /* Stores original only while the entry is still null. A later call, for a second slot or for
       one that already holds the function returned here, keeps the first original; otherwise
       runtimeNew could end up calling itself. A failed exchange needs no handling, since the entry
       is then already filled. */
    __atomic_compare_exchange_n(&runtime_originals[runtime][function], &expected, original, 0, __ATOMIC_RELEASE,
                                __ATOMIC_RELAXED);
    /* The entry has been filled by now, by this call or an earlier one, so a slot given this
       function has an original to fall back on. */
    return runtime_sets[runtime][function];
}
