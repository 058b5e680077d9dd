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

/* One past the highest record ever filled. Records are filled from the
 * lowest free one, so a find looks at the records a process has used,
 * not at the whole table: a scan finds every loaded object's. */
static int records_end;

struct loaded_object* loaded_objects_find(const struct object_view* o) {
    for (int i = 0; i < records_end; ++i)
        if (isLoadOf(&objects[i], o)) return &objects[i];
    return NULL;
}

/* Takes r's published table out and gives its pages back. Whoever takes a
 * table out of a record drops it: the scans here, or a walk that finds a
 * leftover of an earlier load and puts its own in its place. */
static void takeTable(struct loaded_object* r) {
    const struct unwind_table* taken = __atomic_exchange_n(&r->table, NULL, __ATOMIC_ACQUIRE);
    if (taken == NULL) return;
    struct unwind_table copy = *taken; /* the descriptor lies in the pages dropped */
    vorlap_unwind_table_drop(&copy);
}

/* Fills a free record for o. Readers of a tracked index may still call
 * its set for an earlier load: its name is stored last, with release. A
 * walk that entered the earlier load may still publish a table in it,
 * which then is a leftover. */
static int fill(struct loaded_object* r, const struct object_view* o, const char* name, int tracked) {
    if (last_generation + 1 >= (1u << VORLAP_TAG_GENERATION_BITS)) return 0;
    STORE_RELAXED(r->phdr, (const void*)o->phdr);
    STORE_RELAXED(r->phnum, o->phnum);
    STORE_RELAXED(r->table_wanted, 0);
    STORE_RELAXED(r->direct_lookups, 0);
    r->table_tried = 0;
    takeTable(r);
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
    if (r - objects >= records_end) records_end = (int)(r - objects) + 1;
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
    STORE_RELAXED(r->table_wanted, 0);
    takeTable(r);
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

/* A table is built only for an object that walks keep entering: most of a
 * large product's objects are never walked through, or only by a few
 * requests of their constructors, and a table costs about a fifth of its
 * object's code, besides the pages of unwind records read to build it. */
void loaded_objects_enter_walk(struct loaded_object* r, const struct object_view* o, int runtime, int with_table) {
    if (r->start >= r->end) return;
    const int ask = with_table && !r->table_tried;
    if (r->in_walk && r->runtime == runtime && !ask) return;
    int wanted = r->table_wanted;
    if (ask) {
        r->table_tried = 1;
        if (vorlap_unwind_header_present(o->phdr, o->phnum)) wanted = 1;
        else vorlap_unwind_count_refusal(UNWIND_REFUSED_NO_EH_FRAME_HDR);
    }
    changeBegin();
    STORE_RELAXED(r->runtime, runtime);
    STORE_RELAXED(r->table_wanted, wanted);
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

/* Places an object's own unwind records give before its table is built:
 * a direct lookup costs about a microsecond, a build a few milliseconds
 * per megabyte of code and the table's memory for good. */
#define DIRECT_LOOKUPS 4096

/* What a walk needs to build the table of an object it entered, read
 * with the record. */
struct table_source {
    struct loaded_object* record;
    const struct unwind_table* seen; /* the record's table then: null, or a leftover */
    const void* phdr;
    int phnum;
    uintptr_t base, start, end;
    uint32_t generation;
};

/* Builds the table and publishes it in the record. One walk builds, the
 * one that claimed the load's build; the others meanwhile find their
 * places one by one, so no thread waits for another and a large table is
 * never built twice at once. No lock: a walk runs on whatever thread
 * allocates, a signal handler's included. The release of the swap
 * publishes the rows with the pointer (the readers load it with acquire);
 * its acquire gives the leftover's descriptor, which this walk now owns
 * and drops. A record retired and filled again since the source was read
 * gets this table as a leftover, its owner word telling; a swap that
 * fails means just that, and the copy, which no other thread has seen, is
 * unmapped. */
static void buildEntered(const struct table_source* source) {
    struct unwind_table built;
    const int refusal = vorlap_unwind_table_try((const ElfW(Phdr)*)source->phdr, source->phnum, source->base,
                                                source->start, source->end, &built);
    struct loaded_object* r = source->record;
    if (refusal >= 0) {
        STORE_RELAXED(r->refused_for, source->generation);
        vorlap_unwind_count_refusal(refusal);
        return;
    }
    struct unwind_table* shared = vorlap_unwind_table_shared(&built);
    shared->owner = source->generation;
    const struct unwind_table* expected = source->seen;
    if (!__atomic_compare_exchange_n(&r->table, &expected, shared, 0, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
        vorlap_unwind_table_discard(&built);
        return;
    }
    vorlap_unwind_table_count(&built);
    if (source->seen != NULL) {
        struct unwind_table leftover = *source->seen;
        vorlap_unwind_table_drop(&leftover);
    }
}

/* Whether this walk is the one to build the source's table: past the
 * places looked up one by one, and the first to claim its load. */
static int claimBuild(const struct table_source* source) {
    struct loaded_object* r = source->record;
    if (__atomic_fetch_add(&r->direct_lookups, 1, __ATOMIC_RELAXED) < DIRECT_LOOKUPS) return 0;
    uint32_t claimed = LOAD_RELAXED(r->building_for);
    return claimed != source->generation &&
           __atomic_compare_exchange_n(&r->building_for, &claimed, source->generation, 0, __ATOMIC_RELAXED,
                                       __ATOMIC_RELAXED);
}

int loaded_objects_place_of(uintptr_t pc, int with_rule, struct object_place* out, unsigned* read_under) {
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
        struct table_source wanting = {0};
        if (low < count) {
            struct loaded_object* r = &objects[LOAD_RELAXED(walk_order[low]) % VORLAP_OBJECTS_CAPACITY];
            if (LOAD_RELAXED(r->start) <= pc && pc < LOAD_RELAXED(r->end)) {
                const uint32_t generation = LOAD_RELAXED(r->generation);
                /* A published table's pages stay mapped for good, dropped
                 * or not, so its descriptor can always be read. */
                const struct unwind_table* table = with_rule ? LOAD_ACQUIRE(r->table) : NULL;
                const struct unwind_rule* rule = NULL;
                if (table != NULL && LOAD_RELAXED(table->owner) == generation)
                    rule = vorlap_unwind_rule_at(table, pc);
                else if (with_rule && LOAD_RELAXED(r->table_wanted))
                    wanting = (struct table_source){r,
                                                    table,
                                                    LOAD_RELAXED(r->phdr),
                                                    LOAD_RELAXED(r->phnum),
                                                    LOAD_RELAXED(r->base),
                                                    LOAD_RELAXED(r->start),
                                                    LOAD_RELAXED(r->end),
                                                    generation};
                out->rule = rule != NULL ? *rule : UNWIND_STOP;
                out->base = LOAD_RELAXED(r->base);
                out->name = LOAD_RELAXED(r->name);
                out->generation = generation;
                out->tracked = (int16_t)LOAD_RELAXED(r->tracked);
                out->runtime = LOAD_RELAXED(r->runtime) >= 0;
                found = 1;
            }
        }
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (LOAD_RELAXED(sequence) != before) continue;
        /* An object without its table: the first places are looked up in
         * its unwind records, then one walk builds the table and looks
         * again, while the others go on looking up theirs. An object
         * whose table was refused (too large, no memory) keeps that. */
        if (wanting.record != NULL) {
            if (LOAD_RELAXED(wanting.record->refused_for) != wanting.generation && attempt < 3 &&
                claimBuild(&wanting)) {
                buildEntered(&wanting);
                continue;
            }
            if (!vorlap_unwind_rule_direct((const ElfW(Phdr)*)wanting.phdr, wanting.phnum, wanting.base,
                                           wanting.start, wanting.end, pc, &out->rule))
                out->rule = UNWIND_STOP;
        }
        *read_under = before;
        return found;
    }
    return 0;
}
