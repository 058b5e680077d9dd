/*
 * Prints two tables of native memory totals to stdout, one by category and one by callsite.
 * printAllocatorReport looks up both visitor functions at run time, then hands each a callback
 * that prints a row per call. Category names come from the caller's name_of, which travels through
 * the visitor's context pointer.
 */
#include "allocator_report.h"

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

#include "stand_in_jvm.h"

typedef void (*visit_categories_fn)(testjvm_category_visitor, void*);
typedef void (*visit_callsites_fn)(testjvm_callsite_visitor, void*);

static void printCategory(int category, const testjvm_totals* t, void* context) {
    /* Undoes the cast made in printAllocatorReport: the context is the naming function itself, not
       a pointer to data. */
    const char* (*name_of)(int) = (const char* (*)(int))(uintptr_t)context;
    printf("  %3d %-20s %12zu %12zu %12zu %14zu\n", category, name_of(category), t->live_blocks, t->live_bytes,
           t->peak_bytes, t->total_blocks);
}

static void printCallsite(const char* tag, const testjvm_totals* t, void* context) {
    (void)context;
    printf("  %-40s %12zu %12zu %12zu %14zu\n", tag, t->live_blocks, t->live_bytes, t->peak_bytes,
           t->total_blocks);
}

void printAllocatorReport(const char* (*name_of)(int category)) {
    const visit_categories_fn categories =
        (visit_categories_fn)(uintptr_t)dlsym(RTLD_DEFAULT, "testjvm_visit_categories");
    const visit_callsites_fn callsites = (visit_callsites_fn)(uintptr_t)dlsym(RTLD_DEFAULT, "testjvm_visit_callsites");
    if (categories == NULL || callsites == NULL) {
        printf("No JVM allocator report: the stand-in libjvm.so is not preloaded.\n");
        return;
    }
    printf("\nNative memory of the JVM allocator at exit, by category:\n");
    printf("  %3s %-20s %12s %12s %12s %14s\n", "id", "category", "live blocks", "live bytes", "peak bytes",
           "blocks total");
    categories(printCategory, (void*)(uintptr_t)name_of);
    printf("\nBy callsite:\n");
    printf("  %-40s %12s %12s %12s %14s\n", "callsite", "live blocks", "live bytes", "peak bytes", "blocks total");
    callsites(printCallsite, NULL);
    /* Pushes the buffered rows out before returning. */
    fflush(stdout);
}
