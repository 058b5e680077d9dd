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
};

/* Sets of functions are kept as bits (1 << function). */
_Static_assert(VORLAP_HF_COUNT <= 32, "a set of heap functions fits in 32 bits");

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
            return VORLAP_FORM_RELEASE_SIZED;
        case VORLAP_HF_DELETE_NOTHROW:
        case VORLAP_HF_DELETE_ARRAY_NOTHROW:
            return VORLAP_FORM_RELEASE_NOTHROW;
        case VORLAP_HF_REALLOC:
            return VORLAP_FORM_RESIZE;
        case VORLAP_HF_REALLOCARRAY:
            return VORLAP_FORM_RESIZE_ARRAY;
        default:
            return -1;
    }
}
