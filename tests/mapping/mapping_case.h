/* A tiny checking vocabulary for the mapping's cases: small C and C++
 * programs built with the heap mapping, run by test_mapping. The helpers
 * are built without the mapping. */
#ifndef VORLAP_TESTS_MAPPING_CASE_H
#define VORLAP_TESTS_MAPPING_CASE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Switches tracking on with the fake JNIEnv and the stand-in allocator. */
void mapping_switch_on(void);
/* 1 when the stand-in handed out the block and still holds it. */
int mapping_is_jvm_block(const void* block);
/* The tag and category of the stand-in's latest request that produced the
 * block; "" and -1 when none did. */
const char* mapping_tag_of(const void* block);
int mapping_category_of(const void* block);
/* JVM_RawFree calls so far. */
size_t mapping_jvm_frees(void);
/* Makes the stand-in refuse its next allocating request. */
void mapping_refuse_next(void);
/* 1 when tag is "<path ending in file>:<line>". */
int mapping_tag_is(const char* tag, const char* file, int line);
/* Records a failed check; mapping_finish() reports them and gives the
 * exit status. */
void mapping_check(int ok, const char* what, const char* file, int line);
int mapping_finish(const char* name);

#ifdef __cplusplus
}
#endif

#define CHECK(condition) mapping_check((condition) ? 1 : 0, #condition, __FILE__, __LINE__)

#endif
