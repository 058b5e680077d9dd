/* Import redirection: walks every loaded object's relocations and points
 * the slots of the heap functions (call slots, GOT entries, and absolute
 * function pointers in data) at the tracked or routing functions, each
 * keeping what the slot held as its fallback. Objects loaded later are
 * reached through dlopen: the imports of the loader's functions are
 * redirected to wrappers, and a load through them rescans. */
#define _GNU_SOURCE
#include "vorlap_imports.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vorlap/dbgmalloc.h>

#include "replacements/callsite_tags.h"
#include "objects/elf_view.h"
#include "objects/load_events.h"
#include "replacements/owner_routing.h"
#include "unwind/stack_walk.h"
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


/* Imports that no tracked block can serve: a library that has one is not
 * tracked. */
static const char* const refused_imports[] = {"malloc_usable_size", "__libc_free", "__libc_realloc"};

static struct {
    char library[128];
    int category;
    int frames;
    int matched; /* some loaded object was this entry's */
} requests[VORLAP_IMPORTS_MAX_TRACKED];
static int request_count;

static vorlap_imports_say say;
static int started;
static pthread_mutex_t scan_lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned long slots_written;

int vorlap_imports_category_of(const char* library) {
    for (int i = 0; i < request_count; ++i)
        if (strcmp(requests[i].library, library) == 0) return requests[i].category;
    return -1;
}

int vorlap_imports_frames_of(const char* library) {
    for (int i = 0; i < request_count; ++i)
        if (strcmp(requests[i].library, library) == 0) return requests[i].frames;
    return -1;
}

/* The most frames any entry asks for: beyond 1, every routed object's
 * unwind table is built, for chains that pass through it. */
static int most_frames = 1;

int vorlap_imports_track_frames(const char* library, int category, int frames) {
    const size_t length = strlen(library);
    if (length == 0 || length >= sizeof requests[0].library) return VORLAP_TRACK_MALFORMED;
    if (category < 0) return VORLAP_TRACK_NEGATIVE;
    if (category == VORLAP_IMPORTS_BOOKKEEPING_CATEGORY) return VORLAP_TRACK_BOOKKEEPING;
    if (frames < 1 || frames > VORLAP_IMPORTS_MAX_FRAMES) return VORLAP_TRACK_FRAMES;
    const int earlier = vorlap_imports_category_of(library);
    if (earlier >= 0 && earlier != category) return VORLAP_TRACK_OTHER_CATEGORY;
    if (earlier >= 0) return vorlap_imports_frames_of(library) == frames ? VORLAP_TRACK_TAKEN : VORLAP_TRACK_OTHER_FRAMES;
    if (request_count == VORLAP_IMPORTS_MAX_TRACKED) return VORLAP_TRACK_FULL;
    memcpy(requests[request_count].library, library, length + 1);
    requests[request_count].category = category;
    requests[request_count].frames = frames;
    if (frames > most_frames) most_frames = frames;
    if (request_count == 0) vorlap_set_routed_category(category);
    ++request_count;
    return VORLAP_TRACK_TAKEN;
}

int vorlap_imports_track(const char* library, int category) { return vorlap_imports_track_frames(library, category, 1); }

int vorlap_imports_requested(void) { return request_count; }

unsigned long vorlap_imports_slots_written(void) { return __atomic_load_n(&slots_written, __ATOMIC_RELAXED); }

/* One verbose line about a library: the text that follows its name. */
static void sayAbout(const char* opening, const char* name, const char* rest) {
    if (say == NULL) return;
    char line[512];
    snprintf(line, sizeof line, "vorlap: %s %s%s", opening, name, rest);
    say(line);
}

/* ------------------------------------------------------------------------
 * Relocations
 * ---------------------------------------------------------------------- */

/* The symbol that a relocation binds a function slot to, or null; with
 * own, also a symbol the object defines itself. */
static const char* slotSymbolOf(const struct object_view* o, const ElfW(Rela) * r, int own) {
    const unsigned long type = ELF64_R_TYPE(r->r_info);
    const unsigned long index = ELF64_R_SYM(r->r_info);
    if (index == 0) return NULL;
    if (type != RELOC_JUMP_SLOT && type != RELOC_GLOB_DAT && !(type == RELOC_ABS64 && r->r_addend == 0)) return NULL;
    const ElfW(Sym)* symbol = &o->symtab[index];
    /* Only imports: an object's own definitions keep their meaning. */
    if (!own && symbol->st_shndx != SHN_UNDEF) return NULL;
    return o->strtab + symbol->st_name;
}

typedef void (*relocation_visitor)(const struct object_view* o, void** slot, const char* symbol, void* context);

static void visitSlots(const struct object_view* o, int own, relocation_visitor visit, void* context) {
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

static void visitRelocations(const struct object_view* o, relocation_visitor visit, void* context) {
    visitSlots(o, 0, visit, context);
}

static int protectionAt(const struct object_view* o, uintptr_t address) {
    for (int i = 0; i < o->phnum; ++i) {
        const ElfW(Phdr)* p = &o->phdr[i];
        if (p->p_type != PT_LOAD) continue;
        const uintptr_t from = o->base + p->p_vaddr;
        if (address < from || address >= from + p->p_memsz) continue;
        int protection = ((p->p_flags & PF_R) ? PROT_READ : 0) | ((p->p_flags & PF_W) ? PROT_WRITE : 0) |
                         ((p->p_flags & PF_X) ? PROT_EXEC : 0);
        if (address >= o->relro_start && address < o->relro_end) protection &= ~PROT_WRITE;
        return protection;
    }
    return PROT_READ;
}

/* One aligned pointer store; a read-only page is made writable for it and
 * given its protection back. 1 when the slot changed. */
static int writeSlot(const struct object_view* o, void** slot, void* value) {
    if (__atomic_load_n(slot, __ATOMIC_RELAXED) == value) return 0;
    const uintptr_t page_size = (uintptr_t)sysconf(_SC_PAGESIZE);
    const int protection = protectionAt(o, (uintptr_t)slot);
    void* page = (void*)((uintptr_t)slot & ~(page_size - 1));
    if (!(protection & PROT_WRITE) && mprotect(page, page_size, protection | PROT_WRITE) != 0) return 0;
    __atomic_store_n(slot, value, __ATOMIC_RELEASE);
    if (!(protection & PROT_WRITE)) mprotect(page, page_size, protection);
    ++slots_written;
    return 1;
}

/* ------------------------------------------------------------------------
 * What a slot held: its value once bound; a slot still bound lazily
 * (pointing into its own object's PLT) gets what the loader would bind:
 * for an object opened with RTLD_DEEPBIND its own dependencies' first,
 * then the first definition in load order. No loader function is called
 * here: a scan runs inside dl_iterate_phdr.
 * ---------------------------------------------------------------------- */
#define DEEPBIND_CAPACITY 64
static uintptr_t deepbind_bases[DEEPBIND_CAPACITY];
static unsigned char deepbind_present[DEEPBIND_CAPACITY]; /* still loaded, while an unload is looked for */
static int deepbind_count;

static int isDeepbound(uintptr_t base) {
    for (int i = 0; i < deepbind_count; ++i)
        if (deepbind_bases[i] == base) return 1;
    return 0;
}

static int isAgent(const struct object_view* o) { return vorlap_contains(o, (const void*)vorlap_imports_start); }

/* Where the agent's own functions lie, so that a slot already pointing at
 * one is known as redirected. Set by the first scan. */
static uintptr_t agent_start, agent_end;

struct definition_search {
    const char* symbol;
    const char* object_name; /* only the object of this name, when set */
    uintptr_t skip_base;
    void* found;
};

static int findDefinition(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct definition_search* search = data;
    struct object_view o;
    if (info->dlpi_addr == search->skip_base || !vorlap_read_object(info, &o) || isAgent(&o)) return 0;
    if (search->object_name != NULL && strcmp(search->object_name, vorlap_object_name(&o)) != 0 &&
        strcmp(search->object_name, vorlap_file_name(o.path)) != 0)
        return 0;
    const ElfW(Sym)* symbol = vorlap_defined_symbol(&o, search->symbol);
    if (symbol == NULL) return 0;
    search->found = (void*)(o.base + symbol->st_value);
    return 1;
}

struct needed_search {
    struct definition_search* search;
};

static int findInNeeded(const char* needed, void* context) {
    struct definition_search* search = ((struct needed_search*)context)->search;
    search->object_name = needed;
    dl_iterate_phdr(findDefinition, search);
    return search->found != NULL;
}

static void* firstDefinition(const struct object_view* o, const char* symbol) {
    struct definition_search search = {symbol, NULL, o->base, NULL};
    if (isDeepbound(o->base)) {
        struct needed_search needed = {&search};
        vorlap_visit_needed(o, findInNeeded, &needed);
        search.object_name = NULL;
    }
    if (search.found == NULL) dl_iterate_phdr(findDefinition, &search);
    return search.found;
}

static void* slotOriginal(const struct object_view* o, void** slot, const char* symbol) {
    void* held = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (held != NULL && !vorlap_contains(o, held)) return held;
    return firstDefinition(o, symbol);
}

/* ------------------------------------------------------------------------
 * What each object gets
 * ---------------------------------------------------------------------- */

/* Nothing; libvorlap.so's own free and realloc (through the dispatchers);
 * only the loader wrappers; the routing set with them; a tracked set with
 * them. */
enum treatment { KEEP_ALL, LIBRARY, LOADER_ONLY, ROUTED, TRACKED };

struct redirect_context {
    enum treatment treatment;
    int tracked_index;
    int written;
    int heap_imports;
};

static void* loaderWrapper(const char* symbol) {
    if (strcmp(symbol, "dlopen") == 0) return (void*)vorlap_dlopen_wrapper;
    if (strcmp(symbol, "dlsym") == 0) return (void*)vorlap_dlsym_entry;
    if (strcmp(symbol, "dlvsym") == 0) return (void*)vorlap_dlvsym_entry;
    return NULL;
}

static void redirectSlot(const struct object_view* o, void** slot, const char* symbol, void* context) {
    struct redirect_context* c = context;
    void* target = NULL;
    if (c->treatment == KEEP_ALL) return;
    if (c->treatment == LIBRARY) {
        if (strcmp(symbol, "free") != 0 && strcmp(symbol, "realloc") != 0) return;
        void* held = slotOriginal(o, slot, symbol);
        if (held == NULL || vorlap_contains(o, held)) return;
        target = symbol[0] == 'f' ? vorlap_library_free(held) : vorlap_library_realloc(held);
        c->written += writeSlot(o, slot, target);
        return;
    }
    target = loaderWrapper(symbol);
    if (target == NULL && c->treatment != LOADER_ONLY) {
        const int function = vorlap_heap_function_of(symbol);
        if (function < 0) return;
        ++c->heap_imports;
        const int form = vorlap_form_of(function);
        if (c->treatment == ROUTED && form < 0) return;
        /* Ours already (a rescan): its fallback was taken the first time. */
        void* held = __atomic_load_n(slot, __ATOMIC_RELAXED);
        if (held != NULL && (uintptr_t)held >= agent_start && (uintptr_t)held < agent_end) return;
        void* original = slotOriginal(o, slot, symbol);
        if (original == NULL) return;
        target = c->treatment == TRACKED ? vorlap_tracked_function(c->tracked_index, function, original)
                                         : vorlap_routed_for(form, original);
    }
    if (target == NULL || !writeSlot(o, slot, target)) return;
    ++c->written;
    if (c->treatment == TRACKED && vorlap_tracked_objects[c->tracked_index].probe_slot == NULL) {
        vorlap_tracked_objects[c->tracked_index].probe_value = target;
        vorlap_tracked_objects[c->tracked_index].probe_slot = slot;
    }
}

static void redirectAs(const struct object_view* o, enum treatment treatment, int tracked_index,
                       struct redirect_context* out) {
    struct redirect_context c = {treatment, tracked_index, 0, 0};
    visitRelocations(o, redirectSlot, &c);
    if (out != NULL) *out = c;
}

struct refusal_context {
    const char* refused;
};

static void findRefused(const struct object_view* o, void** slot, const char* symbol, void* context) {
    (void)o;
    (void)slot;
    struct refusal_context* c = context;
    if (c->refused != NULL) return;
    for (size_t i = 0; i < sizeof refused_imports / sizeof refused_imports[0]; ++i)
        if (strcmp(symbol, refused_imports[i]) == 0) c->refused = refused_imports[i];
}

/* The objects that keep their heap imports: the one that defines the
 * JVM's category allocator (its loads and lookups are still seen through
 * the loader wrappers), libc, the dynamic loader, libvorlap.so (but for
 * the free and realloc that reach the fallbacks) and the agent
 * (everything it calls must stay the real thing). The vDSO imports
 * nothing. */
static enum treatment treatmentOf(const struct object_view* o) {
    if (isAgent(o)) return KEEP_ALL;
    if (vorlap_contains(o, (const void*)&dbgFree)) return LIBRARY;
    const char* name = vorlap_object_name(o);
    if (strncmp(name, "libc.so", 7) == 0 || strncmp(name, "ld-linux", 8) == 0 || strncmp(name, "linux-vdso", 10) == 0 ||
        strncmp(name, "linux-gate", 10) == 0)
        return KEEP_ALL;
    if (vorlap_defined_symbol(o, "JVM_RawAllocateInCategory") != NULL) return LOADER_ONLY;
    return ROUTED;
}

static int requestFor(const struct object_view* o) {
    const char* file = vorlap_file_name(o->path);
    for (int i = 0; i < request_count; ++i)
        if ((file[0] != '\0' && strcmp(requests[i].library, file) == 0) ||
            (o->soname[0] != '\0' && strcmp(requests[i].library, o->soname) == 0))
            return i;
    return -1;
}

/* Whether a tracked entry describes this loaded object. */
static int describes(const struct vorlap_tracked_object* t, const struct object_view* o, const char* name) {
    return t->base == o->base && t->start == o->start && t->name != NULL && strcmp(t->name, name) == 0 &&
           (t->probe_slot == NULL || __atomic_load_n(t->probe_slot, __ATOMIC_RELAXED) == t->probe_value);
}

/* The tracked index for an object: its own if it is tracked already,
 * else a free one. */
static int trackedIndexFor(const struct object_view* o, const char* name) {
    int free_index = -1;
    for (int i = 0; i < VORLAP_IMPORTS_MAX_TRACKED; ++i) {
        struct vorlap_tracked_object* t = &vorlap_tracked_objects[i];
        if (t->in_use && describes(t, o, name)) return i;
        if (!t->in_use && free_index < 0) free_index = i;
    }
    return free_index;
}

static void notTracking(const struct object_view* o, const char* name, const char* rest) {
    sayAbout("not tracking", name, rest);
    redirectAs(o, ROUTED, -1, NULL);
}

/* The tracked index the object got, or -1. */
static int trackObject(const struct object_view* o, int request) {
    const char* name = vorlap_file_name(o->path);
    struct refusal_context refusal = {NULL};
    visitRelocations(o, findRefused, &refusal);
    if (refusal.refused != NULL) {
        char rest[128];
        snprintf(rest, sizeof rest, ": it imports %s", refusal.refused);
        notTracking(o, name, rest);
        return -1;
    }
    const int index = trackedIndexFor(o, name);
    if (index < 0) {
        char rest[64];
        snprintf(rest, sizeof rest, ": more than %d libraries are tracked", VORLAP_IMPORTS_MAX_TRACKED);
        notTracking(o, name, rest);
        return -1;
    }
    struct vorlap_tracked_object* t = &vorlap_tracked_objects[index];
    const int fresh = !t->in_use;
    if (fresh) {
        const char* stored = NULL;
        const uint32_t generation = vorlap_new_generation(name, &stored);
        if (generation == 0) {
            notTracking(o, name, ": no memory for its name");
            return -1;
        }
        /* What the set falls back on for functions that the object reaches
         * by lookup rather than by slot; a slot's own value replaces it. */
        for (int f = 0; f < VORLAP_HF_COUNT; ++f)
            __atomic_store_n(&t->originals[f], firstDefinition(o, vorlap_heap_symbols[f]), __ATOMIC_RELEASE);
        t->from_slot = 0;
        t->probe_slot = NULL;
        t->category = requests[request].category;
        t->frames = requests[request].frames;
        __atomic_store_n(&t->generation, generation, __ATOMIC_RELAXED);
        __atomic_store_n(&t->base, o->base, __ATOMIC_RELAXED);
        __atomic_store_n(&t->start, o->start, __ATOMIC_RELAXED);
        __atomic_store_n(&t->end, o->end, __ATOMIC_RELAXED);
        __atomic_store_n(&t->name, stored, __ATOMIC_RELEASE);
        __atomic_store_n(&t->in_use, 1, __ATOMIC_RELEASE);
        struct redirect_context c;
        redirectAs(o, TRACKED, index, &c);
        if (c.written > 0) {
            char rest[64];
            snprintf(rest, sizeof rest, " under category %d (%d import slots)", t->category, c.written);
            sayAbout("tracking", name, rest);
        } else if (c.heap_imports == 0) {
            char rest[96];
            snprintf(rest, sizeof rest, " under category %d: it imports no heap function", t->category);
            sayAbout("tracking", name, rest);
        }
        return index;
    }
    redirectAs(o, TRACKED, index, NULL);
    return index;
}

/* ------------------------------------------------------------------------
 * A C++ runtime's own operator new slots, whether it defines the operators
 * (libstdc++) or imports them (libc++)
 * ---------------------------------------------------------------------- */

/* What a runtime's slot held: its value once bound (to the runtime's own
 * definition or to a replacement elsewhere); for a slot still bound lazily,
 * the first definition in load order, the runtime's own included. */
static void* runtimeOriginal(const struct object_view* o, void** slot, const char* symbol) {
    void* held = __atomic_load_n(slot, __ATOMIC_RELAXED);
    const ElfW(Sym)* own = vorlap_defined_symbol(o, symbol);
    if (held != NULL && (!vorlap_contains(o, held) || (own != NULL && held == (void*)(o->base + own->st_value))))
        return held;
    struct definition_search search = {symbol, NULL, UINTPTR_MAX, NULL};
    dl_iterate_phdr(findDefinition, &search);
    return search.found;
}

/* Its operator new slots find the requester. Its operator delete slots
 * route by ownership when they hold a replacement (a preloaded allocator's
 * operator): the runtime's own operator delete reaches free through an
 * import that routes already. */
static void redirectRuntimeSlot(const struct object_view* o, void** slot, const char* symbol, void* context) {
    const int runtime = *(const int*)context;
    const int function = vorlap_heap_function_of(symbol);
    const int form = function >= 0 ? vorlap_form_of(function) : -1;
    const int allocates = function >= VORLAP_HF_NEW && function <= VORLAP_HF_NEW_ARRAY_NOTHROW;
    const int releases = function >= VORLAP_HF_DELETE && form >= 0;
    if (!allocates && !releases) return;
    void* held = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (held != NULL && (uintptr_t)held >= agent_start && (uintptr_t)held < agent_end) return;
    void* original = runtimeOriginal(o, slot, symbol);
    if (original == NULL || (releases && vorlap_contains(o, original))) return;
    void* target = allocates ? vorlap_runtime_function(runtime, function, original) : vorlap_routed_for(form, original);
    if (target != NULL) writeSlot(o, slot, target);
}

/* The runtime an object is by its DT_SONAME or file name: 0 libstdc++, 1
 * libc++ (with libc++abi), or -1. */
static int runtimeNamed(const char* name) {
    if (strncmp(name, "libstdc++.so", 12) == 0) return 0;
    if (strncmp(name, "libc++.so", 9) == 0 || strncmp(name, "libc++abi.so", 12) == 0) return 1;
    return -1;
}

static int runtimeOf(const struct object_view* o) {
    const int by_name = runtimeNamed(vorlap_object_name(o));
    return by_name >= 0 ? by_name : runtimeNamed(vorlap_file_name(o->path));
}

/* ------------------------------------------------------------------------
 * Scans. Objects already seen are skipped until an unload is noticed;
 * every redirection is idempotent, so a rescan of all is always safe.
 * ---------------------------------------------------------------------- */
#define SEEN_CAPACITY 1024
static struct {
    uintptr_t base;
    const void* phdr;
} seen[SEEN_CAPACITY];
static int seen_count;
static unsigned long long seen_subs;

static int wasSeen(const struct dl_phdr_info* info) {
    for (int i = 0; i < seen_count; ++i)
        if (seen[i].base == info->dlpi_addr && seen[i].phdr == info->dlpi_phdr) return 1;
    return 0;
}

static int markPresent(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    struct object_view o;
    if (!vorlap_read_object(info, &o)) return 0;
    const char* name = vorlap_file_name(o.path);
    for (int i = 0; i < VORLAP_IMPORTS_MAX_TRACKED; ++i) {
        struct vorlap_tracked_object* t = &vorlap_tracked_objects[i];
        if (t->in_use == 1 && describes(t, &o, name)) t->in_use = 2;
    }
    vorlap_walk_mark_present(&o);
    for (int i = 0; i < deepbind_count; ++i)
        if (deepbind_bases[i] == o.base) deepbind_present[i] = 1;
    return 0;
}

/* After an unload: a tracked object no longer loaded frees its index. Its
 * functions stay; a pointer to them still routes and tags by file. */
static void forgetUnloaded(void) {
    for (int i = 0; i < VORLAP_IMPORTS_MAX_TRACKED; ++i)
        if (vorlap_tracked_objects[i].in_use) vorlap_tracked_objects[i].in_use = 1;
    memset(deepbind_present, 0, sizeof deepbind_present);
    vorlap_walk_mark_all_absent();
    dl_iterate_phdr(markPresent, NULL);
    vorlap_walk_forget_absent();
    for (int i = 0; i < VORLAP_IMPORTS_MAX_TRACKED; ++i) {
        struct vorlap_tracked_object* t = &vorlap_tracked_objects[i];
        if (t->in_use == 1) {
            __atomic_store_n(&t->start, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&t->end, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&t->in_use, 0, __ATOMIC_RELEASE);
        } else if (t->in_use == 2) {
            t->in_use = 1;
        }
    }
    int kept = 0;
    for (int i = 0; i < deepbind_count; ++i)
        if (deepbind_present[i]) deepbind_bases[kept++] = deepbind_bases[i];
    deepbind_count = kept;
}

static int scanObject(struct dl_phdr_info* info, size_t size, void* data) {
    (void)data;
    if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs && info->dlpi_subs != seen_subs) {
        seen_subs = info->dlpi_subs;
        seen_count = 0;
        forgetUnloaded();
    }
    if (wasSeen(info)) return 0;
    struct object_view o;
    if (vorlap_read_object(info, &o)) {
        const enum treatment treatment = treatmentOf(&o);
        const int request = treatment == ROUTED ? requestFor(&o) : -1;
        int tracked = -1;
        if (request >= 0) {
            requests[request].matched = 1;
            tracked = trackObject(&o, request);
        } else {
            redirectAs(&o, treatment, -1, NULL);
        }
        if (treatment == ROUTED && request_count > 0) {
            /* The walk knows every routed object, for the tracked index of
             * a frame; tables where a chain may need them: a runtime's, to
             * find its requester, and with chains every other object's but
             * the JVM's own library (tens of megabytes of code, whose frames
             * a native library's chain seldom meets: Java frames lie
             * between). */
            int runtime = runtimeOf(&o);
            if (runtime >= 0 && tracked < 0) visitSlots(&o, 1, redirectRuntimeSlot, &runtime);
            const int jvm = strcmp(vorlap_object_name(&o), "libjvm.so") == 0;
            vorlap_walk_enter_object(&o, tracked, runtime >= 0, runtime >= 0 || (most_frames > 1 && !jvm));
        }
    }
    if (seen_count < SEEN_CAPACITY) {
        seen[seen_count].base = info->dlpi_addr;
        seen[seen_count].phdr = info->dlpi_phdr;
        ++seen_count;
    }
    return 0;
}

/* Under the scan lock. A heap request that the scan itself makes goes to
 * the functions the slots held. */
static void scanAll(void) {
    vorlap_enter();
    dl_iterate_phdr(scanObject, NULL);
    vorlap_leave();
}

/* A scan must not meet an object half-way through its load: the loader
 * lists an object before relocating it, and a slot written (or a RELRO
 * page protected) then would be undone (or fault the loader). So a scan
 * runs only while no dlopen through the wrapper is under way; the last of
 * overlapping loads runs the scan the others left pending. The lock is
 * never held across dlopen itself, which may run a constructor that loads
 * again. */
static int loads_in_flight;
static int scan_pending;

void vorlap_load_begin(void) {
    pthread_mutex_lock(&scan_lock);
    ++loads_in_flight;
    pthread_mutex_unlock(&scan_lock);
}

void vorlap_load_end(void* handle, uintptr_t base, int deepbind) {
    pthread_mutex_lock(&scan_lock);
    if (handle != NULL) {
        scan_pending = 1;
        if (deepbind && deepbind_count < DEEPBIND_CAPACITY && !isDeepbound(base)) deepbind_bases[deepbind_count++] = base;
    }
    if (--loads_in_flight == 0 && scan_pending) {
        scan_pending = 0;
        scanAll();
    }
    pthread_mutex_unlock(&scan_lock);
}

static int findAgent(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    struct object_view o;
    if (!vorlap_read_object(info, &o) || !isAgent(&o)) return 0;
    agent_start = o.start;
    agent_end = o.end;
    return 1;
}

void vorlap_imports_start(vorlap_imports_say say_line) {
    if (started) return;
    started = 1;
    say = say_line;
    pthread_mutex_lock(&scan_lock);
    dl_iterate_phdr(findAgent, NULL);
    if (loads_in_flight == 0)
        scanAll();
    else
        scan_pending = 1;
    pthread_mutex_unlock(&scan_lock);
}

/* ------------------------------------------------------------------------
 * Entries that matched nothing, with the loaded names that come close:
 * the same name before ".so", or one name the start of the other.
 * ---------------------------------------------------------------------- */
static size_t stemLength(const char* name) {
    const char* so = strstr(name, ".so");
    return so != NULL ? (size_t)(so - name) : strlen(name);
}

static int comesClose(const char* wanted, const char* name) {
    const size_t stem = stemLength(wanted);
    if (stem > 0 && stem == stemLength(name) && strncmp(wanted, name, stem) == 0) return 1;
    return strncmp(wanted, name, strlen(wanted)) == 0 || strncmp(name, wanted, strlen(name)) == 0;
}

struct close_names {
    const char* wanted;
    char list[256];
    size_t used;
};

static int collectClose(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct close_names* close = data;
    struct object_view o;
    if (!vorlap_read_object(info, &o)) return 0;
    const char* names[2] = {vorlap_file_name(o.path), o.soname};
    for (int n = 0; n < 2; ++n) {
        const char* name = names[n];
        if (name[0] == '\0' || !comesClose(close->wanted, name) || strstr(close->list, name) != NULL) continue;
        const int written = snprintf(close->list + close->used, sizeof close->list - close->used, "%s%s",
                                     close->used == 0 ? "" : ", ", name);
        if (written > 0 && (size_t)written < sizeof close->list - close->used) close->used += (size_t)written;
    }
    return 0;
}

void vorlap_imports_report_unmatched(void) {
    if (say == NULL) return;
    pthread_mutex_lock(&scan_lock);
    for (int i = 0; i < request_count; ++i) {
        if (requests[i].matched) continue;
        struct close_names close = {requests[i].library, "", 0};
        dl_iterate_phdr(collectClose, &close);
        char line[640];
        if (close.used > 0)
            snprintf(line, sizeof line, "vorlap: track=%.127s:%d matched no loaded library; loaded, with a name that comes close: %.255s",
                     requests[i].library, requests[i].category, close.list);
        else
            snprintf(line, sizeof line, "vorlap: track=%.127s:%d matched no loaded library", requests[i].library,
                     requests[i].category);
        say(line);
    }
    pthread_mutex_unlock(&scan_lock);
}

void vorlap_imports_report_chains(void) {
    if (say == NULL || most_frames == 1) return;
    unsigned long chains = 0, fell_back = 0;
    vorlap_chain_counts(&chains, &fell_back);
    struct walk_statistics tables;
    vorlap_walk_statistics(&tables);
    char line[320];
    snprintf(line, sizeof line,
             "vorlap: %lu call chains tagged; %lu requests fell back to their first frame's tag; unwind tables of "
             "%u objects, %lu KiB, built in %.1f ms",
             chains, fell_back, tables.tables, tables.bytes / 1024, (double)tables.build_nanoseconds / 1e6);
    say(line);
}
