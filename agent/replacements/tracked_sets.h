/* The functions that redirected import slots point at: for each tracked
 * object a set that tracks under its category with "<file>+0x<offset>"
 * tags, and one routing set for every other object. Internal to the
 * agent's import redirection. */
#ifndef VORLAP_AGENT_TRACKED_IMPORTS_H
#define VORLAP_AGENT_TRACKED_IMPORTS_H

#include <stddef.h>
#include <stdint.h>

#include "vorlap_imports.h"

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

/* The heap function a symbol names, or -1. */
int vorlap_heap_function_of(const char* symbol);

/* What a tracked object is: where it lies, for its tags, its category
 * and the functions its slots held. Written under the scan lock before
 * any of its slots point at its set; read by its set on any thread. */
struct vorlap_tracked_object {
    uintptr_t base;  /* load bias: tags are offsets from it */
    uintptr_t start; /* [start, end): its mapped segments */
    uintptr_t end;
    int category;
    int frames; /* of the call chain its tags name */
    int in_use;
    uint32_t generation; /* of this load; never reused */
    const char* name;    /* the file name it was loaded by, never rewritten */
    void* originals[VORLAP_HF_COUNT];
    uint32_t from_slot; /* bit f: originals[f] is what a slot held */
    void** probe_slot;  /* a slot written for this load: a reload at the same place holds something else */
    void* probe_value;
};
extern struct vorlap_tracked_object vorlap_tracked_objects[VORLAP_IMPORTS_MAX_TRACKED];

/* The function a slot of tracked object `index` gets for `function`,
 * whose slot held `original`; null when there is none (a routing table
 * full). The first original seen for a function is the object's. */
void* vorlap_tracked_function(int index, int function, void* original);

/* What a lookup of `function` by tracked object `index` returns, the
 * loader having found `found`: its set's function, or for a release the
 * routing function that falls back on found. */
void* vorlap_tracked_lookup(int index, int function, void* found);

/* The tracked object loaded at base, or -1. */
int vorlap_tracked_index_at(uintptr_t base);

/* C++ runtimes whose own operator new slots are redirected: libstdc++ and
 * libc++ (with libc++abi). */
#define VORLAP_RUNTIMES 2

/* The function a runtime's own slot of an operator new form gets, the slot
 * having held original (the first seen per form is kept); null for any
 * other function. */
void* vorlap_runtime_function(int runtime, int function, void* original);

/* The category that a resize of a tracked block by an untracked object
 * keeps the block under (the first named library's). */
void vorlap_set_routed_category(int category);

#endif
