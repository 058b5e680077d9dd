/* Releases and resizes by ownership: a block that the JVM owns goes to
 * the JVM, any other block to the function that the redirected slot held
 * before (its fallback), never to a fixed libc function. libvorlap.so
 * hands a block it does not own to libc's free or realloc through its own
 * import slots; those slots point at dispatchers here that pass the block
 * on to the fallback of the routing call under way on the thread.
 * Internal to the agent's import redirection. */
#ifndef VORLAP_AGENT_OWNER_ROUTING_H
#define VORLAP_AGENT_OWNER_ROUTING_H

#include <stddef.h>
#include <stdio.h>

#include "heap_functions.h"
#include "agent_atomics.h"

/* The routing function of `form` whose fallback is `original`, made the
 * first time a form meets that original. Null when the form's table of
 * originals is full. Thread-safe. */
void* vorlap_routed_for(int form, void* original);

/* Releases a block by ownership; fallback(block[, size][, alignment][,
 * nothrow]), as its form takes them, when the JVM does not own it. */
void vorlap_release_by_owner(void* block, int form, void* fallback, size_t size, size_t alignment,
                             const void* nothrow);

/* Resizes a block by ownership under tag and category; a block the JVM
 * does not own is resized by fallback (realloc or reallocarray form:
 * count × size bytes). A null block is the caller's business. */
void* vorlap_resize_by_owner(void* block, size_t count, size_t size, const char* tag, int category, int form,
                             void* fallback);

/* getdelim into a buffer that grows by ownership: one the JVM does not
 * own grows through realloc_fallback. */
ptrdiff_t vorlap_getdelim_by_owner(char** line, size_t* n, int delimiter, FILE* stream, const char* tag,
                                   int category, void* realloc_fallback);

/* The dispatchers for libvorlap.so's own free and realloc slots, given
 * what those slots held. */
void* vorlap_library_free(void* original);
void* vorlap_library_realloc(void* original);

/* The category that a resize of a tracked block by an untracked object
 * keeps the block under (the first named library's). */
void vorlap_set_routed_category(int category);

/* Re-entry: while a thread is inside a call into libvorlap on a tracked
 * or routed function's behalf (and so perhaps inside the JVM allocator),
 * or inside a scan, its heap requests go to the functions the slots held. */
extern THREAD_STATE int vorlap_inside_depth;

/* Inline: every tracked request asks, enters and leaves once. */
static inline int vorlap_inside(void) { return vorlap_inside_depth != 0; }
static inline void vorlap_enter(void) { ++vorlap_inside_depth; }
static inline void vorlap_leave(void) { --vorlap_inside_depth; }

#endif
