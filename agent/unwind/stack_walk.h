/* Walking the calling thread's stack with the loaded objects' own unwind
 * tables: binary searches and loads only, no lock, no allocation, every
 * load inside the thread's stack. A walk stops, shorter but never wrong,
 * where an object has no table, at a rule the table does not follow, at
 * a signal frame, and at the end of the stack. Internal to the agent. */
#ifndef VORLAP_AGENT_STACK_WALK_H
#define VORLAP_AGENT_STACK_WALK_H

#include <stddef.h>
#include <stdint.h>

#include "objects/elf_view.h"
#include "unwind/unwind_table.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a walk knows of a return address: the object it lies in and the
 * rule of the call before it. */
struct walk_place {
    struct unwind_rule rule; /* all zero (a stop) without a table */
    uintptr_t base;
    const char* name;
    uint32_t id;
    int16_t tracked;
    uint8_t runtime;
};

/* One frame: the return address into it and the registers the walk
 * follows, as they were when it made its call. */
struct walk_cursor {
    uintptr_t pc, sp, fp;
    int fp_known;
    uintptr_t stack_low, stack_high;
    struct walk_place object; /* pc's, once found */
    uintptr_t object_pc;      /* the pc that object is of, or 0 */
};

/* Starts at the frame that made the call into the agent: pc the return
 * address into it, sp its stack pointer once the call returns (the
 * callee's CFA), fp its frame register. 0 when the thread's stack bounds
 * cannot be had (the walk then has this one frame). */
int vorlap_walk_begin(struct walk_cursor* c, uintptr_t pc, uintptr_t sp, uintptr_t fp);

/* Finds what is known of c->pc into c->object; 0 when no object known to
 * the walk holds it. */
int vorlap_walk_find_object(struct walk_cursor* c);

/* Moves c one frame up, to its caller; 0 at a stop (c unchanged). */
int vorlap_walk_up(struct walk_cursor* c);

/* ------------------------------------------------------------------------
 * The objects a walk may enter, kept by the scans (under their lock).
 * ---------------------------------------------------------------------- */

/* Enters an object (again, harmlessly, for the same load), with its tracked
 * index or -1, building its table when with_table and it has none yet. */
void vorlap_walk_enter_object(const struct object_view* o, int tracked, int runtime, int with_table);

/* After an unload: marks every object as absent; present() marks one
 * loaded still; forget drops the absent ones and their tables' memory. */
void vorlap_walk_mark_all_absent(void);
void vorlap_walk_mark_present(const struct object_view* o);
void vorlap_walk_forget_absent(void);

/* What the tables hold so far: how many, their rules and bytes, and the
 * time spent building them (verbose's view). */
struct walk_statistics {
    unsigned tables;
    unsigned long rules;
    unsigned long bytes;
    unsigned long long build_nanoseconds;
};
void vorlap_walk_statistics(struct walk_statistics* out);

#ifdef __cplusplus
}
#endif

#endif
