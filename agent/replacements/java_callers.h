/* Java callers: a request that a tracked library's slot received from code
 * that no loaded object holds (compiled or interpreted Java calling a
 * native method that tail-calls the heap) is named by the Java method at
 * the top of the calling thread's stack, which only the JVM can tell. The
 * host hands over how to ask it. */
#ifndef VORLAP_AGENT_JAVA_CALLERS_H
#define VORLAP_AGENT_JAVA_CALLERS_H

#include <stddef.h>
#include <stdint.h>

#include "imports_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The method at the top of the calling thread's Java stack into *method
 * (an id that stays its own while its class is loaded); 0 when the JVM
 * does not know the thread or it runs no Java code. */
typedef int (*vorlap_java_method_at_top)(uintptr_t* method);

/* The method's name, "<class>.<method>", into out; 0 when it cannot be had. */
typedef int (*vorlap_java_method_name)(uintptr_t method, char* out, size_t capacity);

/* How to ask; until this is called (and with nulls) no Java caller is named. */
VORLAP_IMPORTS_API void vorlap_imports_name_java_callers(vorlap_java_method_at_top at_top,
                                                         vorlap_java_method_name name);

/* The calling thread's Java method, as at_top gives it. */
int vorlap_java_caller(uintptr_t* method);

/* Its name, as name gives it. */
int vorlap_java_caller_name(uintptr_t method, char* out, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
