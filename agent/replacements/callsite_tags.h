/* Tags of tracked libraries' requests: "<file>+0x<offset>", and the file
 * name alone for a call from outside the file. A tag, once handed out,
 * never changes: each load of a tracked library is a generation of its
 * own, never reused, whose name and tags outlive its unload. Internal to
 * the agent's import redirection. */
#ifndef VORLAP_AGENT_CALLSITE_TAGS_H
#define VORLAP_AGENT_CALLSITE_TAGS_H

#include <stdint.h>

/* The bits of a load's generation that a tag's key holds beside the offset. */
#define VORLAP_TAG_GENERATION_BITS 24

/* A stable copy of a library's file name, for the tags of its requests;
 * null when it is too long for a tag or no memory could be had. */
const char* vorlap_tag_name(const char* name);

/* The tag of a request at `offset` in the library of `generation`, whose
 * name is `name`. The name alone when the table is full. */
const char* vorlap_tag_at(uint32_t generation, const char* name, uintptr_t offset);

/* One frame of a call chain: the load it lies in (never reused), its
 * offset there, and that object's file name. */
struct chain_frame {
    uint32_t object;
    uint32_t offset;
    const char* name;
};

/* The tag of a call chain of count frames (2 to 4), innermost first:
 * "<file>+0x<offset>", then "<+0x<offset>" for each frame in the same
 * object as the one before it and "<<file>+0x<offset>" for a frame in
 * another. One stable string per chain; null when the table of chains
 * is full (counted: the caller falls back to the first frame's tag).
 * Thread-safe. */
const char* vorlap_chain_tag(const struct chain_frame* frames, int count);

/* The tag of a request that came through the slot of heap function
 * `function` in self's object from outside that object (a tail call, or a
 * pointer handed elsewhere): "<file>!<function><<caller file>+0x<offset>",
 * or "<file>!<function>" when no loaded object holds the caller (code the
 * JIT generated). self's offset is not used. Null when the table is full
 * (the caller falls back to the file name). Thread-safe. */
const char* vorlap_outside_tag(const struct chain_frame* self, int function, const struct chain_frame* caller);

/* The same for a caller in Java code: "<file>!<function><java:<method>",
 * the method named once per method (see java_callers.h). Null when it
 * cannot be named or the table is full. Thread-safe. */
const char* vorlap_java_caller_tag(const struct chain_frame* self, int function, uintptr_t method);

/* Chains interned so far, and requests that got their fallback. */
void vorlap_chain_counts(unsigned long* chains, unsigned long* fell_back);

#endif
