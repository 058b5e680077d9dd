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
/* __inline__ is inline in every dialect, C89 and C++98 included. */
#define VORLAP_TRACK_INLINE_ static __inline__
/* Libc's names are also bound by symbol (below), to functions that carry
 * the category in their names: one copy per binary and category. */
#define VORLAP_TRACK_SYMBOL_(name) "vorlap_track_" #name "_c" VORLAP_STRINGIFY(VORLAP_TRACK_CATEGORY)
#define VORLAP_TRACK_BY_SYMBOL_ __attribute__((__weak__, __visibility__("hidden")))
/* In C++ a redeclaration repeats glibc's noexcept (__THROW); in C the
 * attributes of the first declaration carry over. */
#ifdef __cplusplus
#define VORLAP_TRACK_RENAMED_(name) __THROW __asm__(VORLAP_TRACK_SYMBOL_(name))
#else
#define VORLAP_TRACK_RENAMED_(name) __asm__(VORLAP_TRACK_SYMBOL_(name))
#endif
#define VORLAP_TRACK_LABEL_(name) __asm__(VORLAP_TRACK_SYMBOL_(name))
#endif

#if VORLAP_TRACK_CATEGORY < 0
#error "vorlap heap mapping: VORLAP_TRACK_CATEGORY must be a decimal integer from 0 up"
#endif

/* ---- malloc, calloc, realloc, reallocarray, free ---------------------- */
#if defined(VORLAP_TRACK_SAW_HEAP_) && !defined(VORLAP_TRACK_HEAP_FORMS_)
#define VORLAP_TRACK_HEAP_FORMS_
#ifdef __cplusplus
extern "C" {
#endif
/* Without dbgMalloc's nodiscard: the mapping adds no warning to the code. */
VORLAP_TRACK_INLINE_ VORLAP_MALLOC_LIKE VORLAP_ALLOC_SIZE(1) void* vorlap_track_malloc_at(
    size_t vorlap_size, const char* vorlap_tag, int vorlap_category) VORLAP_NOEXCEPT {
    return dbgMalloc(vorlap_size, vorlap_tag, vorlap_category);
}
VORLAP_TRACK_INLINE_ VORLAP_MALLOC_LIKE VORLAP_ALLOC_SIZE2(1, 2) void* vorlap_track_calloc_at(
    size_t vorlap_count, size_t vorlap_size, const char* vorlap_tag, int vorlap_category) VORLAP_NOEXCEPT {
    return dbgCalloc(vorlap_count, vorlap_size, vorlap_tag, vorlap_category);
}
/* The forms a name used as a value reaches. */
VORLAP_TRACK_INLINE_ void* (vorlap_track_malloc)(size_t vorlap_size) VORLAP_NOEXCEPT {
    return dbgMalloc(vorlap_size, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
VORLAP_TRACK_INLINE_ void* (vorlap_track_calloc)(size_t vorlap_count, size_t vorlap_size) VORLAP_NOEXCEPT {
    return dbgCalloc(vorlap_count, vorlap_size, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
VORLAP_TRACK_INLINE_ void* (vorlap_track_realloc)(void* vorlap_block, size_t vorlap_size) VORLAP_NOEXCEPT {
    return vorlap_track_realloc_at(vorlap_block, vorlap_size, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
VORLAP_TRACK_INLINE_ void* (vorlap_track_reallocarray)(void* vorlap_block, size_t vorlap_count,
                                                                     size_t vorlap_size) VORLAP_NOEXCEPT {
    return vorlap_track_reallocarray_at(vorlap_block, vorlap_count, vorlap_size, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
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
#define vorlap_track_malloc(size) vorlap_track_malloc_at(size, VORLAP_TRACK_HERE)
#define vorlap_track_calloc(count, size) vorlap_track_calloc_at(count, size, VORLAP_TRACK_HERE)
#define vorlap_track_realloc(block, size) vorlap_track_realloc_at(block, size, VORLAP_TRACK_HERE)
#define vorlap_track_reallocarray(block, count, size) \
    vorlap_track_reallocarray_at(block, count, size, VORLAP_TRACK_HERE)
#endif

/* By symbol: what the names reach once a file lifts the macros (#undef
 * free) or parenthesises a lifted name, and what std::free names then.
 * Tagged with the file, line 0. */
#if defined(VORLAP_TRACK_SAW_HEAP_) && !defined(VORLAP_TRACK_HEAP_SYMBOLS_)
#define VORLAP_TRACK_HEAP_SYMBOLS_
#ifdef __cplusplus
extern "C" {
#endif
VORLAP_TRACK_BY_SYMBOL_ void* vorlap_track_malloc_by_symbol_(size_t) VORLAP_NOEXCEPT
    VORLAP_TRACK_LABEL_(malloc);
void* vorlap_track_malloc_by_symbol_(size_t vorlap_size) VORLAP_NOEXCEPT {
    return dbgMalloc(vorlap_size, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
VORLAP_TRACK_BY_SYMBOL_ void* vorlap_track_calloc_by_symbol_(size_t, size_t) VORLAP_NOEXCEPT
    VORLAP_TRACK_LABEL_(calloc);
void* vorlap_track_calloc_by_symbol_(size_t vorlap_count, size_t vorlap_size) VORLAP_NOEXCEPT {
    return dbgCalloc(vorlap_count, vorlap_size, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
VORLAP_TRACK_BY_SYMBOL_ void* vorlap_track_realloc_by_symbol_(void*, size_t) VORLAP_NOEXCEPT
    VORLAP_TRACK_LABEL_(realloc);
void* vorlap_track_realloc_by_symbol_(void* vorlap_block, size_t vorlap_size) VORLAP_NOEXCEPT {
    return vorlap_track_realloc_at(vorlap_block, vorlap_size, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
extern void* malloc(size_t) VORLAP_TRACK_RENAMED_(malloc);
extern void* calloc(size_t, size_t) VORLAP_TRACK_RENAMED_(calloc);
extern void* realloc(void*, size_t) VORLAP_TRACK_RENAMED_(realloc);
/* free needs no category: the library's own routing function. */
#ifdef __cplusplus
extern void free(void*) __THROW __asm__("vorlap_track_free");
#else
extern void free(void*) __asm__("vorlap_track_free");
#endif
#ifdef __cplusplus
}
#endif
#endif
/* glibc declares reallocarray in <stdlib.h> for the default and GNU feature
 * sets, and in <malloc.h> always. */
#if defined(VORLAP_TRACK_SAW_HEAP_) && !defined(VORLAP_TRACK_REALLOCARRAY_SYMBOL_) && \
    (defined(__USE_MISC) || defined(VORLAP_TRACK_SAW_MALLOC_H_))
#define VORLAP_TRACK_REALLOCARRAY_SYMBOL_
#ifdef __cplusplus
extern "C" {
#endif
VORLAP_TRACK_BY_SYMBOL_ void* vorlap_track_reallocarray_by_symbol_(void*, size_t, size_t) VORLAP_NOEXCEPT
    VORLAP_TRACK_LABEL_(reallocarray);
void* vorlap_track_reallocarray_by_symbol_(void* vorlap_block, size_t vorlap_count, size_t vorlap_size) VORLAP_NOEXCEPT {
    return vorlap_track_reallocarray_at(vorlap_block, vorlap_count, vorlap_size, VORLAP_TRACK_VALUE_TAG,
                                        VORLAP_TRACK_CATEGORY);
}
extern void* reallocarray(void*, size_t, size_t) VORLAP_TRACK_RENAMED_(reallocarray);
#ifdef __cplusplus
}
#endif
#endif

#ifdef VORLAP_TRACK_SAW_HEAP_
#define malloc vorlap_track_malloc
#define calloc vorlap_track_calloc
#define realloc vorlap_track_realloc
#define free vorlap_track_free
#ifdef VORLAP_TRACK_REALLOCARRAY_SYMBOL_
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
#if __has_attribute(__unavailable__)
#define VORLAP_TRACK_REFUSED_(message) __attribute__((__unavailable__(message)))
#endif
#endif
#ifndef VORLAP_TRACK_REFUSED_
#define VORLAP_TRACK_REFUSED_(message) __attribute__((__error__(message)))
#endif
size_t vorlap_track_malloc_usable_size_is_refused(void* vorlap_block) VORLAP_NOEXCEPT VORLAP_TRACK_REFUSED_(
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
VORLAP_TRACK_INLINE_ VORLAP_MALLOC_LIKE char* vorlap_track_strdup_at(const char* vorlap_string, const char* vorlap_tag,
                                                             int vorlap_category) VORLAP_NOEXCEPT {
    return dbgStrdup(vorlap_string, vorlap_tag, vorlap_category);
}
VORLAP_TRACK_INLINE_ char* (vorlap_track_strdup)(const char* vorlap_string) VORLAP_NOEXCEPT {
    return dbgStrdup(vorlap_string, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
VORLAP_TRACK_INLINE_ char* (vorlap_track_strndup)(const char* vorlap_string, size_t vorlap_n) VORLAP_NOEXCEPT {
    return vorlap_track_strndup_at(vorlap_string, vorlap_n, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
#ifdef __cplusplus
}
#endif
#define vorlap_track_strdup(string) vorlap_track_strdup_at(string, VORLAP_TRACK_HERE)
#define vorlap_track_strndup(string, n) vorlap_track_strndup_at(string, n, VORLAP_TRACK_HERE)
#endif

#ifdef VORLAP_TRACK_SAW_STRING_
/* The conditions under which glibc's <string.h> declares them. */
#if defined(__cplusplus) || defined(__USE_XOPEN_EXTENDED) || defined(__USE_XOPEN2K8) || \
    (defined(__GLIBC_USE) && (__GLIBC_USE(LIB_EXT2) || __GLIBC_USE(ISOC2X)))
#if !defined(VORLAP_TRACK_STRDUP_SYMBOL_)
#define VORLAP_TRACK_STRDUP_SYMBOL_
#ifdef __cplusplus
extern "C" {
#endif
VORLAP_TRACK_BY_SYMBOL_ char* vorlap_track_strdup_by_symbol_(const char*) VORLAP_NOEXCEPT
    VORLAP_TRACK_LABEL_(strdup);
char* vorlap_track_strdup_by_symbol_(const char* vorlap_string) VORLAP_NOEXCEPT {
    return dbgStrdup(vorlap_string, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
extern char* strdup(const char*) VORLAP_TRACK_RENAMED_(strdup);
#ifdef __cplusplus
}
#endif
#endif
#define strdup vorlap_track_strdup
#endif
#if defined(__cplusplus) || defined(__USE_XOPEN2K8) || \
    (defined(__GLIBC_USE) && (__GLIBC_USE(LIB_EXT2) || __GLIBC_USE(ISOC2X)))
#if !defined(VORLAP_TRACK_STRNDUP_SYMBOL_)
#define VORLAP_TRACK_STRNDUP_SYMBOL_
#ifdef __cplusplus
extern "C" {
#endif
VORLAP_TRACK_BY_SYMBOL_ char* vorlap_track_strndup_by_symbol_(const char*, size_t) VORLAP_NOEXCEPT
    VORLAP_TRACK_LABEL_(strndup);
char* vorlap_track_strndup_by_symbol_(const char* vorlap_string, size_t vorlap_n) VORLAP_NOEXCEPT {
    return vorlap_track_strndup_at(vorlap_string, vorlap_n, VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
extern char* strndup(const char*, size_t) VORLAP_TRACK_RENAMED_(strndup);
#ifdef __cplusplus
}
#endif
#endif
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
/* A call's result has getdelim's own type, so a conversion of it reads as
 * it does unmapped. */
VORLAP_TRACK_INLINE_ __ssize_t vorlap_track_getdelim_here(char** vorlap_lineptr, size_t* vorlap_n,
                                                          int vorlap_delimiter, FILE* vorlap_stream,
                                                          const char* vorlap_tag, int vorlap_category) {
    return (__ssize_t)vorlap_track_getdelim_at(vorlap_lineptr, vorlap_n, vorlap_delimiter, vorlap_stream,
                                               vorlap_tag, vorlap_category);
}
VORLAP_TRACK_INLINE_ __ssize_t (vorlap_track_getdelim)(char** vorlap_lineptr, size_t* vorlap_n, int vorlap_delimiter,
                                                       FILE* vorlap_stream) {
    return vorlap_track_getdelim_here(vorlap_lineptr, vorlap_n, vorlap_delimiter, vorlap_stream,
                                      VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
#ifndef __cplusplus
VORLAP_TRACK_INLINE_ __ssize_t (vorlap_track_getline)(char** vorlap_lineptr, size_t* vorlap_n, FILE* vorlap_stream) {
    return vorlap_track_getdelim_here(vorlap_lineptr, vorlap_n, '\n', vorlap_stream, VORLAP_TRACK_VALUE_TAG,
                                      VORLAP_TRACK_CATEGORY);
}
#define vorlap_track_getline(lineptr, n, stream) \
    vorlap_track_getdelim_here(lineptr, n, '\n', stream, VORLAP_TRACK_HERE)
#endif
/* By symbol: C++ reaches getline this way only, since std::getline shares
 * the name. The stdio wrapper keeps glibc's inline getline out, which would
 * otherwise call libc's getdelim past any renaming. */
VORLAP_TRACK_BY_SYMBOL_ __ssize_t vorlap_track_getdelim_by_symbol_(char**, size_t*, int, FILE*)
    VORLAP_TRACK_LABEL_(getdelim);
__ssize_t vorlap_track_getdelim_by_symbol_(char** vorlap_lineptr, size_t* vorlap_n, int vorlap_delimiter,
                                           FILE* vorlap_stream) {
    return vorlap_track_getdelim_here(vorlap_lineptr, vorlap_n, vorlap_delimiter, vorlap_stream,
                                      VORLAP_TRACK_VALUE_TAG, VORLAP_TRACK_CATEGORY);
}
VORLAP_TRACK_BY_SYMBOL_ __ssize_t vorlap_track_getline_by_symbol_(char**, size_t*, FILE*)
    VORLAP_TRACK_LABEL_(getline);
__ssize_t vorlap_track_getline_by_symbol_(char** vorlap_lineptr, size_t* vorlap_n, FILE* vorlap_stream) {
    return vorlap_track_getdelim_here(vorlap_lineptr, vorlap_n, '\n', vorlap_stream, VORLAP_TRACK_VALUE_TAG,
                                      VORLAP_TRACK_CATEGORY);
}
extern __ssize_t getdelim(char**, size_t*, int, FILE*) VORLAP_TRACK_LABEL_(getdelim);
extern __ssize_t getline(char**, size_t*, FILE*) VORLAP_TRACK_LABEL_(getline);
#ifdef __cplusplus
}
#endif
#define vorlap_track_getdelim(lineptr, n, delimiter, stream) \
    vorlap_track_getdelim_here(lineptr, n, delimiter, stream, VORLAP_TRACK_HERE)
#endif

#ifdef VORLAP_TRACK_STDIO_FORMS_
#define getdelim vorlap_track_getdelim
/* In C++ the name is std::getline's too. */
#ifndef __cplusplus
#define getline vorlap_track_getline
#endif
#endif
