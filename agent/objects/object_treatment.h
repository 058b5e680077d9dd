/* What each loaded object gets, chosen once per load and applied: nothing
 * (libc, the loader, the vDSO, the agent), libvorlap.so's own free and
 * realloc through the dispatchers, the loader wrappers alone (the object
 * that defines the JVM's category allocator), routing by ownership, or a
 * tracked set for a library a `track=` entry names; and which objects the
 * stack walk enters. Called by the scans, under their lock. */
#ifndef VORLAP_AGENT_OBJECT_TREATMENT_H
#define VORLAP_AGENT_OBJECT_TREATMENT_H

#include "objects/elf_view.h"
#include "objects/loaded_objects.h"

/* Treats o, whose record is r (null when the table is full: o is then
 * treated, untracked, at every scan). Returns its record afterwards: a
 * tracked object's lies at its tracked index. */
struct loaded_object* vorlap_treat_object(const struct object_view* o, struct loaded_object* r);

#endif
