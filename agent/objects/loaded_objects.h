/* One record per loaded object: where it lies, which load it is, what it
 * gets, and what the tracked sets, the tags and the stack walk need of it.
 * The scans create and retire records under their lock; nothing else
 * writes one.
 *
 * Publication. A record's walk-visible fields (its bounds, generation,
 * name, tracked index, runtime and unwind table) and the walk's order
 * change only inside a change of the sequence count, odd while it lasts,
 * with relaxed atomic stores. A walk reads them with relaxed atomic loads
 * and keeps what it read only if the count was even and unchanged around
 * the copy. An object's unwind table is the exception: a walk that first
 * enters an object which wants one builds it and publishes it in the
 * record itself (see loaded_objects_place_of). A tracked set reads its own record without the count: its
 * set's functions are reached only through slots written (with release)
 * after the record was filled in, and a retired record keeps its name,
 * category and originals for functions still held elsewhere. */
#ifndef VORLAP_AGENT_LOADED_OBJECTS_H
#define VORLAP_AGENT_LOADED_OBJECTS_H

#include <stdint.h>

#include "agent_limits.h"
#include "heap_functions.h"
#include "objects/elf_view.h"
#include "unwind/unwind_table.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What an object gets. */
enum object_treatment {
    OBJECT_UNTREATED, /* listed, not yet scanned */
    OBJECT_KEPT,      /* libc, the dynamic loader, the vDSO: nothing redirected */
    OBJECT_AGENT,     /* the agent: everything it calls stays the real thing */
    OBJECT_LIBRARY,   /* libvorlap.so: its free and realloc reach the fallbacks */
    OBJECT_JVM,       /* defines the category allocator: the loader wrappers only */
    OBJECT_ROUTED,    /* releases and resizes by ownership */
    OBJECT_TRACKED    /* a tracked set, under its category */
};

struct loaded_object {
    /* Which load: written when the record is made. */
    int in_use; /* 1: a loaded object's record; 0: free */
    uintptr_t base;       /* load bias: offsets are from it */
    uintptr_t start, end; /* its mapped segments */
    const void* phdr;     /* with base, tells one load from another; and what a table is built from */
    int phnum;
    uint32_t generation;  /* of this load; never reused */
    const char* name;     /* its file name (tracked: a copy that outlives the load) */

    /* What it gets. */
    int treatment; /* enum object_treatment */
    int runtime;   /* a C++ runtime: 0 libstdc++, 1 libc++ (with libc++abi); else -1 */
    int deepbound; /* opened with RTLD_DEEPBIND: its imports bind to its own dependencies first */
    int scanned;   /* treated since the last unload was noticed */
    int present;   /* an unload sweep's mark: still loaded */
    int refusal_said; /* the verbose line that it is not tracked, once a load */

    /* Tracked: the record lies at its tracked index, where its set finds it. */
    int tracked; /* its tracked index, or -1 */
    int category;
    int frames; /* of the call chain its tags name */
    void* originals[VORLAP_HF_COUNT];
    uint64_t from_slot;  /* bit f: originals[f] is what a slot held */
    void** probe_slot;   /* a slot written for this load: a reload at the same place holds something else */
    void* probe_value;

    /* Its frames, for the walk. A walk that enters it finds its first
     * rules one by one from its own unwind records, then builds its table
     * (on whichever thread): a table whose owner word is not this load's
     * generation is a leftover, not its table. */
    int in_walk;
    int table_tried;                  /* the scans asked for its table for this load */
    int table_wanted;                 /* walks that enter it find rules, then build its table */
    uint32_t direct_lookups;          /* rules found without the table, this load */
    uint32_t building_for;            /* the generation whose table a walk builds */
    uint32_t refused_for;             /* the generation whose table was refused */
    const struct unwind_table* table; /* published by a walk; taken out by the scans */
};

#define VORLAP_OBJECTS_CAPACITY (VORLAP_IMPORTS_MAX_TRACKED + VORLAP_OBJECTS_MAX_OTHER)

/* Tracked records first, at their tracked index, then the others. */
extern struct loaded_object vorlap_loaded_objects[VORLAP_OBJECTS_CAPACITY];

/* ------------------------------------------------------------------------
 * The scans, under their lock
 * ---------------------------------------------------------------------- */

/* The record of this load of o, or null. */
struct loaded_object* loaded_objects_find(const struct object_view* o);

/* A new record for o, untreated and untracked; null when the table is
 * full. */
struct loaded_object* loaded_objects_add(const struct object_view* o);

/* Whether every tracked index is taken. */
int loaded_objects_tracked_full(void);

/* r (which may be null) as a tracked record: o's record at a free tracked
 * index, r's flags kept and r retired; null (r unchanged) when every
 * index is taken or no memory could be had for the name. */
struct loaded_object* loaded_objects_make_tracked(struct loaded_object* r, const struct object_view* o);

/* Publishes the frames of r (o's record) to the walk, with runtime (-1
 * for none), its unwind rules wanted when with_table: found by the walks
 * that enter it, and its table built once they have looked up more than
 * a few hundred places in it (an object without PT_GNU_EH_FRAME is
 * refused at once). Again for the same load changes only what changed. */
void loaded_objects_enter_walk(struct loaded_object* r, const struct object_view* o, int runtime, int with_table);

/* After an unload: every record whose object is no longer loaded retires
 * (a tracked one frees its index; its set's functions stay, tagging by
 * file); every other one is to be treated again. */
void loaded_objects_sweep(void);

/* Marks the object loaded at base as opened with RTLD_DEEPBIND, making
 * its record if need be. */
void loaded_objects_note_deepbound(uintptr_t base);

/* Whether o is the agent itself, and whether an address lies in it (once
 * the agent has its record). */
int loaded_objects_is_agent(const struct object_view* o);
int loaded_objects_in_agent(const void* address);

/* ------------------------------------------------------------------------
 * Readers, on any thread
 * ---------------------------------------------------------------------- */

/* The tracked index of the loaded object at base, or -1. */
int loaded_objects_tracked_index_at(uintptr_t base);

/* What the walk knows of an address: the object it lies in and the rule
 * there. */
struct object_place {
    struct unwind_rule rule; /* the stop rule without a table */
    uintptr_t base;
    const char* name;
    uint32_t generation;
    int16_t tracked;
    uint8_t runtime;
};

/* The place of pc in the walk's objects and the sequence count it was
 * read under; 0 when no such object holds pc or the records kept
 * changing. Without with_rule, the rule is the stop rule and no table is
 * built. With it, pc must lie in code that a frame of the calling
 * thread's stack returns to: an object's table is built from its memory
 * the first time, and such an object cannot unload meanwhile. */
int loaded_objects_place_of(uintptr_t pc, int with_rule, struct object_place* out, unsigned* read_under);

/* The sequence count now: a place read under another is stale. Inline,
 * since a walk asks it at every frame. */
extern __attribute__((__visibility__("hidden"))) unsigned vorlap_objects_sequence;
static inline unsigned loaded_objects_sequence(void) { return __atomic_load_n(&vorlap_objects_sequence, __ATOMIC_RELAXED); }

#ifdef __cplusplus
}
#endif

#endif
