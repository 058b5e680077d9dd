/* The walk and the objects it may enter. The objects lie in one array,
 * sorted by address, that the scans change under a sequence count: a
 * reader copies an entry and keeps it only if the count was even and
 * unchanged around the copy. A dropped table's pages are given back with
 * MADV_DONTNEED but stay mapped, so a reader that still holds its address
 * reads zeros, which are stops. What a search finds for a return address
 * is kept in a cache of places shared by every thread, each entry under a
 * version of its own and valid for one value of the sequence count: a
 * walk that meets the same calls again costs a few loads a frame. */
#define _GNU_SOURCE
#include "unwind/stack_walk.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#define WALK_OBJECTS 1024
#define THREAD_STATE __thread __attribute__((tls_model("initial-exec")))

/* What the scans keep of an object a walk may enter. */
struct walk_object {
    uintptr_t start, end; /* its mapped segments */
    uintptr_t base;       /* load bias: offsets are from it */
    uint32_t id;          /* of this load; never reused */
    int tracked;          /* its tracked index, or -1 */
    int runtime;          /* a C++ runtime (libstdc++, libc++) */
    const char* name;     /* its file name, the loader's string */
    struct unwind_table table;
};

struct entry {
    struct walk_object object;
    const void* phdr; /* with base, tells one load from another */
    int present;
};

static struct entry entries[WALK_OBJECTS];
static unsigned entry_count;
static unsigned sequence; /* odd while the scans change entries */
static uint32_t last_id;
static struct walk_statistics statistics;

/* ------------------------------------------------------------------------
 * Readers
 * ---------------------------------------------------------------------- */
#define LOAD(field) __atomic_load_n(&(field), __ATOMIC_RELAXED)

/* The entry holding pc, copied, and the sequence count it was read under;
 * 0 when none holds it or the entries kept changing. */
static int findIn(uintptr_t pc, struct walk_place* out, unsigned* read_under) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const unsigned before = __atomic_load_n(&sequence, __ATOMIC_ACQUIRE);
        if (before & 1) continue;
        unsigned low = 0, high = LOAD(entry_count);
        if (high > WALK_OBJECTS) high = WALK_OBJECTS;
        while (low < high) {
            const unsigned middle = (low + high) / 2;
            if (LOAD(entries[middle].object.end) <= pc) low = middle + 1;
            else high = middle;
        }
        int found = 0;
        if (low < WALK_OBJECTS && LOAD(entries[low].object.start) <= pc && pc < LOAD(entries[low].object.end)) {
            const struct walk_object* o = &entries[low].object;
            struct unwind_table table;
            table.base = LOAD(o->table.base);
            table.count = LOAD(o->table.count);
            table.starts = LOAD(o->table.starts);
            table.indexes = LOAD(o->table.indexes);
            table.rules = LOAD(o->table.rules);
            const struct unwind_rule* rule = vorlap_unwind_rule_at(&table, pc);
            const struct unwind_rule stop = {0, 0, 0};
            out->rule = rule != NULL ? *rule : stop;
            out->base = LOAD(o->base);
            out->name = LOAD(o->name);
            out->id = LOAD(o->id);
            out->tracked = (int16_t)LOAD(o->tracked);
            out->runtime = (uint8_t)LOAD(o->runtime);
            found = 1;
        }
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&sequence, __ATOMIC_RELAXED) == before) {
            *read_under = before;
            return found;
        }
    }
    return 0;
}

/* ------------------------------------------------------------------------
 * The cache of places: direct-mapped by address, one line an entry
 * ---------------------------------------------------------------------- */
#define PLACE_BITS 10

struct place_entry {
    unsigned version; /* odd while written */
    unsigned under;   /* the sequence count its place was read under */
    uintptr_t pc;
    struct walk_place place;
} __attribute__((aligned(64)));

static struct place_entry places[1u << PLACE_BITS];

static struct place_entry* placeOf(uintptr_t pc) {
    return &places[(pc * 0x9e3779b97f4a7c15u) >> (64 - PLACE_BITS)];
}

static int cachedPlace(uintptr_t pc, struct walk_place* out) {
    struct place_entry* e = placeOf(pc);
    const unsigned version = __atomic_load_n(&e->version, __ATOMIC_ACQUIRE);
    if (version & 1) return 0;
    const int current = LOAD(e->under) == __atomic_load_n(&sequence, __ATOMIC_RELAXED) && LOAD(e->pc) == pc;
    out->rule.cfa = LOAD(e->place.rule.cfa);
    out->rule.ra = LOAD(e->place.rule.ra);
    out->rule.fp = LOAD(e->place.rule.fp);
    out->base = LOAD(e->place.base);
    out->name = LOAD(e->place.name);
    out->id = LOAD(e->place.id);
    out->tracked = LOAD(e->place.tracked);
    out->runtime = LOAD(e->place.runtime);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return current && __atomic_load_n(&e->version, __ATOMIC_RELAXED) == version;
}

#define STORE(field, value) __atomic_store_n(&(field), (value), __ATOMIC_RELAXED)

/* Whoever finds the entry being written leaves it be. */
static void keepPlace(uintptr_t pc, const struct walk_place* place, unsigned under) {
    struct place_entry* e = placeOf(pc);
    unsigned version = __atomic_load_n(&e->version, __ATOMIC_RELAXED);
    if ((version & 1) ||
        !__atomic_compare_exchange_n(&e->version, &version, version + 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
    STORE(e->under, under);
    STORE(e->pc, pc);
    STORE(e->place.rule.cfa, place->rule.cfa);
    STORE(e->place.rule.ra, place->rule.ra);
    STORE(e->place.rule.fp, place->rule.fp);
    STORE(e->place.base, place->base);
    STORE(e->place.name, place->name);
    STORE(e->place.id, place->id);
    STORE(e->place.tracked, place->tracked);
    STORE(e->place.runtime, place->runtime);
    __atomic_store_n(&e->version, version + 2, __ATOMIC_RELEASE);
}

/* What is known of return address pc: the rule and object of the call
 * just before it. */
static int placeAt(uintptr_t pc, struct walk_place* out) {
    if (cachedPlace(pc, out)) return 1;
    unsigned under = 0;
    if (!findIn(pc - 1, out, &under)) return 0;
    keepPlace(pc, out, under);
    return 1;
}

/* The calling thread's stack, asked once per thread. */
static THREAD_STATE uintptr_t stack_low, stack_high;
static THREAD_STATE int stack_asked;

static void askStack(void) {
    stack_asked = 1;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = NULL;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != NULL) {
        stack_low = (uintptr_t)low;
        stack_high = (uintptr_t)low + size;
    }
    pthread_attr_destroy(&attr);
}

int vorlap_walk_begin(struct walk_cursor* c, uintptr_t pc, uintptr_t sp, uintptr_t fp) {
    memset(c, 0, sizeof *c);
    c->pc = pc;
    c->sp = sp;
    c->fp = fp;
    c->fp_known = 1;
    if (!stack_asked) askStack();
    c->stack_low = stack_low;
    c->stack_high = stack_high;
    return stack_high != 0 && sp >= stack_low && sp < stack_high;
}

int vorlap_walk_find_object(struct walk_cursor* c) {
    if (c->object_pc == c->pc && c->pc != 0) return 1;
    if (!placeAt(c->pc, &c->object)) return 0;
    c->object_pc = c->pc;
    return 1;
}

/* A saved word of the frame being left: between its stack pointer and the
 * top of the stack. */
static int loadWord(const struct walk_cursor* c, uintptr_t address, uintptr_t* out) {
    if (address < c->sp || address < c->stack_low || address > c->stack_high - sizeof(uintptr_t) ||
        (address & (sizeof(uintptr_t) - 1)) != 0)
        return 0;
    *out = *(const uintptr_t*)address;
    return 1;
}

int vorlap_walk_up(struct walk_cursor* c) {
    if (c->stack_high == 0 || !vorlap_walk_find_object(c)) return 0;
    const struct unwind_rule r = c->object.rule;
    const int cfa_register = r.cfa & 3;
    if (cfa_register == 0 || (cfa_register == UNWIND_CFA_FP && !c->fp_known)) return 0;
    const uintptr_t cfa = (cfa_register == UNWIND_CFA_SP ? c->sp : c->fp) + (intptr_t)(r.cfa >> 2);
    uintptr_t ra = 0, fp = c->fp;
    if (cfa <= c->sp || cfa > c->stack_high || !loadWord(c, cfa + (intptr_t)r.ra * 8, &ra)) return 0;
    int fp_known = c->fp_known;
    if (r.fp == UNWIND_FP_UNKNOWN) fp_known = 0;
    else if (r.fp != 0 && !loadWord(c, cfa + (intptr_t)r.fp * 8, &fp)) return 0;
#if defined(__aarch64__)
    /* A signed return address: the pointer is in the low 48 bits. */
    ra &= (UINT64_C(1) << 48) - 1;
#endif
    if (ra == 0) return 0;
    c->pc = ra;
    c->sp = cfa;
    c->fp = fp;
    c->fp_known = fp_known;
    return 1;
}

/* ------------------------------------------------------------------------
 * Writers: the scans, under their lock
 * ---------------------------------------------------------------------- */

static void beginChange(void) {
    STORE(sequence, sequence + 1);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

static void endChange(void) { __atomic_store_n(&sequence, sequence + 1, __ATOMIC_RELEASE); }

static void storeEntry(struct entry* to, const struct entry* from) {
    STORE(to->object.start, from->object.start);
    STORE(to->object.end, from->object.end);
    STORE(to->object.base, from->object.base);
    STORE(to->object.id, from->object.id);
    STORE(to->object.tracked, from->object.tracked);
    STORE(to->object.runtime, from->object.runtime);
    STORE(to->object.name, from->object.name);
    STORE(to->object.table.base, from->object.table.base);
    STORE(to->object.table.count, from->object.table.count);
    STORE(to->object.table.starts, from->object.table.starts);
    STORE(to->object.table.indexes, from->object.table.indexes);
    STORE(to->object.table.rules, from->object.table.rules);
    to->object.table.memory = from->object.table.memory;
    to->object.table.bytes = from->object.table.bytes;
    to->phdr = from->phdr;
    to->present = from->present;
}

static unsigned long long nanoseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long long)now.tv_sec * 1000000000ull + (unsigned long long)now.tv_nsec;
}

/* The loader gives the program no name: its file's, read once. */
static const char* programName(void) {
    static char name[256];
    if (name[0] == '\0') {
        char path[4096];
        const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        if (length <= 0) return "program";
        path[length] = '\0';
        snprintf(name, sizeof name, "%s", vorlap_file_name(path));
    }
    return name;
}

static int entryOf(const struct object_view* o) {
    for (unsigned i = 0; i < entry_count; ++i)
        if (entries[i].object.base == o->base && entries[i].phdr == (const void*)o->phdr &&
            entries[i].object.start == o->start)
            return (int)i;
    return -1;
}

void vorlap_walk_enter_object(const struct object_view* o, int tracked, int runtime, int with_table) {
    if (o->start >= o->end) return;
    const int at = entryOf(o);
    struct entry fresh;
    if (at >= 0) {
        fresh = entries[at];
        if (fresh.object.tracked == tracked && fresh.object.runtime == runtime &&
            (fresh.object.table.count > 0 || !with_table))
            return;
    } else {
        if (entry_count == WALK_OBJECTS) return;
        memset(&fresh, 0, sizeof fresh);
        fresh.object.start = o->start;
        fresh.object.end = o->end;
        fresh.object.base = o->base;
        fresh.object.id = ++last_id;
        fresh.object.name = o->path[0] != '\0' ? vorlap_file_name(o->path) : programName();
        fresh.object.table.base = o->base;
        fresh.phdr = o->phdr;
    }
    fresh.object.tracked = tracked;
    fresh.object.runtime = runtime;
    fresh.present = 1;
    if (with_table && fresh.object.table.count == 0) {
        const unsigned long long began = nanoseconds();
        if (vorlap_unwind_table_build(o->phdr, o->phnum, o->base, o->start, o->end, &fresh.object.table)) {
            ++statistics.tables;
            statistics.rules += fresh.object.table.count;
            statistics.bytes += fresh.object.table.bytes;
        }
        statistics.build_nanoseconds += nanoseconds() - began;
    }
    beginChange();
    if (at >= 0) {
        storeEntry(&entries[at], &fresh);
    } else {
        /* Overlapping objects (never two loads at once) keep the first. */
        unsigned place = 0;
        while (place < entry_count && entries[place].object.end <= fresh.object.start) ++place;
        if (place < entry_count && entries[place].object.start < fresh.object.end) {
            endChange();
            return;
        }
        for (unsigned i = entry_count; i > place; --i) storeEntry(&entries[i], &entries[i - 1]);
        storeEntry(&entries[place], &fresh);
        STORE(entry_count, entry_count + 1);
    }
    endChange();
}

void vorlap_walk_mark_all_absent(void) {
    for (unsigned i = 0; i < entry_count; ++i) entries[i].present = 0;
}

void vorlap_walk_mark_present(const struct object_view* o) {
    const int at = entryOf(o);
    if (at >= 0) entries[at].present = 1;
}

void vorlap_walk_forget_absent(void) {
    beginChange();
    unsigned kept = 0;
    for (unsigned i = 0; i < entry_count; ++i) {
        struct entry* e = &entries[i];
        if (e->present) {
            if (kept != i) storeEntry(&entries[kept], e);
            ++kept;
            continue;
        }
        if (e->object.table.memory != NULL) {
            madvise(e->object.table.memory, e->object.table.bytes, MADV_DONTNEED);
            statistics.bytes -= e->object.table.bytes;
            statistics.rules -= e->object.table.count;
            --statistics.tables;
        }
    }
    STORE(entry_count, kept);
    endChange();
}

void vorlap_walk_statistics(struct walk_statistics* out) { *out = statistics; }
