/* libvorlap: heap functions for native code inside a JVM process.
 *
 * Until the host calls setInitialisationCompleteForWrappers() and the Java
 * system property "com.orvex.dbgmalloc" is true, every function here is its
 * libc counterpart. After that one-way switch-over, tracked blocks come from
 * the JVM's category allocator under the caller's callsite tag and category,
 * and every free or realloc reaches the allocator that owns the block.
 *
 * Include <jni.h> before this header to declare the switch-over with its
 * JNIEnv type; without it the environment is taken as an untyped pointer.
 */
#ifndef VORLAP_DBGMALLOC_H
#define VORLAP_DBGMALLOC_H

#include <stddef.h>

#include "bookkeeping.h" /* VORLAP_BOOKKEEPING_CATEGORY */

#if defined(__cplusplus) && __cplusplus >= 201103L
#define VORLAP_NOEXCEPT noexcept
#elif defined(__cplusplus)
#define VORLAP_NOEXCEPT throw()
#else
#define VORLAP_NOEXCEPT
#endif
#ifdef __cplusplus
extern "C" {
#endif

/* Attributes in their reserved spelling: a file may define malloc as a
 * macro (the heap mapping does). */
#if defined(__GNUC__)
#define VORLAP_API __attribute__((__visibility__("default")))
#define VORLAP_NODISCARD __attribute__((__warn_unused_result__))
#define VORLAP_MALLOC_LIKE __attribute__((__malloc__))
#define VORLAP_ALLOC_SIZE(n) __attribute__((__alloc_size__(n)))
#define VORLAP_ALLOC_SIZE2(n, m) __attribute__((__alloc_size__(n, m)))
#else
#define VORLAP_API
#define VORLAP_NODISCARD
#define VORLAP_MALLOC_LIKE
#define VORLAP_ALLOC_SIZE(n)
#define VORLAP_ALLOC_SIZE2(n, m)
#endif

/* GCC 11 and later pair each allocating function with the functions that
 * may release or resize its block, so that -Wmismatched-dealloc (in -Wall)
 * reports a misrouted block at compile time. Clang has no such form.
 * Spelled without variadic macros, which C89 and C++98 lack. */
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11
/* Tracked blocks go back through dbgFree or dbgRealloc, never libc. */
#define VORLAP_TRACKED_BLOCK __attribute__((__malloc__(dbgFree, 1), __malloc__(dbgRealloc, 1)))
#define VORLAP_RAW_BLOCK __attribute__((__malloc__(dbgRawFree, 1)))
#define VORLAP_LIBC_BLOCK __attribute__((__malloc__(__builtin_free, 1)))
#else
#define VORLAP_TRACKED_BLOCK
#define VORLAP_RAW_BLOCK
#define VORLAP_LIBC_BLOCK
#endif

/* ------------------------------------------------------------------------
 * Tracked heap interface
 *
 * `tag` names the requesting source line ("path:line") and `category` is the
 * JVM memory category; both are passed to the JVM unread. Blocks from these
 * functions and from malloc_OS are released with dbgFree and resized with
 * dbgRealloc, on either side of the switch-over. Failure returns null.
 * ---------------------------------------------------------------------- */
/* Null is ignored. */
VORLAP_API
void dbgFree(void* block) VORLAP_NOEXCEPT;

/* A null block is served by libc's realloc. A null result leaves the block
 * as it was, except for libc's realloc to size 0, which frees it. */
VORLAP_API VORLAP_NODISCARD VORLAP_ALLOC_SIZE(2)
void* dbgRealloc(void* block, size_t size, const char* tag, int category) VORLAP_NOEXCEPT;
/* Declared again to name itself as the resizer of its own results. */
VORLAP_API VORLAP_TRACKED_BLOCK
void* dbgRealloc(void* block, size_t size, const char* tag, int category) VORLAP_NOEXCEPT;

VORLAP_API VORLAP_NODISCARD VORLAP_MALLOC_LIKE VORLAP_ALLOC_SIZE(1) VORLAP_TRACKED_BLOCK
void* dbgMalloc(size_t size, const char* tag, int category) VORLAP_NOEXCEPT;

/* Null when count * size overflows. */
VORLAP_API VORLAP_NODISCARD VORLAP_MALLOC_LIKE VORLAP_ALLOC_SIZE2(1, 2) VORLAP_TRACKED_BLOCK
void* dbgCalloc(size_t count, size_t size, const char* tag, int category) VORLAP_NOEXCEPT;

/* A null string returns null without allocating. */
VORLAP_API VORLAP_NODISCARD VORLAP_MALLOC_LIKE VORLAP_TRACKED_BLOCK
char* dbgStrdup(const char* string, const char* tag, int category) VORLAP_NOEXCEPT;

/* Copies at most n characters and always terminates; the same text as
 * strndup(string, n). A null string returns null without allocating. */
VORLAP_API VORLAP_NODISCARD VORLAP_MALLOC_LIKE VORLAP_TRACKED_BLOCK
char* dbgStrndup(const char* string, size_t n, const char* tag, int category) VORLAP_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Untracked pair
 *
 * Neither call keeps a record: each routes by the switch at the moment of
 * the call, so a block from dbgRawMalloc must be released with dbgRawFree
 * on the same side of the switch-over.
 * ---------------------------------------------------------------------- */
VORLAP_API
void dbgRawFree(void* block) VORLAP_NOEXCEPT;

VORLAP_API VORLAP_NODISCARD VORLAP_MALLOC_LIKE VORLAP_ALLOC_SIZE(1) VORLAP_RAW_BLOCK
void* dbgRawMalloc(size_t size, const char* tag, int category) VORLAP_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Plain libc allocation, whatever the switch says; release with dbgFree
 * (libc's free is as harmless).
 * ---------------------------------------------------------------------- */
VORLAP_API VORLAP_NODISCARD VORLAP_MALLOC_LIKE VORLAP_ALLOC_SIZE(1) VORLAP_TRACKED_BLOCK
VORLAP_LIBC_BLOCK
void* malloc_OS(size_t size) VORLAP_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Switch-over
 *
 * The host calls this once the JVM's initialisation is complete, with the
 * calling thread's JNI environment. Tracking starts when the system property
 * "com.orvex.dbgmalloc" is true and libjvm.so exports the category
 * allocator; otherwise nothing changes and a later call may try again.
 * Never returns with a Java exception pending. Must not run concurrently
 * with itself; the heap functions may run on other threads meanwhile.
 * ---------------------------------------------------------------------- */
#ifdef _JAVASOFT_JNI_H_
VORLAP_API
void setInitialisationCompleteForWrappers(JNIEnv* env) VORLAP_NOEXCEPT;
#else
VORLAP_API
void setInitialisationCompleteForWrappers(void* env) VORLAP_NOEXCEPT;
#endif

#ifdef __cplusplus
}
#endif

/* ------------------------------------------------------------------------
 * Callsite macros: the tag is built from __FILE__ and __LINE__, so a caller
 * names only the size and the category.
 * ---------------------------------------------------------------------- */
#define VORLAP_STRINGIFY_(x) #x
#define VORLAP_STRINGIFY(x) VORLAP_STRINGIFY_(x)
#define VORLAP_CALLSITE __FILE__ ":" VORLAP_STRINGIFY(__LINE__)

#define VORLAP_MALLOC(size, category) dbgMalloc((size), VORLAP_CALLSITE, (category))
#define VORLAP_CALLOC(count, size, category) \
    dbgCalloc((count), (size), VORLAP_CALLSITE, (category))
#define VORLAP_REALLOC(block, size, category) \
    dbgRealloc((block), (size), VORLAP_CALLSITE, (category))
#define VORLAP_STRDUP(string, category) dbgStrdup((string), VORLAP_CALLSITE, (category))
#define VORLAP_STRNDUP(string, n, category) \
    dbgStrndup((string), (n), VORLAP_CALLSITE, (category))
#define VORLAP_RAW_MALLOC(size, category) dbgRawMalloc((size), VORLAP_CALLSITE, (category))
#define VORLAP_FREE(block) dbgFree(block)
#define VORLAP_RAW_FREE(block) dbgRawFree(block)

#endif /* VORLAP_DBGMALLOC_H */
