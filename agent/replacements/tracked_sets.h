/* The functions that a tracked object's redirected slots point at: one set
 * per tracked index, each under its record's category with "<file>+0x<offset>"
 * tags; and the C++ runtimes' operator new, which finds the requester.
 * Internal to the agent's import redirection. */
#ifndef VORLAP_AGENT_TRACKED_SETS_H
#define VORLAP_AGENT_TRACKED_SETS_H

#include "objects/loaded_objects.h"

/* The function a slot of tracked object `index` gets for `function`,
 * whose slot held `original`; null when there is none (a routing table
 * full). The first original seen for a function is the object's. */
void* vorlap_tracked_function(int index, int function, void* original);

/* What a lookup of `function` by tracked object `index` returns, the
 * loader having found `found`: its set's function, or for a release the
 * routing function that falls back on found. */
void* vorlap_tracked_lookup(int index, int function, void* found);

/* C++ runtimes whose own operator new slots are redirected: libstdc++ and
 * libc++ (with libc++abi). */
#define VORLAP_RUNTIMES 2

/* The function a runtime's own slot of an operator new form gets, the slot
 * having held original (the first seen per form is kept); null for any
 * other function. */
void* vorlap_runtime_function(int runtime, int function, void* original);

#endif
