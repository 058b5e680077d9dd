/* Imitating the loader's binding: its search, object by object in load
 * order, through each object's GNU hash table. */
#define _GNU_SOURCE
#include "objects/loader_binding.h"

#include <string.h>

#include "agent_atomics.h"
#include "objects/loaded_objects.h"

/* One search's state, handed through dl_iterate_phdr to findDefinition; found stays null until an
   object defines the symbol. */
struct definition_search {
    const char* symbol;
    const char* object_name; /* only the object of this name, when set */
    uintptr_t skip_base;
    void* found;
};

/* Returning 1 ends dl_iterate_phdr, so the first match in load order wins; 0 moves on to the next
   object. */
static int findDefinition(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct definition_search* search = data;
    struct object_view o;
    if (info->dlpi_addr == search->skip_base || !vorlap_read_object(info, &o) || loaded_objects_is_agent(&o)) return 0;
    /* A dependency may be listed under its object name or its file name, so either one matches. */
    if (search->object_name != NULL && strcmp(search->object_name, vorlap_object_name(&o)) != 0 &&
        strcmp(search->object_name, vorlap_file_name(o.path)) != 0)
        return 0;
    const ElfW(Sym)* symbol = vorlap_defined_symbol(&o, search->symbol);
    if (symbol == NULL) return 0;
    /* st_value is an offset from the load bias: base 0x7f0000400000 with value 0x1200 gives
       0x7f0000401200. */
    search->found = (void*)(o.base + symbol->st_value);
    return 1;
}

/* Runs a whole pass over the loaded objects for one needed name. */
static int findInNeeded(const char* needed, void* context) {
    struct definition_search* search = context;
    search->object_name = needed;
    dl_iterate_phdr(findDefinition, search);
    return search->found != NULL;
}

void* vorlap_first_definition(const struct object_view* o, int deepbound, const char* symbol) {
    struct definition_search search = {symbol, NULL, o->base, NULL};
    if (deepbound) {
        vorlap_visit_needed(o, findInNeeded, &search);
        /* Still holds the last dependency's name, which would limit the search of all objects
           below to that one. */
        search.object_name = NULL;
    }
    if (search.found == NULL) dl_iterate_phdr(findDefinition, &search);
    return search.found;
}

void* vorlap_slot_original(const struct object_view* o, int deepbound, void** slot, const char* symbol) {
    void* held = LOAD_RELAXED(*slot);
    /* An address inside o is taken for its lazy PLT stub, not a binding. */
    if (held != NULL && !vorlap_contains(o, held)) return held;
    return vorlap_first_definition(o, deepbound, symbol);
}

void* vorlap_runtime_slot_original(const struct object_view* o, void** slot, const char* symbol) {
    void* held = LOAD_RELAXED(*slot);
    const ElfW(Sym)* own = vorlap_defined_symbol(o, symbol);
    /* Both a lazy stub and a binding to the runtime's own definition lie inside o; only the latter
       equals that definition's address. */
    if (held != NULL && (!vorlap_contains(o, held) || (own != NULL && held == (void*)(o->base + own->st_value))))
        return held;
    /* No object has UINTPTR_MAX as its load bias, so none is skipped and the runtime itself can
       match. */
    struct definition_search search = {symbol, NULL, UINTPTR_MAX, NULL};
    dl_iterate_phdr(findDefinition, &search);
    return search.found;
}
