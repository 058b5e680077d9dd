/* The JVM's side of the library: the five functions that libvorlap binds by
 * name from libjvm.so at switch-over, and that whatever stands in for
 * libjvm.so must export. The library's service table takes its pointer
 * types from these prototypes; the development allocator (devjvm/) and the
 * tests' stand-in (testjvm/) define them, so none of the three can disagree
 * with another. C and C++; never installed.
 *
 * A callsite tag is a NUL-terminated "path:line" text and a category an
 * int; the library passes its callers' through unread, and uses tags of its
 * own with category VORLAP_BOOKKEEPING_CATEGORY for its bookkeeping. The
 * allocating functions may free through the library's routed free while
 * they serve a request, so the library holds none of its locks while it
 * calls them. */
#ifndef VORLAP_JVM_CONTRACT_H
#define VORLAP_JVM_CONTRACT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exported by libjvm.so whatever its default visibility. */
#define VORLAP_JVM_EXPORT __attribute__((__visibility__("default")))

/* At least size bytes, or null. */
VORLAP_JVM_EXPORT void* JVM_RawAllocateInCategory(size_t size, const char* tag, int category);

/* The block resized, possibly at a new address; null when refused, and the
 * block is then unchanged and still the JVM's. */
VORLAP_JVM_EXPORT void* JVM_RawReallocInCategory(void* block, size_t size, const char* tag, int category);

/* count × size zero-filled bytes, or null (an overflowing product too). */
VORLAP_JVM_EXPORT void* JVM_RawCallocInCategory(size_t count, size_t size, const char* tag, int category);

/* Releases a block that one of the three above handed out; null does
 * nothing. */
VORLAP_JVM_EXPORT void JVM_RawFree(void* block);

/* The processors available to the process. Optional: without it the
 * library sizes its registry for few processors. */
VORLAP_JVM_EXPORT int JVM_ActiveProcessorCount(void);

#ifdef __cplusplus
}
#endif

#endif
