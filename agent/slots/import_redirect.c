/* The relocation walk and the slot writes. */
#define _GNU_SOURCE
#include "slots/import_redirect.h"

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "agent_atomics.h"
#include "heap_functions.h"
#include "objects/loaded_objects.h"
#include "objects/loader_binding.h"
#include "objects/loader_wrappers.h"
#include "replacements/owner_routing.h"
#include "replacements/tracked_sets.h"

#if defined(__x86_64__)
#define RELOC_JUMP_SLOT R_X86_64_JUMP_SLOT
#define RELOC_GLOB_DAT R_X86_64_GLOB_DAT
#define RELOC_ABS64 R_X86_64_64
#elif defined(__aarch64__)
#define RELOC_JUMP_SLOT R_AARCH64_JUMP_SLOT
#define RELOC_GLOB_DAT R_AARCH64_GLOB_DAT
#define RELOC_ABS64 R_AARCH64_ABS64
#else
#error "import redirection knows the relocations of x86-64 and aarch64 only"
#endif

/* Counts the writes that changed a slot, over every object; a slot that already held its value, or
   whose page could not be made writable, adds nothing. */
static unsigned long slots_written;

unsigned long vorlap_imports_slots_written(void) { return LOAD_RELAXED(slots_written); }

/* ------------------------------------------------------------------------
 * Relocations
 * ---------------------------------------------------------------------- */

/* The symbol that a relocation binds a function slot to, or null; with
 * own, also a symbol the object defines itself. */
static const char* slotSymbolOf(const struct object_view* o, const ElfW(Rela) * r, int own) {
    const unsigned long type = ELF64_R_TYPE(r->r_info);
    const unsigned long index = ELF64_R_SYM(r->r_info);
    /* Symbol index 0 means the relocation names no symbol, as with base-relative ones, so there is
       no name to match. */
    if (index == 0) return NULL;
    /* An absolute relocation with an addend stores an address some bytes past the symbol, not the
       function itself, so replacing it would change its meaning. */
    if (type != RELOC_JUMP_SLOT && type != RELOC_GLOB_DAT && !(type == RELOC_ABS64 && r->r_addend == 0)) return NULL;
    const ElfW(Sym)* symbol = &o->symtab[index];
    /* Only imports: an object's own definitions keep their meaning. */
    if (!own && symbol->st_shndx != SHN_UNDEF) return NULL;
    return o->strtab + symbol->st_name;
}

/* Walks the PLT relocations first, then the general ones, and skips a table the object lacks. The
   sizes are in bytes, hence the division: 240 bytes of 24-byte entries give 10 rounds. */
void vorlap_visit_slots(const struct object_view* o, int own, slot_visitor visit, void* context) {
    const ElfW(Rela)* tables[2] = {o->jmprel, o->rela};
    const size_t sizes[2] = {o->jmprel_size, o->rela_size};
    for (int t = 0; t < 2; ++t) {
        if (tables[t] == NULL) continue;
        for (size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
            const char* symbol = slotSymbolOf(o, &tables[t][i], own);
            if (symbol != NULL) visit(o, (void**)(o->base + tables[t][i].r_offset), symbol, context);
        }
    }
}

/* Works out the protection a page should have from the program headers, not from the kernel, so
   that vorlap_write_slot knows what to put back. */
static int protectionAt(const struct object_view* o, uintptr_t address) {
    for (int i = 0; i < o->phnum; ++i) {
        const ElfW(Phdr)* p = &o->phdr[i];
        if (p->p_type != PT_LOAD) continue;
        const uintptr_t from = o->base + p->p_vaddr;
        if (address < from || address >= from + p->p_memsz) continue;
        int protection = ((p->p_flags & PF_R) ? PROT_READ : 0) | ((p->p_flags & PF_W) ? PROT_WRITE : 0) |
                         ((p->p_flags & PF_X) ? PROT_EXEC : 0);
        /* The loader makes the RELRO range read-only once relocation is done, though the segment's
           own flags still say writable; without this the store would fault. */
        if (address >= o->relro_start && address < o->relro_end) protection &= ~PROT_WRITE;
        return protection;
    }
    return PROT_READ;
}

/* Returns 1 only when the slot changed; 0 means either that it already held the value or that
   mprotect refused. */
int vorlap_write_slot(const struct object_view* o, void** slot, void* value) {
    if (LOAD_RELAXED(*slot) == value) return 0;
    const uintptr_t page_size = (uintptr_t)sysconf(_SC_PAGESIZE);
    const int protection = protectionAt(o, (uintptr_t)slot);
    /* Rounds down to the page start, which mprotect requires: with 4096-byte pages, 0x5a18 becomes
       0x5000. */
    void* page = (void*)((uintptr_t)slot & ~(page_size - 1));
    if (!(protection & PROT_WRITE) && mprotect(page, page_size, protection | PROT_WRITE) != 0) return 0;
    /* Release order publishes whatever was set up behind value before another thread can load the
       new pointer. */
    STORE_RELEASE(*slot, value);
    if (!(protection & PROT_WRITE)) mprotect(page, page_size, protection);
    ++slots_written;
    return 1;
}

/* ------------------------------------------------------------------------
 * What a slot gets
 * ---------------------------------------------------------------------- */

/* Imports that no tracked block can serve: a library that has one is not
 * tracked. */
static const char* const refused_imports[] = {"malloc_usable_size", "__libc_free", "__libc_realloc"};

/* Keeps the first match in relocation order; the visitor cannot stop the walk, so later calls
   return at once. */
static void findRefused(const struct object_view* o, void** slot, const char* symbol, void* context) {
    (void)o;
    (void)slot;
    const char** refused = context;
    if (*refused != NULL) return;
    for (size_t i = 0; i < sizeof refused_imports / sizeof refused_imports[0]; ++i)
        if (strcmp(symbol, refused_imports[i]) == 0) *refused = refused_imports[i];
}

const char* vorlap_refused_import(const struct object_view* o) {
    const char* refused = NULL;
    vorlap_visit_slots(o, 0, findRefused, &refused);
    return refused;
}

/* What redirectSlot carries from slot to slot. The record may be null except for a tracked object,
   whose index and probe fields are used. */
struct redirect_context {
    struct loaded_object* record;
    int treatment;
    struct redirect_counts counts;
};

static void* loaderWrapper(const char* symbol) {
    if (strcmp(symbol, "dlopen") == 0) return (void*)vorlap_dlopen_wrapper;
    if (strcmp(symbol, "dlclose") == 0) return (void*)vorlap_dlclose_wrapper;
    if (strcmp(symbol, "dlsym") == 0) return (void*)vorlap_dlsym_entry;
    if (strcmp(symbol, "dlvsym") == 0) return (void*)vorlap_dlvsym_entry;
    return NULL;
}

/* Picks the target by treatment: a library has just free and realloc replaced, a JVM just the
   loader calls, routed and tracked objects both loader calls and heap functions. */
static void redirectSlot(const struct object_view* o, void** slot, const char* symbol, void* context) {
    struct redirect_context* c = context;
    const int deepbound = c->record != NULL && c->record->deepbound;
    void* target = NULL;
    if (c->treatment == OBJECT_LIBRARY) {
        if (strcmp(symbol, "free") != 0 && strcmp(symbol, "realloc") != 0) return;
        void* held = vorlap_slot_original(o, deepbound, slot, symbol);
        /* Leaves the slot alone when no original was found or when it lies inside this same
           object. */
        if (held == NULL || vorlap_contains(o, held)) return;
        /* Only free and realloc get this far, so the first letter tells them apart. */
        target = symbol[0] == 'f' ? vorlap_library_free(held) : vorlap_library_realloc(held);
        c->counts.written += vorlap_write_slot(o, slot, target);
        return;
    }
    target = loaderWrapper(symbol);
    if (target == NULL && c->treatment != OBJECT_JVM) {
        const int function = vorlap_heap_function_of(symbol);
        if (function < 0) return;
        /* Counted ahead of the tests below, so heap_imports includes slots that stay as they are,
           and a rescan counts them again. */
        ++c->counts.heap_imports;
        const int form = vorlap_form_of(function);
        if (c->treatment == OBJECT_ROUTED && form < 0) return;
        /* Ours already (a rescan): its fallback was taken the first time. */
        if (loaded_objects_in_agent(LOAD_RELAXED(*slot))) return;
        void* original = vorlap_slot_original(o, deepbound, slot, symbol);
        if (original == NULL) return;
        target = c->treatment == OBJECT_TRACKED ? vorlap_tracked_function(c->record->tracked, function, original)
                                                : vorlap_routed_for(form, original);
    }
    /* Target is null here for a JVM's other imports, or when no replacement could be handed out;
       the slot then keeps its original. */
    if (target == NULL || !vorlap_write_slot(o, slot, target)) return;
    ++c->counts.written;
    /* The first slot written in a tracked object, be it a loader or a heap function, is remembered
       with its value; later ones leave the pair untouched. */
    if (c->treatment == OBJECT_TRACKED && c->record->probe_slot == NULL) {
        c->record->probe_value = target;
        c->record->probe_slot = slot;
    }
}

/* Any treatment not listed below touches no slot and reports zero counts. Passing own as 0 limits
   the walk to imports. */
void vorlap_redirect_slots(const struct object_view* o, struct loaded_object* r, int treatment,
                           struct redirect_counts* out) {
    struct redirect_context c = {r, treatment, {0, 0}};
    if (treatment == OBJECT_LIBRARY || treatment == OBJECT_JVM || treatment == OBJECT_ROUTED ||
        treatment == OBJECT_TRACKED)
        vorlap_visit_slots(o, 0, redirectSlot, &c);
    if (out != NULL) *out = c.counts;
}
