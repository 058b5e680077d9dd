/* A C++ runtime's own operator new and delete slots, whether it defines
 * the operators (libstdc++) or imports them (libc++): its operator new
 * slots find the requester; its operator delete slots route by ownership
 * when they hold a replacement (a preloaded allocator's operator), since
 * the runtime's own operator delete reaches free through an import that
 * routes already. Called by the scans, under their lock. */
#ifndef VORLAP_AGENT_RUNTIME_SLOTS_H
#define VORLAP_AGENT_RUNTIME_SLOTS_H

#include "objects/elf_view.h"

/* Redirects the slots of o, the C++ runtime `runtime` (see tracked_sets.h). */
void vorlap_redirect_runtime_slots(const struct object_view* o, int runtime);

#endif
