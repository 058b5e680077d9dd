/* A stand-in for the JVM's category allocator library (libjvm.so), for tests
 * and the demo. It exports the five functions libvorlap binds, backed by
 * libc, and keeps records that tests read through the control functions
 * below. Every block it hands out carries a header that makes libc's free
 * or realloc of it abort, and JVM_RawFree or JVM_RawReallocInCategory of an
 * address it did not hand out aborts with a message: a misrouted block is a
 * crash, never a silent corruption. */
#ifndef VORLAP_TESTJVM_STAND_IN_JVM_H
#define VORLAP_TESTJVM_STAND_IN_JVM_H

#include <stddef.h>

/* The JVM's functions, as libvorlap binds them (a variant below may lack
 * one). */
#include "../src/jvm_contract.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { TESTJVM_MALLOC, TESTJVM_CALLOC, TESTJVM_REALLOC, TESTJVM_FREE } testjvm_op;

enum { TESTJVM_TAG_CAPACITY = 160 };

typedef struct {
    testjvm_op op;
    size_t count; /* calloc's count; 1 otherwise */
    size_t size;  /* requested size (element size for calloc) */
    char tag[TESTJVM_TAG_CAPACITY];
    int category;
    void* block;  /* realloc's and free's argument */
    void* result; /* the block handed out, null when refused */
    int refused;
} testjvm_call;

typedef struct {
    size_t live_blocks;
    size_t live_bytes;
    size_t peak_bytes;
    size_t peak_blocks;
    size_t total_blocks; /* blocks handed out so far */
    size_t total_bytes;  /* and their bytes (a resize counts its new size) */
} testjvm_totals;

typedef enum {
    TESTJVM_REALLOC_LIBC,    /* libc's realloc decides */
    TESTJVM_REALLOC_MOVE,    /* every realloc moves the block */
    TESTJVM_REALLOC_IN_PLACE /* stays put while the size fits the first allocation */
} testjvm_realloc_mode;

/* Forgets the call log and every refusal and mode; keeps live blocks and
 * their totals, which only frees change. */
void testjvm_reset(void);

/* The call log (on by default) and the per-category and per-callsite
 * totals; off makes the stand-in cheap for benchmarks and stress. */
void testjvm_set_recording(int on);
size_t testjvm_call_count(void);
/* The live set (on by default). Off, a JVM block is told by its header
 * alone: a misrouted free still aborts, but live counts and realloc modes
 * are gone. For benchmarks, set before the first request. */
void testjvm_set_checking(int on);
int testjvm_call_at(size_t index, testjvm_call* out);
/* Number of logged calls of op under tag (any tag when null). */
size_t testjvm_count_calls(testjvm_op op, const char* tag);

void testjvm_set_processor_count(int count);
void testjvm_set_realloc_mode(testjvm_realloc_mode mode);
/* A moved block lands this many bytes (a multiple of 16) further into its
 * new allocation, so a test can steer which registry bucket it falls in. */
void testjvm_set_move_offset(size_t bytes);

/* Refusals of allocating requests (malloc, calloc, realloc): the k-th one
 * from now (1-based; 0 turns it off), every one under a tag, every one in a
 * category. A refused request returns null with errno ENOMEM. */
void testjvm_refuse_nth(unsigned long k);
void testjvm_refuse_tag(const char* tag);
void testjvm_refuse_category(int category);
void testjvm_clear_refusals(void);
/* Allocating requests made since the last reset, refused ones included. */
unsigned long testjvm_request_count(void);

/* Called inside JVM_RawReallocInCategory after the old block is released
 * (when it moves) and before the result returns. */
typedef void (*testjvm_realloc_hook)(void* old_block, void* result, void* context);
void testjvm_set_realloc_hook(testjvm_realloc_hook hook, void* context);
/* Called at the start of every allocating request, with its tag; null
 * removes it. */
typedef void (*testjvm_allocate_hook)(const char* tag, void* context);
void testjvm_set_allocate_hook(testjvm_allocate_hook hook, void* context);

int testjvm_is_live(const void* block);
/* The bytes a live block may use (at least its size); 0 for any other. */
size_t testjvm_usable_size(const void* block);
/* The tag pointer that a live block was requested with (its text read now,
 * not copied then), or null. */
const char* testjvm_tag_of(const void* block);
size_t testjvm_live_blocks(void);
size_t testjvm_frees(void);
void testjvm_totals_all(testjvm_totals* out);
int testjvm_category_totals(int category, testjvm_totals* out);
int testjvm_callsite_totals(const char* tag, testjvm_totals* out);

/* Visits every category, then every callsite, with totals (sorted). */
typedef void (*testjvm_category_visitor)(int category, const testjvm_totals* totals, void* context);
typedef void (*testjvm_callsite_visitor)(const char* tag, const testjvm_totals* totals, void* context);
void testjvm_visit_categories(testjvm_category_visitor visit, void* context);
void testjvm_visit_callsites(testjvm_callsite_visitor visit, void* context);

#ifdef __cplusplus
}
#endif

#endif
