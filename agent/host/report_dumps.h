/* The JVM allocator's report over a run: each dump (at exit, on a data
 * dump request, every interval) is numbered, headed and written where the
 * report= option says, or to standard error; one that cannot be written
 * costs one line and never waits. Dumps never overlap. */
#ifndef VORLAP_AGENT_HOST_REPORT_DUMPS_H
#define VORLAP_AGENT_HOST_REPORT_DUMPS_H

#include <jni.h>
#include <jvmti.h>

#include <stddef.h>

#include "host/dump_document.h"

/* The allocator's own writer: -1 with errno set from the first write that
 * failed. */
typedef int (*report_dumps_writer)(int fd, int top);

/* At load, before the options: the uptime counts from here, and the
 * header repeats the options as given (null for none). */
void report_dumps_begin(const char* options);

/* report=<value> and interval=<value>: null when taken, or what the value
 * should have been. */
const char* report_dumps_take_path(const char* value, size_t length);
const char* report_dumps_take_interval(const char* value, size_t length);
/* report-format=text (the default) or json: each dump a JSON document. */
const char* report_dumps_take_format(const char* value, size_t length);

/* Whether dumps come every interval, and the line that says where they go. */
int report_dumps_periodic(void);
void report_dumps_say_destination(void);

/* At VMInit, once the allocator's writers are found (its dump writer may
 * be null: an allocator without one writes text): the JVM's names for the
 * header, and, with an interval, the agent thread that dumps. `categories`
 * puts the tracked categories' libraries before each text report. */
void report_dumps_start(jvmtiEnv* jvmti, JNIEnv* jni, report_dumps_writer writer, allocator_dump_function dump_writer,
                        int categories, int verbose);

/* One dump; waits only for a dump in progress. */
void report_dumps_write(void);

/* At VM death: no interval dump starts after this. */
void report_dumps_stop(void);

#endif
