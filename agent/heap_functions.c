/* The heap functions' symbols and forms. */
#define _GNU_SOURCE
#include "heap_functions.h"

#include <stdint.h>
#include <string.h>

#include "agent_atomics.h"
#include "objects/elf_view.h"

const char* const vorlap_heap_symbols[VORLAP_HF_COUNT] = {
    [VORLAP_HF_MALLOC] = "malloc",
    [VORLAP_HF_CALLOC] = "calloc",
    [VORLAP_HF_REALLOC] = "realloc",
    [VORLAP_HF_REALLOCARRAY] = "reallocarray",
    [VORLAP_HF_FREE] = "free",
    [VORLAP_HF_STRDUP] = "strdup",
    [VORLAP_HF_STRDUP_INTERNAL] = "__strdup",
    [VORLAP_HF_STRNDUP] = "strndup",
    [VORLAP_HF_STRNDUP_INTERNAL] = "__strndup",
    [VORLAP_HF_GETLINE] = "getline",
    [VORLAP_HF_GETDELIM] = "getdelim",
    [VORLAP_HF_GETDELIM_INTERNAL] = "__getdelim",
    [VORLAP_HF_NEW] = "_Znwm",
    [VORLAP_HF_NEW_ARRAY] = "_Znam",
    [VORLAP_HF_NEW_NOTHROW] = "_ZnwmRKSt9nothrow_t",
    [VORLAP_HF_NEW_ARRAY_NOTHROW] = "_ZnamRKSt9nothrow_t",
    [VORLAP_HF_DELETE] = "_ZdlPv",
    [VORLAP_HF_DELETE_ARRAY] = "_ZdaPv",
    [VORLAP_HF_DELETE_SIZED] = "_ZdlPvm",
    [VORLAP_HF_DELETE_ARRAY_SIZED] = "_ZdaPvm",
    [VORLAP_HF_DELETE_NOTHROW] = "_ZdlPvRKSt9nothrow_t",
    [VORLAP_HF_DELETE_ARRAY_NOTHROW] = "_ZdaPvRKSt9nothrow_t",
    [VORLAP_HF_POSIX_MEMALIGN] = "posix_memalign",
    [VORLAP_HF_ALIGNED_ALLOC] = "aligned_alloc",
    [VORLAP_HF_MEMALIGN] = "memalign",
    [VORLAP_HF_VALLOC] = "valloc",
    [VORLAP_HF_PVALLOC] = "pvalloc",
    [VORLAP_HF_NEW_ALIGNED] = "_ZnwmSt11align_val_t",
    [VORLAP_HF_NEW_ARRAY_ALIGNED] = "_ZnamSt11align_val_t",
    [VORLAP_HF_NEW_ALIGNED_NOTHROW] = "_ZnwmSt11align_val_tRKSt9nothrow_t",
    [VORLAP_HF_NEW_ARRAY_ALIGNED_NOTHROW] = "_ZnamSt11align_val_tRKSt9nothrow_t",
    [VORLAP_HF_DELETE_ALIGNED] = "_ZdlPvSt11align_val_t",
    [VORLAP_HF_DELETE_ARRAY_ALIGNED] = "_ZdaPvSt11align_val_t",
    [VORLAP_HF_DELETE_SIZED_ALIGNED] = "_ZdlPvmSt11align_val_t",
    [VORLAP_HF_DELETE_ARRAY_SIZED_ALIGNED] = "_ZdaPvmSt11align_val_t",
    [VORLAP_HF_DELETE_ALIGNED_NOTHROW] = "_ZdlPvSt11align_val_tRKSt9nothrow_t",
    [VORLAP_HF_DELETE_ARRAY_ALIGNED_NOTHROW] = "_ZdaPvSt11align_val_tRKSt9nothrow_t",
};

/* Sets of functions are kept as bits (1 << function). */
_Static_assert(VORLAP_HF_COUNT <= 64, "a set of heap functions fits in 64 bits");

/* Every relocation of every object a scan treats asks this (a C++
 * runtime has thousands), so the symbols are found by a hash of the name
 * rather than compared one by one: open addressing, each slot the hash
 * and one plus the function. Built on first use by whichever thread gets
 * there; builders write the same words, and the release of `built` makes
 * them visible to a reader that acquires it. */
#define HEAP_SLOTS 128
_Static_assert(VORLAP_HF_COUNT * 2 <= HEAP_SLOTS, "the table at most half full");
static uint64_t heap_slots[HEAP_SLOTS]; /* hash << 8 | (function + 1); 0 empty */
static size_t longest;                  /* the longest symbol's length */
static int built;

static void build(void) {
    size_t most = 0;
    for (int f = 0; f < VORLAP_HF_COUNT; ++f) {
        const size_t length = strlen(vorlap_heap_symbols[f]);
        if (length > most) most = length;
        uint32_t hash = 0;
        vorlap_name_hash(vorlap_heap_symbols[f], length, &hash);
        size_t slot = hash & (HEAP_SLOTS - 1);
        for (;;) {
            const uint64_t seen = LOAD_RELAXED(heap_slots[slot]);
            if (seen == 0 || (int)(seen & 0xff) == f + 1) break;
            slot = (slot + 1) & (HEAP_SLOTS - 1);
        }
        STORE_RELAXED(heap_slots[slot], (uint64_t)hash << 8 | (uint64_t)(f + 1));
    }
    STORE_RELAXED(longest, most);
    STORE_RELEASE(built, 1);
}

int vorlap_heap_function_of(const char* symbol) {
    /* Of C++'s names, only operators new and delete are ours. */
    if (symbol[0] == '_' && symbol[1] == 'Z' && symbol[2] != 'n' && symbol[2] != 'd') return -1;
    if (!LOAD_ACQUIRE(built)) build();
    uint32_t hash;
    /* A mangled name runs to hundreds of characters; no heap symbol does. */
    if (!vorlap_name_hash(symbol, LOAD_RELAXED(longest), &hash)) return -1;
    for (size_t slot = hash & (HEAP_SLOTS - 1);; slot = (slot + 1) & (HEAP_SLOTS - 1)) {
        const uint64_t seen = LOAD_RELAXED(heap_slots[slot]);
        if (seen == 0) return -1;
        const int f = (int)(seen & 0xff) - 1;
        if ((uint32_t)(seen >> 8) == hash && strcmp(symbol, vorlap_heap_symbols[f]) == 0) return f;
    }
}

int vorlap_form_of(int function) {
    switch (function) {
        case VORLAP_HF_FREE:
        case VORLAP_HF_DELETE:
        case VORLAP_HF_DELETE_ARRAY:
            return VORLAP_FORM_RELEASE;
        case VORLAP_HF_DELETE_SIZED:
        case VORLAP_HF_DELETE_ARRAY_SIZED:
        case VORLAP_HF_DELETE_ALIGNED:
        case VORLAP_HF_DELETE_ARRAY_ALIGNED:
            return VORLAP_FORM_RELEASE_SIZED;
        case VORLAP_HF_DELETE_NOTHROW:
        case VORLAP_HF_DELETE_ARRAY_NOTHROW:
            return VORLAP_FORM_RELEASE_NOTHROW;
        case VORLAP_HF_DELETE_SIZED_ALIGNED:
        case VORLAP_HF_DELETE_ARRAY_SIZED_ALIGNED:
            return VORLAP_FORM_RELEASE_SIZED_ALIGNED;
        case VORLAP_HF_DELETE_ALIGNED_NOTHROW:
        case VORLAP_HF_DELETE_ARRAY_ALIGNED_NOTHROW:
            return VORLAP_FORM_RELEASE_ALIGNED_NOTHROW;
        case VORLAP_HF_REALLOC:
            return VORLAP_FORM_RESIZE;
        case VORLAP_HF_REALLOCARRAY:
            return VORLAP_FORM_RESIZE_ARRAY;
        default:
            return -1;
    }
}
