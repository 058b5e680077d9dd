/* The runtime's slots, its own definitions' included. */
#define _GNU_SOURCE
#include "slots/runtime_slots.h"

#include "agent_atomics.h"
#include "heap_functions.h"
#include "objects/loaded_objects.h"
#include "objects/loader_binding.h"
#include "replacements/owner_routing.h"
#include "replacements/tracked_sets.h"
#include "slots/import_redirect.h"

/* Rewrites a C++ runtime's slots for operator new and for the operator delete forms that have a
   routing function, and leaves its other slots alone. The visitor takes the runtime's number from
   context, and passes over a slot that already holds an agent function, so a repeated scan does
   not stack one redirection on another. */
static void redirectRuntimeSlot(const struct object_view* o, void** slot, const char* symbol, void* context) {
    const int runtime = *(const int*)context;
    const int function = vorlap_heap_function_of(symbol);
    const int form = function >= 0 ? vorlap_form_of(function) : -1;
    const int allocates = vorlap_is_operator_new(function);
    const int releases = vorlap_is_operator_delete(function) && form >= 0;
    if (!allocates && !releases) return;
    if (loaded_objects_in_agent(LOAD_RELAXED(*slot))) return;
    void* original = vorlap_runtime_slot_original(o, slot, symbol);
    /* Only releases are tested for lying in o: an operator new is redirected even when its
       original is the runtime's own. */
    if (original == NULL || (releases && vorlap_contains(o, original))) return;
    void* target = allocates ? vorlap_runtime_function(runtime, function, original) : vorlap_routed_for(form, original);
    if (target != NULL) vorlap_write_slot(o, slot, target);
}

void vorlap_redirect_runtime_slots(const struct object_view* o, int runtime) {
    vorlap_visit_slots(o, 1, redirectRuntimeSlot, &runtime);
}
