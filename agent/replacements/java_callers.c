/* The host's ways of asking the JVM, kept for the tracked sets. A heap
 * request that the JVM makes while it answers goes to the functions the
 * slots held. */
#include "replacements/java_callers.h"

#include "agent_atomics.h"
#include "replacements/owner_routing.h"

static vorlap_java_method_at_top method_at_top;
static vorlap_java_method_name method_name;

void vorlap_imports_name_java_callers(vorlap_java_method_at_top at_top, vorlap_java_method_name name) {
    STORE_RELEASE(method_name, name);
    STORE_RELEASE(method_at_top, at_top);
}

int vorlap_java_caller(uintptr_t* method) {
    const vorlap_java_method_at_top at_top = LOAD_ACQUIRE(method_at_top);
    if (at_top == NULL) return 0;
    vorlap_enter();
    const int found = at_top(method);
    vorlap_leave();
    return found;
}

int vorlap_java_caller_name(uintptr_t method, char* out, size_t capacity) {
    const vorlap_java_method_name name = LOAD_ACQUIRE(method_name);
    if (name == NULL) return 0;
    vorlap_enter();
    const int named = name(method, out, capacity);
    vorlap_leave();
    return named;
}
