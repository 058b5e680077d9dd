/* Walking the calling thread's stack with the loaded objects' own unwind
 * tables: binary searches and loads only, no lock, no allocation, every
 * load inside the thread's stack. A walk stops, shorter but never wrong,
 * where an object has no table or is not one the walk enters, at a rule
 * the table does not follow, at a signal frame, and at the end of the
 * stack. Internal to the agent. */
#ifndef VORLAP_AGENT_STACK_WALK_H
#define VORLAP_AGENT_STACK_WALK_H

#include <stddef.h>
#include <stdint.h>

#include "objects/loaded_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One frame: the return address into it and the registers the walk
 * follows, as they were when it made its call. */
struct walk_cursor {
    uintptr_t pc, sp, fp;
    int fp_known;
    uintptr_t stack_low, stack_high;
    struct object_place object; /* pc's, once found */
    uintptr_t object_pc;        /* the pc that object is of, or 0 */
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

/* Both: up one frame, then its object found; one call a frame for a walk
 * that wants each frame's object. */
int vorlap_walk_next(struct walk_cursor* c);

#ifdef __cplusplus
}
#endif

#endif
