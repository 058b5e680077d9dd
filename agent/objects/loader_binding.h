/* What the loader binds a slot to, found without the loader's help (a scan
 * runs inside dl_iterate_phdr, where no loader function may be called): a
 * slot's value once bound; for a slot still bound lazily (pointing into
 * its own object's PLT), the first definition in load order, after the
 * object's own dependencies when it was opened with RTLD_DEEPBIND. The
 * agent's own definitions never count. Internal to the agent. */
#ifndef VORLAP_AGENT_LOADER_BINDING_H
#define VORLAP_AGENT_LOADER_BINDING_H

#include "objects/elf_view.h"

/* The first definition of symbol outside o (among o's own dependencies
 * first when deepbound), or null. */
void* vorlap_first_definition(const struct object_view* o, int deepbound, const char* symbol);

/* What a slot of o bound to symbol holds, or would once bound. */
void* vorlap_slot_original(const struct object_view* o, int deepbound, void** slot, const char* symbol);

/* The same for a slot of a C++ runtime, whose own definition of symbol is
 * a binding like any other; a lazy slot gets the first definition in load
 * order, the runtime's own included. */
void* vorlap_runtime_slot_original(const struct object_view* o, void** slot, const char* symbol);

#endif
