/* The heap functions' symbols and forms. */
#include "heap_functions.h"

#include <string.h>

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

int vorlap_heap_function_of(const char* symbol) {
    for (int f = 0; f < VORLAP_HF_COUNT; ++f)
        if (strcmp(symbol, vorlap_heap_symbols[f]) == 0) return f;
    return -1;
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
