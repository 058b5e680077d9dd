/* The records of loaded objects, and the walk's order of them: the records
 * the walk may enter, sorted by address, for a binary search. */
#define _GNU_SOURCE
#include "objects/loaded_objects.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "agent_atomics.h"
#include "replacements/callsite_tags.h"

struct loaded_object vorlap_loaded_objects[VORLAP_OBJECTS_CAPACITY];

#define objects vorlap_loaded_objects

static uint16_t walk_order[VORLAP_OBJECTS_CAPACITY];
static unsigned walk_count;
/* Odd while the scans change what the walk reads. */
unsigned vorlap_objects_sequence;
#define sequence vorlap_objects_sequence
static uint32_t last_generation;
static const struct loaded_object* agent;

_Static_assert(VORLAP_OBJECTS_CAPACITY <= UINT16_MAX, "the walk's order holds record indexes in 16 bits");

static void changeBegin(void) {
    STORE_RELAXED(sequence, sequence + 1);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

static void changeEnd(void) { STORE_RELEASE(sequence, sequence + 1); }

/* ------------------------------------------------------------------------
 * Making and retiring records
 * ---------------------------------------------------------------------- */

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

int loaded_objects_is_agent(const struct object_view* o) {
    return vorlap_contains(o, (const void*)loaded_objects_is_agent);
}

int loaded_objects_in_agent(const void* address) {
    return agent != NULL && (uintptr_t)address >= agent->start && (uintptr_t)address < agent->end;
}

/* A tracked record is its load only while its probe slot holds what was
 * written there; an untracked one's name is the loader's string, gone
 * once the object unloads, so only a tracked one's name is compared. */
static int isLoadOf(const struct loaded_object* r, const struct object_view* o) {
    if (!r->in_use || r->base != o->base || r->phdr != (const void*)o->phdr || r->start != o->start ||
        r->end != o->end)
        return 0;
    if (r->tracked < 0) return 1;
    return strcmp(r->name, vorlap_file_name(o->path)) == 0 &&
           (r->probe_slot == NULL || LOAD_RELAXED(*r->probe_slot) == r->probe_value);
}

struct loaded_object* loaded_objects_find(const struct object_view* o) {
    for (int i = 0; i < VORLAP_OBJECTS_CAPACITY; ++i)
        if (isLoadOf(&objects[i], o)) return &objects[i];
    return NULL;
}

/* Fills a free record for o. Readers of a tracked index may still call
 * its set for an earlier load: its name is stored last, with release. */
static int fill(struct loaded_object* r, const struct object_view* o, const char* name, int tracked) {
    if (last_generation + 1 >= (1u << VORLAP_TAG_GENERATION_BITS)) return 0;
    r->phdr = o->phdr;
    r->treatment = OBJECT_UNTREATED;
    r->deepbound = 0;
    r->scanned = 0;
    r->present = 1;
    r->refusal_said = 0;
    r->in_walk = 0;
    r->from_slot = 0;
    r->probe_slot = NULL;
    r->probe_value = NULL;
    STORE_RELAXED(r->runtime, -1);
    STORE_RELAXED(r->tracked, tracked);
    STORE_RELAXED(r->generation, ++last_generation);
    STORE_RELAXED(r->base, o->base);
    STORE_RELAXED(r->start, o->start);
    STORE_RELAXED(r->end, o->end);
    STORE_RELEASE(r->name, name);
    STORE_RELEASE(r->in_use, 1);
    if (agent == NULL && loaded_objects_is_agent(o)) agent = r;
    return 1;
}

struct loaded_object* loaded_objects_add(const struct object_view* o) {
    const char* name = o->path[0] != '\0' ? vorlap_file_name(o->path) : programName();
    for (int i = VORLAP_IMPORTS_MAX_TRACKED; i < VORLAP_OBJECTS_CAPACITY; ++i)
        if (!objects[i].in_use) return fill(&objects[i], o, name, -1) ? &objects[i] : NULL;
    return NULL;
}

/* Takes r out of the walk and gives its table's pages back; inside a
 * change. A tracked record keeps what its set's functions read. */
static void retire(struct loaded_object* r) {
    if (r->in_walk) {
        const unsigned at = (unsigned)(r - objects);
        unsigned kept = 0;
        for (unsigned i = 0; i < walk_count; ++i)
            if (walk_order[i] != at) STORE_RELAXED(walk_order[kept++], walk_order[i]);
        STORE_RELAXED(walk_count, kept);
        r->in_walk = 0;
    }
    if (r->table.memory != NULL) {
        vorlap_unwind_table_drop(&r->table);
        STORE_RELAXED(r->table.count, 0);
        STORE_RELAXED(r->table.starts, NULL);
        STORE_RELAXED(r->table.indexes, NULL);
        STORE_RELAXED(r->table.rules, NULL);
        r->table.memory = NULL;
        r->table.bytes = 0;
    }
    r->table_tried = 0;
    r->scanned = 0;
    r->present = 0;
    r->deepbound = 0;
    STORE_RELAXED(r->start, 0);
    STORE_RELAXED(r->end, 0);
    STORE_RELEASE(r->in_use, 0);
}

int loaded_objects_tracked_full(void) {
    for (int i = 0; i < VORLAP_IMPORTS_MAX_TRACKED; ++i)
        if (!objects[i].in_use) return 0;
    return 1;
}

struct loaded_object* loaded_objects_make_tracked(struct loaded_object* r, const struct object_view* o) {
    int index = 0;
    while (index < VORLAP_IMPORTS_MAX_TRACKED && objects[index].in_use) ++index;
    if (index == VORLAP_IMPORTS_MAX_TRACKED) return NULL;
    const char* name = vorlap_tag_name(vorlap_file_name(o->path));
    struct loaded_object* t = &objects[index];
    if (name == NULL || !fill(t, o, name, index)) return NULL;
    if (r != NULL) {
        t->deepbound = r->deepbound;
        changeBegin();
        retire(r);
        changeEnd();
    }
    return t;
}

/* ------------------------------------------------------------------------
 * The walk's objects
 * ---------------------------------------------------------------------- */

void loaded_objects_enter_walk(struct loaded_object* r, const struct object_view* o, int runtime, int with_table) {
    if (r->start >= r->end) return;
    const int build = with_table && !r->table_tried;
    if (r->in_walk && r->runtime == runtime && !build) return;
    struct unwind_table table = r->table;
    if (build) {
        r->table_tried = 1;
        if (!vorlap_unwind_table_build(o->phdr, o->phnum, o->base, o->start, o->end, &table))
            memset(&table, 0, sizeof table);
    }
    changeBegin();
    STORE_RELAXED(r->runtime, runtime);
    STORE_RELAXED(r->table.base, table.base);
    STORE_RELAXED(r->table.count, table.count);
    STORE_RELAXED(r->table.starts, table.starts);
    STORE_RELAXED(r->table.indexes, table.indexes);
    STORE_RELAXED(r->table.rules, table.rules);
    r->table.memory = table.memory;
    r->table.bytes = table.bytes;
    if (!r->in_walk) {
        /* Overlapping objects (never two loads at once) keep the first. */
        unsigned place = 0;
        while (place < walk_count && objects[walk_order[place]].end <= r->start) ++place;
        if (place == walk_count || objects[walk_order[place]].start >= r->end) {
            for (unsigned i = walk_count; i > place; --i) STORE_RELAXED(walk_order[i], walk_order[i - 1]);
            STORE_RELAXED(walk_order[place], (uint16_t)(r - objects));
            STORE_RELAXED(walk_count, walk_count + 1);
            r->in_walk = 1;
        }
    }
    changeEnd();
}

/* ------------------------------------------------------------------------
 * Unloads
 * ---------------------------------------------------------------------- */

static int markPresent(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    struct object_view o;
    vorlap_read_object(info, &o); /* the bounds are read even without dynamic symbols */
    struct loaded_object* r = loaded_objects_find(&o);
    if (r != NULL) r->present = 1;
    return 0;
}

void loaded_objects_sweep(void) {
    for (int i = 0; i < VORLAP_OBJECTS_CAPACITY; ++i) objects[i].present = 0;
    dl_iterate_phdr(markPresent, NULL);
    changeBegin();
    for (int i = 0; i < VORLAP_OBJECTS_CAPACITY; ++i) {
        struct loaded_object* r = &objects[i];
        if (!r->in_use) continue;
        if (r->present) r->scanned = 0;
        else retire(r);
    }
    changeEnd();
}

static int markDeepbound(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    if (info->dlpi_addr != *(const uintptr_t*)data) return 0;
    struct object_view o;
    vorlap_read_object(info, &o);
    struct loaded_object* r = loaded_objects_find(&o);
    if (r == NULL) r = loaded_objects_add(&o);
    if (r != NULL) r->deepbound = 1;
    return 1;
}

void loaded_objects_note_deepbound(uintptr_t base) { dl_iterate_phdr(markDeepbound, &base); }

/* ------------------------------------------------------------------------
 * Readers
 * ---------------------------------------------------------------------- */

int loaded_objects_tracked_index_at(uintptr_t base) {
    for (int i = 0; i < VORLAP_IMPORTS_MAX_TRACKED; ++i)
        if (LOAD_ACQUIRE(objects[i].in_use) && LOAD_RELAXED(objects[i].base) == base) return i;
    return -1;
}

int loaded_objects_place_of(uintptr_t pc, struct object_place* out, unsigned* read_under) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const unsigned before = LOAD_ACQUIRE(sequence);
        if (before & 1) continue;
        unsigned low = 0, high = LOAD_RELAXED(walk_count);
        if (high > VORLAP_OBJECTS_CAPACITY) high = VORLAP_OBJECTS_CAPACITY;
        const unsigned count = high;
        while (low < high) {
            const unsigned middle = (low + high) / 2;
            const unsigned at = LOAD_RELAXED(walk_order[middle]) % VORLAP_OBJECTS_CAPACITY;
            if (LOAD_RELAXED(objects[at].end) <= pc) low = middle + 1;
            else high = middle;
        }
        int found = 0;
        if (low < count) {
            const struct loaded_object* r = &objects[LOAD_RELAXED(walk_order[low]) % VORLAP_OBJECTS_CAPACITY];
            if (LOAD_RELAXED(r->start) <= pc && pc < LOAD_RELAXED(r->end)) {
                struct unwind_table table;
                table.base = LOAD_RELAXED(r->table.base);
                table.count = LOAD_RELAXED(r->table.count);
                table.starts = LOAD_RELAXED(r->table.starts);
                table.indexes = LOAD_RELAXED(r->table.indexes);
                table.rules = LOAD_RELAXED(r->table.rules);
                const struct unwind_rule* rule = vorlap_unwind_rule_at(&table, pc);
                out->rule = rule != NULL ? *rule : UNWIND_STOP;
                out->base = LOAD_RELAXED(r->base);
                out->name = LOAD_RELAXED(r->name);
                out->generation = LOAD_RELAXED(r->generation);
                out->tracked = (int16_t)LOAD_RELAXED(r->tracked);
                out->runtime = LOAD_RELAXED(r->runtime) >= 0;
                found = 1;
            }
        }
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (LOAD_RELAXED(sequence) == before) {
            *read_under = before;
            return found;
        }
    }
    return 0;
}
