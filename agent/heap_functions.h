/* The heap functions the agent knows by symbol: each one's number, its
 * symbol, and how a release or resize among them is called. */
#ifndef VORLAP_AGENT_HEAP_FUNCTIONS_H
#define VORLAP_AGENT_HEAP_FUNCTIONS_H

#ifdef __cplusplus
extern "C" {
#endif

enum vorlap_heap_function {
    VORLAP_HF_MALLOC,
    VORLAP_HF_CALLOC,
    VORLAP_HF_REALLOC,
    VORLAP_HF_REALLOCARRAY,
    VORLAP_HF_FREE,
    VORLAP_HF_STRDUP,
    VORLAP_HF_STRDUP_INTERNAL,
    VORLAP_HF_STRNDUP,
    VORLAP_HF_STRNDUP_INTERNAL,
    VORLAP_HF_GETLINE,
    VORLAP_HF_GETDELIM,
    VORLAP_HF_GETDELIM_INTERNAL,
    VORLAP_HF_NEW,
    VORLAP_HF_NEW_ARRAY,
    VORLAP_HF_NEW_NOTHROW,
    VORLAP_HF_NEW_ARRAY_NOTHROW,
    VORLAP_HF_DELETE,
    VORLAP_HF_DELETE_ARRAY,
    VORLAP_HF_DELETE_SIZED,
    VORLAP_HF_DELETE_ARRAY_SIZED,
    VORLAP_HF_DELETE_NOTHROW,
    VORLAP_HF_DELETE_ARRAY_NOTHROW,
    VORLAP_HF_POSIX_MEMALIGN,
    VORLAP_HF_ALIGNED_ALLOC,
    VORLAP_HF_MEMALIGN,
    VORLAP_HF_VALLOC,
    VORLAP_HF_PVALLOC,
    VORLAP_HF_NEW_ALIGNED,
    VORLAP_HF_NEW_ARRAY_ALIGNED,
    VORLAP_HF_NEW_ALIGNED_NOTHROW,
    VORLAP_HF_NEW_ARRAY_ALIGNED_NOTHROW,
    VORLAP_HF_DELETE_ALIGNED,
    VORLAP_HF_DELETE_ARRAY_ALIGNED,
    VORLAP_HF_DELETE_SIZED_ALIGNED,
    VORLAP_HF_DELETE_ARRAY_SIZED_ALIGNED,
    VORLAP_HF_DELETE_ALIGNED_NOTHROW,
    VORLAP_HF_DELETE_ARRAY_ALIGNED_NOTHROW,
    VORLAP_HF_COUNT
};

/* How a release or resize is called, for a fallback of that form. */
enum vorlap_fallback_form {
    VORLAP_FORM_RELEASE,         /* void f(void*): free, delete, delete[] */
    VORLAP_FORM_RELEASE_SIZED,   /* void f(void*, size_t): also delete(void*, std::align_val_t) */
    VORLAP_FORM_RELEASE_NOTHROW, /* void f(void*, const std::nothrow_t&) */
    VORLAP_FORM_RELEASE_SIZED_ALIGNED,   /* void f(void*, size_t, std::align_val_t) */
    VORLAP_FORM_RELEASE_ALIGNED_NOTHROW, /* void f(void*, std::align_val_t, const std::nothrow_t&) */
    VORLAP_FORM_RESIZE,          /* void* f(void*, size_t): realloc */
    VORLAP_FORM_RESIZE_ARRAY,    /* void* f(void*, size_t, size_t): reallocarray */
    VORLAP_FORM_COUNT
};

/* The symbol of each function (its mangled name for C++'s operators). */
extern const char* const vorlap_heap_symbols[VORLAP_HF_COUNT];

/* The heap function a symbol names, or -1. */
int vorlap_heap_function_of(const char* symbol);

/* The form of a heap function, or -1 for one that allocates. */
int vorlap_form_of(int function);

/* Whether a function is one of operator new's eight forms. */
static inline int vorlap_is_operator_new(int function) {
    return (function >= VORLAP_HF_NEW && function <= VORLAP_HF_NEW_ARRAY_NOTHROW) ||
           (function >= VORLAP_HF_NEW_ALIGNED && function <= VORLAP_HF_NEW_ARRAY_ALIGNED_NOTHROW);
}

/* Whether a function is one of operator delete's twelve forms. */
static inline int vorlap_is_operator_delete(int function) {
    return (function >= VORLAP_HF_DELETE && function <= VORLAP_HF_DELETE_ARRAY_NOTHROW) ||
           (function >= VORLAP_HF_DELETE_ALIGNED && function <= VORLAP_HF_DELETE_ARRAY_ALIGNED_NOTHROW);
}

#ifdef __cplusplus
}
#endif

#endif
