/* The stand-in allocator's report by category and callsite, printed from a
 * JNI library. The stand-in is found in the process when it is preloaded;
 * a JVM with the category allocator answers with its own native memory
 * report instead. */
#ifndef VORLAP_EXAMPLES_ALLOCATOR_REPORT_H
#define VORLAP_EXAMPLES_ALLOCATOR_REPORT_H

/* name_of gives a category's name for the report. */
void printAllocatorReport(const char* (*name_of)(int category));

#endif
