// What the constructing fixtures export: the blocks their constructors
// requested while they loaded, live until their destructors run.
#ifndef VORLAP_TESTS_CONSTRUCTING_H
#define VORLAP_TESTS_CONSTRUCTING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The library's: 0 new[], 1 a std::string's buffer, 2 malloc, 3 strdup;
// 4 its dependency's; null past them.
void* constructed_block(int i);

// The dependency's (or its bare build's): a calloc.
void* dependency_block(void);
// A request made after the load, for comparison.
void* dependency_malloc(size_t n);

#ifdef __cplusplus
}
#endif

#endif
