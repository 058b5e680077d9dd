/* A development category allocator: the five functions that libvorlap
 * binds from libjvm.so, backed by glibc, with counters per category and per
 * callsite tag, for trying libvorlap on a stock JDK (preloaded, it is the
 * libjvm.so that the library opens by that name). Not a JVM's allocator:
 * the product's JVM carries its own. */
#ifndef VORLAP_DEVJVM_DEVELOPMENT_ALLOCATOR_H
#define VORLAP_DEVJVM_DEVELOPMENT_ALLOCATOR_H

#include <stddef.h>

/* The five functions, exported. */
#include "../src/jvm_contract.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORLAP_DEVJVM_API __attribute__((__visibility__("default")))

/* Writes the report to fd: each category with its live blocks, live
 * bytes, peak bytes, requests, bytes requested and bytes freed, then the
 * callsites with the most live bytes (at most `top`, all when `top` is 0
 * or less) and those with the most bytes requested, with the same columns,
 * each tag of the form <file>+0x<offset> followed by the nearest symbol
 * that the loaded file itself carries. The agent calls it at VM death and
 * on a data dump request. 0 on success; -1 with errno from the first write
 * that failed, after which it writes nothing more. */
VORLAP_DEVJVM_API int vorlap_allocator_report(int fd, int top);

/* Writes the counters to fd as a dump's members, JSON:
 * "categories":[...],"callsites":[...] (no braces around them; the agent
 * writes the rest of the document). library_of names a category's
 * library, or gives null. 0, or -1 with errno that of the first failed
 * write. */
typedef const char* (*vorlap_dump_library_of)(int category, const char** needed_by, void* context);
VORLAP_DEVJVM_API int vorlap_allocator_dump(int fd, vorlap_dump_library_of library_of, void* context);

#ifdef __cplusplus
}
#endif

#endif
