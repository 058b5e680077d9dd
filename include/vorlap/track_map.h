/* Maps the heap names that the real headers seen so far have declared.
 * Included by the wrappers in vorlap/track/ after each real header; every
 * inclusion defines the names again, since a wrapper lifts them while its
 * real header is read. */
#ifndef VORLAP_TRACK_CATEGORY
#error "vorlap heap mapping: define VORLAP_TRACK_CATEGORY, the JVM memory category of this code (-DVORLAP_TRACK_CATEGORY=<n>)"
#endif

#include "track.h"

#ifndef VORLAP_TRACK_MAP_COMMON_
#define VORLAP_TRACK_MAP_COMMON_
/* A call through a pointer has no calling line: the tag names the file. */
#define VORLAP_TRACK_VALUE_TAG __BASE_FILE__ ":0"
#define VORLAP_TRACK_HERE VORLAP_CALLSITE, VORLAP_TRACK_CATEGORY
#if defined(__GNUC__)
#define VORLAP_TRACK_UNUSED_ __attribute__((unused))
#else
#define VORLAP_TRACK_UNUSED_
#endif
#endif

/* ---- malloc, calloc, realloc, reallocarray, free ---------------------- */
#if defined(VORLAP_TRACK_SAW_HEAP_) && !defined(VORLAP_TRACK_HEAP_FORMS_)
#define VORLAP_TRACK_HEAP_FORMS_
#ifdef __cplusplus
extern "C" {
#endif
/* Without dbgMalloc's nodiscard: the mapping adds no warning to the code. */
static inline VORLAP_MALLOC_LIKE VORLAP_ALLOC_SIZE(1) void* vorlap_track_malloc_at(
    size_t size, const char* tag, int category) VORLAP_NOEXCEPT {
    return dbgMalloc(size, tag, category);
}
static inline VORLAP_MALLOC_LIKE VORLAP_ALLOC_SIZE2(1, 2) void* vorlap_track_calloc_at(
    size_t count, size_t size, const char* tag, int category) VORLAP_NOEXCEPT {
    return dbgCalloc(count, size, tag, category);
}
/* The forms a name used as a value reaches. */
static inline VORLAP_TRACK_UNUSED_ void* (vorlap_track_malloc)(size_t size) VORLAP_NOEXCEPT {
    return dbgMalloc(size, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
static inline VORLAP_TRACK_UNUSED_ void* (vorlap_track_calloc)(size_t count, size_t size) VORLAP_NOEXCEPT {
    return dbgCalloc(count, size, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
static inline VORLAP_TRACK_UNUSED_ void* (vorlap_track_realloc)(void* block, size_t size) VORLAP_NOEXCEPT {
    return vorlap_track_realloc_at(block, size, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
static inline VORLAP_TRACK_UNUSED_ void* (vorlap_track_reallocarray)(void* block, size_t count,
                                                                     size_t size) VORLAP_NOEXCEPT {
    return vorlap_track_reallocarray_at(block, count, size, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
#ifdef __cplusplus
}
/* So that std::malloc and its siblings, once renamed, name these. */
namespace std {
using ::vorlap_track_malloc_at;
using ::vorlap_track_calloc_at;
using ::vorlap_track_realloc_at;
using ::vorlap_track_free;
using ::vorlap_track_malloc;
using ::vorlap_track_calloc;
using ::vorlap_track_realloc;
}  // namespace std
#endif
/* A call, followed by its parenthesis, carries its own line. */
#define vorlap_track_malloc(size) vorlap_track_malloc_at((size), VORLAP_TRACK_HERE)
#define vorlap_track_calloc(count, size) vorlap_track_calloc_at((count), (size), VORLAP_TRACK_HERE)
#define vorlap_track_realloc(block, size) vorlap_track_realloc_at((block), (size), VORLAP_TRACK_HERE)
#define vorlap_track_reallocarray(block, count, size) \
    vorlap_track_reallocarray_at((block), (count), (size), VORLAP_TRACK_HERE)
#endif

#ifdef VORLAP_TRACK_SAW_HEAP_
#define malloc vorlap_track_malloc
#define calloc vorlap_track_calloc
#define realloc vorlap_track_realloc
#define free vorlap_track_free
/* glibc declares it in <stdlib.h> for the default and GNU feature sets, and
 * in <malloc.h> always. */
#if defined(__USE_MISC) || defined(VORLAP_TRACK_SAW_MALLOC_H_)
#define reallocarray vorlap_track_reallocarray
#endif
#endif

/* ---- malloc_usable_size: refused ------------------------------------- */
#if defined(VORLAP_TRACK_SAW_MALLOC_H_) && !defined(VORLAP_TRACK_USABLE_SIZE_FORM_)
#define VORLAP_TRACK_USABLE_SIZE_FORM_
#ifdef __cplusplus
extern "C" {
#endif
#if defined(__has_attribute)
#if __has_attribute(unavailable)
#define VORLAP_TRACK_REFUSED_(message) __attribute__((unavailable(message)))
#endif
#endif
#ifndef VORLAP_TRACK_REFUSED_
#define VORLAP_TRACK_REFUSED_(message) __attribute__((error(message)))
#endif
size_t vorlap_track_malloc_usable_size_is_refused(void* block) VORLAP_NOEXCEPT VORLAP_TRACK_REFUSED_(
    "malloc_usable_size() cannot be mapped: a tracked block may come from the JVM allocator, whose "
    "blocks are not libc chunks; keep the size beside the block");
#ifdef __cplusplus
}
#endif
#endif
#ifdef VORLAP_TRACK_SAW_MALLOC_H_
#define malloc_usable_size vorlap_track_malloc_usable_size_is_refused
#endif

/* ---- strdup, strndup -------------------------------------------------- */
#if defined(VORLAP_TRACK_SAW_STRING_) && !defined(VORLAP_TRACK_STRING_FORMS_)
#define VORLAP_TRACK_STRING_FORMS_
#ifdef __cplusplus
extern "C" {
#endif
static inline VORLAP_MALLOC_LIKE char* vorlap_track_strdup_at(const char* string, const char* tag,
                                                             int category) VORLAP_NOEXCEPT {
    return dbgStrdup(string, tag, category);
}
static inline VORLAP_TRACK_UNUSED_ char* (vorlap_track_strdup)(const char* string) VORLAP_NOEXCEPT {
    return dbgStrdup(string, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
static inline VORLAP_TRACK_UNUSED_ char* (vorlap_track_strndup)(const char* string, size_t n) VORLAP_NOEXCEPT {
    return vorlap_track_strndup_at(string, n, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
#ifdef __cplusplus
}
#endif
#define vorlap_track_strdup(string) vorlap_track_strdup_at((string), VORLAP_TRACK_HERE)
#define vorlap_track_strndup(string, n) vorlap_track_strndup_at((string), (n), VORLAP_TRACK_HERE)
#endif

#ifdef VORLAP_TRACK_SAW_STRING_
/* The conditions under which glibc's <string.h> declares them. */
#if defined(__cplusplus) || defined(__USE_XOPEN_EXTENDED) || defined(__USE_XOPEN2K8) || \
    (defined(__GLIBC_USE) && (__GLIBC_USE(LIB_EXT2) || __GLIBC_USE(ISOC2X)))
#define strdup vorlap_track_strdup
#endif
#if defined(__cplusplus) || defined(__USE_XOPEN2K8) || \
    (defined(__GLIBC_USE) && (__GLIBC_USE(LIB_EXT2) || __GLIBC_USE(ISOC2X)))
#define strndup vorlap_track_strndup
#endif
#endif

/* ---- getline, getdelim ------------------------------------------------ */
#if defined(VORLAP_TRACK_SAW_STDIO_) && !defined(VORLAP_TRACK_STDIO_FORMS_) && \
    (defined(__cplusplus) || defined(__USE_XOPEN2K8) || (defined(__GLIBC_USE) && __GLIBC_USE(LIB_EXT2)))
#define VORLAP_TRACK_STDIO_FORMS_
#ifdef __cplusplus
extern "C" {
#endif
static inline VORLAP_TRACK_UNUSED_ __ssize_t (vorlap_track_getdelim)(char** lineptr, size_t* n, int delimiter,
                                                                     FILE* stream) {
    return (__ssize_t)vorlap_track_getdelim_at(lineptr, n, delimiter, stream, VORLAP_TRACK_VALUE_TAG,
                                               VORLAP_TRACK_CATEGORY);
}
#ifndef __cplusplus
static inline VORLAP_TRACK_UNUSED_ __ssize_t (vorlap_track_getline)(char** lineptr, size_t* n, FILE* stream) {
    return (__ssize_t)vorlap_track_getdelim_at(lineptr, n, '\n', stream, VORLAP_TRACK_VALUE_TAG,
                                               VORLAP_TRACK_CATEGORY);
}
#define vorlap_track_getline(lineptr, n, stream) \
    vorlap_track_getdelim_at((lineptr), (n), '\n', (stream), VORLAP_TRACK_HERE)
#endif
#ifdef __cplusplus
}
#endif
#define vorlap_track_getdelim(lineptr, n, delimiter, stream) \
    vorlap_track_getdelim_at((lineptr), (n), (delimiter), (stream), VORLAP_TRACK_HERE)
#endif

#ifdef VORLAP_TRACK_STDIO_FORMS_
#define getdelim vorlap_track_getdelim
/* In C++ the name is std::getline's too. */
#ifndef __cplusplus
#define getline vorlap_track_getline
#endif
#endif
