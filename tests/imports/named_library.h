// The test's view of named_library.cpp, built twice under two names.
#ifndef VORLAP_TESTS_NAMED_LIBRARY_H
#define VORLAP_TESTS_NAMED_LIBRARY_H

#include <stddef.h>
#include <stdio.h>

extern "C" {
// Forwards C-linkage calls to one library's own heap requests and releases; blocks from named_new
// go back through named_delete (delete[]), objects from named_new_object through
// named_delete_object.
typedef void (*named_release)(void*);
typedef void* (*named_allocate)(size_t);
void* named_malloc(size_t n);
void* named_calloc(size_t count, size_t n);
void* named_realloc(void* p, size_t n);
void named_free(void* p);
char* named_strdup(const char* s);
char* named_strndup(const char* s, size_t n);
void* named_new(size_t n);
void named_delete(void* p);
void* named_new_object(void);
void named_delete_object(void* p);
long named_getline(FILE* stream, char** buffer, size_t* capacity);
named_release named_free_pointer(void);
named_allocate named_malloc_pointer(void);
named_allocate named_lookup_malloc(void);
int named_new_fails(size_t n);
// Each round joins 50 strings of 40 to 89 characters, 3225 in total; the three strings built at
// load are added once, so 2 rounds return 6453.
size_t named_containers(int rounds);
}

#endif
