/* Slot rewriting: walks a loaded object's relocations and points the slots
 * of the heap functions (call slots, GOT entries, and absolute function
 * pointers in data) and of the loader's dlopen, dlsym and dlvsym at the
 * agent's functions, each keeping what the slot held as its fallback.
 * Called by the scans, under their lock. */
#ifndef VORLAP_AGENT_IMPORT_REDIRECT_H
#define VORLAP_AGENT_IMPORT_REDIRECT_H

#include "imports_config.h"
#include "objects/elf_view.h"

#ifdef __cplusplus
extern "C" {
#endif

struct loaded_object;

typedef void (*slot_visitor)(const struct object_view* o, void** slot, const char* symbol, void* context);

/* Calls visit for each function slot of o with the symbol it binds to:
 * its imports, and with own its own definitions too. */
void vorlap_visit_slots(const struct object_view* o, int own, slot_visitor visit, void* context);

/* One aligned pointer store; a read-only page is made writable for it and
 * given its protection back. 1 when the slot changed. */
int vorlap_write_slot(const struct object_view* o, void** slot, void* value);

/* A heap function that o imports and no tracked block can serve
 * (malloc_usable_size, say), or null. */
const char* vorlap_refused_import(const struct object_view* o);

/* What a redirection came to. */
struct redirect_counts {
    int written;      /* slots written */
    int heap_imports; /* heap function slots met */
};

/* Points o's slots at what `treatment` gives (enum object_treatment): r
 * is o's record, for a tracked set's index and probe slot, and may be
 * null for any other treatment. out may be null. */
void vorlap_redirect_slots(const struct object_view* o, struct loaded_object* r, int treatment,
                           struct redirect_counts* out);

/* Slots written so far (a test's view). */
VORLAP_IMPORTS_API unsigned long vorlap_imports_slots_written(void);

#ifdef __cplusplus
}
#endif

#endif
