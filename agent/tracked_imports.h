/* The functions that redirected import slots point at: for each tracked
 * object a set that tracks under its category with "<file>+0x<offset>"
 * tags, and one routing set for every other object. Internal to the
 * agent's import redirection. */
#ifndef VORLAP_AGENT_TRACKED_IMPORTS_H
#define VORLAP_AGENT_TRACKED_IMPORTS_H

#include <stddef.h>
#include <stdint.h>

#include "import_redirect.h"

/* The imported functions that redirection knows, by symbol. */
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
    VORLAP_HF_COUNT
};

/* The symbol of each function (its mangled name for C++'s operators). */
extern const char* const vorlap_heap_symbols[VORLAP_HF_COUNT];

/* The first of the operator new forms; the four are consecutive. */
#define VORLAP_HF_FIRST_NEW VORLAP_HF_NEW

/* What a tracked object is: where it lies, for its tags, and its
 * category. Written under the scan lock before any of its slots point at
 * its set; read by its set on any thread. */
struct vorlap_tracked_object {
    uintptr_t base;  /* load bias: tags are offsets from it */
    uintptr_t start; /* [start, end): its mapped segments */
    uintptr_t end;
    int category;
    int in_use;
    char name[128]; /* the file name it was loaded by, without its directory */
};
extern struct vorlap_tracked_object vorlap_tracked_objects[VORLAP_IMPORTS_MAX_TRACKED];

/* The function a slot of tracked object `index` gets for `function`. */
void* vorlap_tracked_function(int index, int function);

/* The function a slot of any other object gets for `function`: the
 * routing forms of the releases and resizes, null for the rest. */
void* vorlap_routed_function(int function);

/* The operator that a tracked operator new hands a request to when the
 * JVM refuses it, so that the new-handler and bad_alloc stay the real
 * ones. Set before any slot points at an operator new of ours. */
void vorlap_set_original_new(int function, void* original);

/* The category that a resize of a tracked block by an untracked object
 * keeps the block under (the first named library's). */
void vorlap_set_routed_category(int category);

#endif
