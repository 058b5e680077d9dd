/* A dump: one JSON document (format "vorlap-dump", version 1) with what a
 * reader needs to name what the allocator counted on another machine:
 * who wrote it and when, the process's memory beside the tracked total,
 * every loaded object's path, build-id and load bias, and the allocator's
 * counters with the library behind each category. */
#ifndef VORLAP_AGENT_HOST_DUMP_DOCUMENT_H
#define VORLAP_AGENT_HOST_DUMP_DOCUMENT_H

#ifdef __cplusplus
extern "C" {
#endif

struct dump_identity {
    long pid;
    long sequence;
    const char* time; /* UTC, ISO 8601 */
    double uptime_seconds;
    const char* jvm;
    const char* options;
};

/* The library behind a category, or null; *needed_by "" or its product's. */
typedef const char* (*dump_library_of)(int category, const char** needed_by, void* context);

/* What the development allocator exports: its categories and callsites as
 * the document's "categories" and "callsites" members. */
typedef int (*allocator_dump_function)(int fd, dump_library_of library_of, void* context);

/* 0, or -1 with errno that of the first write that failed. */
int vorlap_write_dump(int fd, const struct dump_identity* who, allocator_dump_function counters);

#ifdef __cplusplus
}
#endif

#endif
