/* libvorlap heap mapping: the heap calls of code that nobody rewrote, made
 * tracked calls without an edit to that code.
 *
 * Put include/vorlap/track on the system include path ahead of libc's
 * (-isystem) and give the build a category, -DVORLAP_TRACK_CATEGORY=<n>.
 * The directory holds wrappers of <stdlib.h>, <malloc.h>, <string.h>,
 * <stdio.h>, <cstdlib>, <cstring> and <cstdio>: each includes the real
 * header, so the file's own feature macros choose what it declares, and then
 * maps what that header declared:
 *
 *   malloc calloc realloc reallocarray free    <stdlib.h>, <malloc.h>, <cstdlib>
 *   strdup strndup                             <string.h>, <cstring>
 *   getline getdelim (C), getdelim (C++)       <stdio.h>, <cstdio>
 *
 * A call carries the calling line ("file:line") and the category. A name
 * used as a value (free as a destructor, malloc in a table of hooks) is a
 * function of the same routing whose tag is the file with line 0.
 * std::malloc, std::calloc, std::realloc, std::free and ::malloc are mapped.
 *
 * What differs from calling dbg* by hand, so that unmodified code keeps
 * the behaviour it was written for:
 *   realloc(NULL, n) and reallocarray(NULL, ...) give a tracked block;
 *   realloc(p, 0) releases p and returns null, as glibc does;
 *   strndup(s, n) is sized by the text, as glibc does;
 *   getline and getdelim grow the buffer through the library.
 *
 * Limits:
 *   - operator new and delete stay libc's.
 *   - In C++, getline stays libc's: std::getline shares its name. Start it
 *     from a null buffer (the buffer is then libc's, and the mapped free
 *     returns it to libc), or call getdelim(..., '\n', ...).
 *   - posix_memalign, aligned_alloc, memalign, valloc and pvalloc stay
 *     libc's and untracked, as do the blocks that libc allocates for the
 *     caller (asprintf, realpath, scandir, open_memstream); the mapped free
 *     returns each of them to libc.
 *   - malloc_usable_size is a compile-time error: a tracked block may be the
 *     JVM allocator's, which is not a libc chunk.
 *   - A mapped block must be released by mapped code or by dbgFree: code
 *     built without the mapping, or libc functions that resize a caller's
 *     block (argz, envz), would hand it to libc.
 *   - Every identifier spelled like a mapped name is renamed, struct members
 *     included; a member call such as hooks->malloc(n) does not compile, nor
 *     does a declaration of malloc of the file's own after its libc headers.
 *   - glibc only: the conditions follow glibc's feature macros.
 */
#ifndef VORLAP_TRACK_H
#define VORLAP_TRACK_H

#include <stddef.h>

#include "dbgmalloc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _IO_FILE;

/* The out-of-line half of the mapping (libvorlap_track.a). */
void vorlap_track_free(void* block) VORLAP_NOEXCEPT;
/* A null block gives a tracked block; size 0 releases the block and
 * returns null. */
void* vorlap_track_realloc_at(void* block, size_t size, const char* tag, int category) VORLAP_NOEXCEPT;
/* As realloc of count * size; null with errno ENOMEM when that overflows. */
void* vorlap_track_reallocarray_at(void* block, size_t count, size_t size, const char* tag,
                                   int category) VORLAP_NOEXCEPT;
/* Sized by the text, as strndup is. */
char* vorlap_track_strndup_at(const char* string, size_t n, const char* tag, int category) VORLAP_NOEXCEPT;
/* glibc's getdelim, with the buffer obtained and grown through the library:
 * the count read, delimiter included, or -1 at end of file or on error
 * (errno EINVAL, ENOMEM or EOVERFLOW). A null *lineptr or a zero *n
 * allocates. */
ptrdiff_t vorlap_track_getdelim_at(char** lineptr, size_t* n, int delimiter, struct _IO_FILE* stream,
                                   const char* tag, int category);

#ifdef __cplusplus
}
#endif

#endif /* VORLAP_TRACK_H */
