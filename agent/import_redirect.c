/* Import redirection: walks every loaded object's relocations and points
 * the slots of the heap functions (call slots, GOT entries, and absolute
 * function pointers in data) at the tracked or routing functions. Objects
 * loaded later are reached through dlopen: the imports of dlopen itself
 * are redirected to a wrapper that rescans after each successful load. */
#define _GNU_SOURCE
#include "import_redirect.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vorlap/dbgmalloc.h>

#include "tracked_imports.h"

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
} requests[VORLAP_IMPORTS_MAX_TRACKED];
static int request_count;

static vorlap_imports_say say;
static int started;
static pthread_mutex_t scan_lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned long slots_written;

int vorlap_imports_track(const char* library, int category) {
    const size_t length = strlen(library);
    if (request_count == VORLAP_IMPORTS_MAX_TRACKED || length == 0 || length >= sizeof requests[0].library)
        return 0;
    memcpy(requests[request_count].library, library, length + 1);
    requests[request_count].category = category;
    if (request_count == 0) vorlap_set_routed_category(category);
    ++request_count;
    return 1;
}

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
 * One loaded object, read from its program headers and dynamic section.
 * ---------------------------------------------------------------------- */
struct object_view {
    uintptr_t base;
    const char* path;
    const ElfW(Phdr) * phdr;
    int phnum;
    const ElfW(Sym) * symtab;
    const char* strtab;
    const ElfW(Rela) * jmprel;
    size_t jmprel_size;
    const ElfW(Rela) * rela;
    size_t rela_size;
    const uint32_t* gnu_hash;
    const char* soname;
    uintptr_t start, end;             /* the mapped segments */
    uintptr_t relro_start, relro_end; /* the pages made read-only after relocation */
};

/* glibc relocates the pointers of a writable dynamic section in place; a
 * read-only one (the vDSO's) keeps its link-time values. */
static uintptr_t dynamicPointer(const struct object_view* o, ElfW(Addr) value) {
    return value < o->base ? o->base + value : value;
}

static int readObject(const struct dl_phdr_info* info, struct object_view* o) {
    memset(o, 0, sizeof *o);
    o->base = info->dlpi_addr;
    o->path = info->dlpi_name != NULL ? info->dlpi_name : "";
    o->phdr = info->dlpi_phdr;
    o->phnum = info->dlpi_phnum;
    const ElfW(Dyn)* dynamic = NULL;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    o->start = UINTPTR_MAX;
    for (int i = 0; i < o->phnum; ++i) {
        const ElfW(Phdr)* p = &o->phdr[i];
        if (p->p_type == PT_LOAD) {
            const uintptr_t from = o->base + p->p_vaddr;
            if (from < o->start) o->start = from;
            if (from + p->p_memsz > o->end) o->end = from + p->p_memsz;
        } else if (p->p_type == PT_DYNAMIC) {
            dynamic = (const ElfW(Dyn)*)(o->base + p->p_vaddr);
        } else if (p->p_type == PT_GNU_RELRO) {
            /* The loader protects whole pages: the last partial one stays writable. */
            o->relro_start = (o->base + p->p_vaddr) & ~(page - 1);
            o->relro_end = (o->base + p->p_vaddr + p->p_memsz) & ~(page - 1);
        }
    }
    if (dynamic == NULL) return 0;
    uintptr_t soname_offset = UINTPTR_MAX;
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
            case DT_SYMTAB: o->symtab = (const ElfW(Sym)*)dynamicPointer(o, d->d_un.d_ptr); break;
            case DT_STRTAB: o->strtab = (const char*)dynamicPointer(o, d->d_un.d_ptr); break;
            case DT_JMPREL: o->jmprel = (const ElfW(Rela)*)dynamicPointer(o, d->d_un.d_ptr); break;
            case DT_PLTRELSZ: o->jmprel_size = d->d_un.d_val; break;
            case DT_RELA: o->rela = (const ElfW(Rela)*)dynamicPointer(o, d->d_un.d_ptr); break;
            case DT_RELASZ: o->rela_size = d->d_un.d_val; break;
            case DT_GNU_HASH: o->gnu_hash = (const uint32_t*)dynamicPointer(o, d->d_un.d_ptr); break;
            case DT_SONAME: soname_offset = d->d_un.d_val; break;
            default: break;
        }
    }
    if (o->symtab == NULL || o->strtab == NULL) return 0;
    o->soname = soname_offset != UINTPTR_MAX ? o->strtab + soname_offset : "";
    return 1;
}

static const char* fileName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

/* A symbol the object defines, through its GNU hash table. */
static const ElfW(Sym) * definedSymbol(const struct object_view* o, const char* name) {
    const uint32_t* table = o->gnu_hash;
    if (table == NULL) return NULL;
    const uint32_t bucket_count = table[0], symbol_offset = table[1], bloom_size = table[2], bloom_shift = table[3];
    const ElfW(Addr)* bloom = (const ElfW(Addr)*)(table + 4);
    const uint32_t* buckets = (const uint32_t*)(bloom + bloom_size);
    const uint32_t* chain = buckets + bucket_count;
    uint32_t hash = 5381;
    for (const unsigned char* c = (const unsigned char*)name; *c != '\0'; ++c) hash = hash * 33 + *c;
    const unsigned bits = sizeof(ElfW(Addr)) * 8;
    const ElfW(Addr) word = bloom[(hash / bits) % bloom_size];
    const ElfW(Addr) mask = ((ElfW(Addr))1 << (hash % bits)) | ((ElfW(Addr))1 << ((hash >> bloom_shift) % bits));
    if ((word & mask) != mask) return NULL;
    uint32_t index = buckets[hash % bucket_count];
    if (index < symbol_offset) return NULL;
    for (;;) {
        const uint32_t chained = chain[index - symbol_offset];
        const ElfW(Sym)* symbol = &o->symtab[index];
        if ((hash | 1) == (chained | 1) && symbol->st_shndx != SHN_UNDEF && strcmp(o->strtab + symbol->st_name, name) == 0)
            return symbol;
        if (chained & 1) return NULL;
        ++index;
    }
}

static int contains(const struct object_view* o, const void* address) {
    return (uintptr_t)address >= o->start && (uintptr_t)address < o->end;
}

/* ------------------------------------------------------------------------
 * Relocations
 * ---------------------------------------------------------------------- */

/* The symbol that a relocation binds a function slot to, or null. */
static const char* slotSymbol(const struct object_view* o, const ElfW(Rela) * r) {
    const unsigned long type = ELF64_R_TYPE(r->r_info);
    const unsigned long index = ELF64_R_SYM(r->r_info);
    if (index == 0) return NULL;
    if (type != RELOC_JUMP_SLOT && type != RELOC_GLOB_DAT && !(type == RELOC_ABS64 && r->r_addend == 0)) return NULL;
    const ElfW(Sym)* symbol = &o->symtab[index];
    /* Only imports: an object's own definitions keep their meaning. */
    if (symbol->st_shndx != SHN_UNDEF) return NULL;
    return o->strtab + symbol->st_name;
}

typedef void (*relocation_visitor)(const struct object_view* o, void** slot, const char* symbol, void* context);

static void visitRelocations(const struct object_view* o, relocation_visitor visit, void* context) {
    const ElfW(Rela)* tables[2] = {o->jmprel, o->rela};
    const size_t sizes[2] = {o->jmprel_size, o->rela_size};
    for (int t = 0; t < 2; ++t) {
        if (tables[t] == NULL) continue;
        for (size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
            const char* symbol = slotSymbol(o, &tables[t][i]);
            if (symbol != NULL) visit(o, (void**)(o->base + tables[t][i].r_offset), symbol, context);
        }
    }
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

static int heapFunctionOf(const char* symbol) {
    for (int f = 0; f < VORLAP_HF_COUNT; ++f)
        if (strcmp(symbol, vorlap_heap_symbols[f]) == 0) return f;
    return -1;
}

/* ------------------------------------------------------------------------
 * What each object gets
 * ---------------------------------------------------------------------- */
static void* dlopenRedirected(const char* file, int mode);

/* What an object gets: nothing, only the dlopen wrapper, the routing set
 * with it, or a tracked set with it. */
enum treatment { KEEP_ALL, DLOPEN_ONLY, ROUTED, TRACKED };

struct redirect_context {
    enum treatment treatment;
    int tracked_index;
    int written;
};

static void redirectSlot(const struct object_view* o, void** slot, const char* symbol, void* context) {
    struct redirect_context* c = context;
    void* target = NULL;
    if (c->treatment == KEEP_ALL) return;
    if (strcmp(symbol, "dlopen") == 0) {
        target = (void*)dlopenRedirected;
    } else if (c->treatment == ROUTED || c->treatment == TRACKED) {
        const int function = heapFunctionOf(symbol);
        if (function < 0) return;
        target = c->treatment == TRACKED ? vorlap_tracked_function(c->tracked_index, function)
                                         : vorlap_routed_function(function);
    }
    if (target != NULL) c->written += writeSlot(o, slot, target);
}

static void redirectAs(const struct object_view* o, enum treatment treatment, int tracked_index, int* written) {
    struct redirect_context c = {treatment, tracked_index, 0};
    visitRelocations(o, redirectSlot, &c);
    if (written != NULL) *written = c.written;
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
 * JVM's category allocator (its loads are still seen through dlopen),
 * libc, the dynamic loader, libvorlap.so and the agent (everything it
 * calls must stay the real thing). The vDSO imports nothing. */
static enum treatment treatmentOf(const struct object_view* o) {
    if (contains(o, (const void*)&dbgFree) || contains(o, (const void*)vorlap_imports_start)) return KEEP_ALL;
    const char* name = o->soname[0] != '\0' ? o->soname : fileName(o->path);
    if (strncmp(name, "libc.so", 7) == 0 || strncmp(name, "ld-linux", 8) == 0 || strncmp(name, "linux-vdso", 10) == 0 ||
        strncmp(name, "linux-gate", 10) == 0)
        return KEEP_ALL;
    if (definedSymbol(o, "JVM_RawAllocateInCategory") != NULL) return DLOPEN_ONLY;
    return ROUTED;
}

static int requestFor(const struct object_view* o) {
    const char* file = fileName(o->path);
    for (int i = 0; i < request_count; ++i)
        if ((file[0] != '\0' && strcmp(requests[i].library, file) == 0) ||
            (o->soname[0] != '\0' && strcmp(requests[i].library, o->soname) == 0))
            return i;
    return -1;
}

/* Whether a tracked entry describes this loaded object. */
static int describes(const struct vorlap_tracked_object* t, const struct object_view* o, const char* name) {
    return t->base == o->base && t->start == o->start && strcmp(t->name, name) == 0;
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

/* The definition that operator new forms hand a refused request to. */
struct definition_search {
    const char* symbol;
    void* found;
};

static int findDefinition(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct definition_search* search = data;
    struct object_view o;
    if (!readObject(info, &o) || contains(&o, (const void*)vorlap_imports_start)) return 0;
    const ElfW(Sym)* symbol = definedSymbol(&o, search->symbol);
    if (symbol == NULL || symbol->st_value == 0) return 0;
    search->found = (void*)(o.base + symbol->st_value);
    return 1;
}

static int resolveOriginalNews(void) {
    for (int f = VORLAP_HF_FIRST_NEW; f < VORLAP_HF_FIRST_NEW + 4; ++f) {
        struct definition_search search = {vorlap_heap_symbols[f], NULL};
        dl_iterate_phdr(findDefinition, &search);
        if (search.found == NULL) return 0;
        vorlap_set_original_new(f, search.found);
    }
    return 1;
}

struct import_search {
    int any_new;
};

static void findNewImports(const struct object_view* o, void** slot, const char* symbol, void* context) {
    (void)o;
    (void)slot;
    const int function = heapFunctionOf(symbol);
    if (function >= VORLAP_HF_FIRST_NEW && function < VORLAP_HF_FIRST_NEW + 4) ((struct import_search*)context)->any_new = 1;
}

static void trackObject(const struct object_view* o, int request) {
    const char* name = fileName(o->path);
    struct refusal_context refusal = {NULL};
    visitRelocations(o, findRefused, &refusal);
    if (refusal.refused != NULL) {
        char rest[128];
        snprintf(rest, sizeof rest, ": it imports %s", refusal.refused);
        sayAbout("not tracking", name, rest);
        redirectAs(o, ROUTED, -1, NULL);
        return;
    }
    struct import_search imports = {0};
    visitRelocations(o, findNewImports, &imports);
    if (imports.any_new && !resolveOriginalNews()) {
        sayAbout("not tracking", name, ": it imports operator new, which no loaded object defines");
        redirectAs(o, ROUTED, -1, NULL);
        return;
    }
    const int index = trackedIndexFor(o, name);
    if (index < 0) {
        char rest[64];
        snprintf(rest, sizeof rest, ": more than %d libraries are tracked", VORLAP_IMPORTS_MAX_TRACKED);
        sayAbout("not tracking", name, rest);
        redirectAs(o, ROUTED, -1, NULL);
        return;
    }
    struct vorlap_tracked_object* t = &vorlap_tracked_objects[index];
    if (!t->in_use) {
        snprintf(t->name, sizeof t->name, "%s", name);
        t->category = requests[request].category;
        __atomic_store_n(&t->base, o->base, __ATOMIC_RELAXED);
        __atomic_store_n(&t->start, o->start, __ATOMIC_RELAXED);
        __atomic_store_n(&t->end, o->end, __ATOMIC_RELAXED);
        t->in_use = 1;
    }
    int written = 0;
    redirectAs(o, TRACKED, index, &written);
    if (written > 0) {
        char rest[64];
        snprintf(rest, sizeof rest, " under category %d (%d import slots)", t->category, written);
        sayAbout("tracking", name, rest);
    }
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
    if (!readObject(info, &o)) return 0;
    const char* name = fileName(o.path);
    for (int i = 0; i < VORLAP_IMPORTS_MAX_TRACKED; ++i) {
        struct vorlap_tracked_object* t = &vorlap_tracked_objects[i];
        if (t->in_use == 1 && describes(t, &o, name)) t->in_use = 2;
    }
    return 0;
}

/* After an unload: a tracked object no longer loaded frees its index. Its
 * functions stay; a pointer to them still routes and tags by file. */
static void forgetUnloaded(void) {
    for (int i = 0; i < VORLAP_IMPORTS_MAX_TRACKED; ++i)
        if (vorlap_tracked_objects[i].in_use) vorlap_tracked_objects[i].in_use = 1;
    dl_iterate_phdr(markPresent, NULL);
    for (int i = 0; i < VORLAP_IMPORTS_MAX_TRACKED; ++i) {
        struct vorlap_tracked_object* t = &vorlap_tracked_objects[i];
        if (t->in_use == 1) {
            __atomic_store_n(&t->start, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&t->end, 0, __ATOMIC_RELAXED);
            t->in_use = 0;
        } else if (t->in_use == 2) {
            t->in_use = 1;
        }
    }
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
    if (readObject(info, &o)) {
        const enum treatment treatment = treatmentOf(&o);
        const int request = treatment == ROUTED ? requestFor(&o) : -1;
        if (request >= 0)
            trackObject(&o, request);
        else
            redirectAs(&o, treatment, -1, NULL);
    }
    if (seen_count < SEEN_CAPACITY) {
        seen[seen_count].base = info->dlpi_addr;
        seen[seen_count].phdr = info->dlpi_phdr;
        ++seen_count;
    }
    return 0;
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

static void scanLoaded(void) {
    pthread_mutex_lock(&scan_lock);
    if (loads_in_flight == 0)
        dl_iterate_phdr(scanObject, NULL);
    else
        scan_pending = 1;
    pthread_mutex_unlock(&scan_lock);
}

/* The JVM's dlopen, and any other object's: the same call, then a scan.
 * dlerror is untouched: the scan makes no call that sets it. The loader
 * sees the agent as the caller, which matters only to a bare file name
 * searched by the caller's runpath. */
static void* dlopenRedirected(const char* file, int mode) {
    pthread_mutex_lock(&scan_lock);
    ++loads_in_flight;
    pthread_mutex_unlock(&scan_lock);
    void* handle = dlopen(file, mode);
    const int saved = errno;
    pthread_mutex_lock(&scan_lock);
    if (handle != NULL) scan_pending = 1;
    if (--loads_in_flight == 0 && scan_pending) {
        scan_pending = 0;
        dl_iterate_phdr(scanObject, NULL);
    }
    pthread_mutex_unlock(&scan_lock);
    errno = saved;
    return handle;
}

void vorlap_imports_start(vorlap_imports_say say_line) {
    if (started) return;
    started = 1;
    say = say_line;
    scanLoaded();
}
