/* Choosing and applying each object's treatment. */
#define _GNU_SOURCE
#include "objects/object_treatment.h"

#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vorlap/dbgmalloc.h>

#include "agent_atomics.h"
#include "heap_functions.h"
#include "imports_config.h"
#include "objects/loader_binding.h"
#include "replacements/tracked_sets.h"
#include "slots/import_redirect.h"
#include "slots/runtime_slots.h"

/* libvorlap.so keeps its imports but for the free and realloc that reach
 * the fallbacks; the agent keeps them all (everything it calls must stay
 * the real thing); the object that defines the JVM's category allocator
 * has its loads and lookups seen through the loader wrappers. The vDSO
 * imports nothing. */
static int treatmentOf(const struct object_view* o) {
    if (loaded_objects_is_agent(o)) return OBJECT_AGENT;
    if (vorlap_contains(o, (const void*)&dbgFree)) return OBJECT_LIBRARY;
    const char* name = vorlap_object_name(o);
    if (strncmp(name, "libc.so", 7) == 0 || strncmp(name, "ld-linux", 8) == 0 || strncmp(name, "linux-vdso", 10) == 0 ||
        strncmp(name, "linux-gate", 10) == 0)
        return OBJECT_KEPT;
    if (vorlap_defined_symbol(o, "JVM_RawAllocateInCategory") != NULL) return OBJECT_JVM;
    return OBJECT_ROUTED;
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
 * Which objects product and track-all entries leave out: the runtimes
 * under everything (glibc's libraries and the loader, the C++ runtime and
 * libgcc_s), the JDK's own libraries, any copy of libvorlap.so or the
 * agent, and the program (in a JVM, its launcher).
 * ---------------------------------------------------------------------- */
static const char* const left_out_names[] = {
    "libc.so",      "libm.so",         "libmvec.so",     "libdl.so",           "libpthread.so",
    "librt.so",     "libutil.so",      "libresolv.so",   "libanl.so",          "libnss_",
    "libthread_db", "libBrokenLocale", "ld-linux",       "ld64.so",            "libstdc++.so",
    "libc++.so",    "libc++abi.so",    "libgcc_s.so",    "libvorlap.so",       "libvorlapagent.so"};

static int nameLeftOut(const char* name) {
    for (size_t i = 0; i < sizeof left_out_names / sizeof left_out_names[0]; ++i)
        if (strncmp(name, left_out_names[i], strlen(left_out_names[i])) == 0) return 1;
    return 0;
}

static int leftOutOfEntries(const struct object_view* o) {
    if (o->path[0] == '\0') return 1;
    if (nameLeftOut(vorlap_file_name(o->path)) || (o->soname[0] != '\0' && nameLeftOut(o->soname))) return 1;
    const char* directory = vorlap_track_runtime_directory();
    const size_t length = strlen(directory);
    if (length == 0) return 0;
    /* The launcher loads libjli.so as <home>/bin/../lib/libjli.so. */
    char resolved[PATH_MAX];
    const char* path = realpath(o->path, resolved) != NULL ? resolved : o->path;
    return strncmp(path, directory, length) == 0 && path[length] == '/';
}

/* ------------------------------------------------------------------------
 * The members of products among the objects loaded now: each product's
 * library, then breadth-first what it needs, by DT_NEEDED name matched
 * against loaded objects' file names and DT_SONAMEs. Found again whenever
 * the loader's counts of loads and unloads changed, which a scan notices
 * at its first object to treat.
 * ---------------------------------------------------------------------- */
struct product_member {
    uintptr_t base;
    const void* phdr;
    struct track_reached* reached; /* null: a track= entry names it, or no number was left */
    int request;
};
static struct product_member members[VORLAP_OBJECTS_CAPACITY];
static int member_count;
static int members_known;
static unsigned long long members_adds, members_subs;

static struct product_member* memberOf(const struct object_view* o) {
    for (int i = 0; i < member_count; ++i)
        if (members[i].base == o->base && members[i].phdr == (const void*)o->phdr) return &members[i];
    return NULL;
}

/* The objects loaded now, each read once for a search of members: a
 * product of hundreds of objects asks for thousands of them by name. Its
 * names' hashes come first, so that most comparisons are of one word, and
 * whether an object may be a member is worked out once (the JDK's
 * directory is compared by real path, a few system calls). Past its
 * capacity, a search that finds nothing here goes on through the loader's
 * list, in the same order. */
struct listed_object {
    struct object_view view;
    uint32_t file_hash, soname_hash;
    int may_join; /* routed and not left out: 1 or 0; -1 until asked */
};
static struct listed_object listed[VORLAP_OBJECTS_CAPACITY];
static int listed_count;
static int listed_whole;
static struct listed_object unlisted; /* what a search past the list found */

static uint32_t hashOf(const char* name) {
    uint32_t hash = 0;
    vorlap_name_hash(name, SIZE_MAX, &hash);
    return hash;
}

static int list(struct listed_object* l, struct dl_phdr_info* info) {
    if (!vorlap_read_object(info, &l->view)) return 0;
    l->file_hash = hashOf(vorlap_file_name(l->view.path));
    l->soname_hash = hashOf(l->view.soname);
    l->may_join = -1;
    return 1;
}

static int listObject(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    if (listed_count == VORLAP_OBJECTS_CAPACITY) {
        listed_whole = 0;
        return 1;
    }
    listed_count += list(&listed[listed_count], info);
    return 0;
}

static void listObjects(void) {
    listed_count = 0;
    listed_whole = 1;
    dl_iterate_phdr(listObject, NULL);
}

static int mayJoin(struct listed_object* l) {
    if (l->may_join < 0) l->may_join = treatmentOf(&l->view) == OBJECT_ROUTED && !leftOutOfEntries(&l->view);
    return l->may_join;
}

struct object_search {
    const char* name; /* by file name or DT_SONAME, when set */
    uint32_t hash;    /* the name's */
    uintptr_t base;   /* else by load bias */
    int product;      /* else the library of this product entry */
};

static int isWanted(const struct object_search* search, const struct listed_object* l) {
    const struct object_view* o = &l->view;
    if (search->name != NULL)
        return (l->file_hash == search->hash && strcmp(vorlap_file_name(o->path), search->name) == 0) ||
               (o->soname[0] != '\0' && l->soname_hash == search->hash && strcmp(o->soname, search->name) == 0);
    if (search->product >= 0) return vorlap_track_product_root(o) == search->product;
    return o->base == search->base;
}

static int findUnlisted(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    return list(&unlisted, info) && isWanted(data, &unlisted);
}

/* The first loaded object that search wants, or null. */
static struct listed_object* findObject(struct object_search* search) {
    if (search->name != NULL) search->hash = hashOf(search->name);
    for (int i = 0; i < listed_count; ++i)
        if (isWanted(search, &listed[i])) return &listed[i];
    if (!listed_whole && dl_iterate_phdr(findUnlisted, search) != 0) return &unlisted;
    return NULL;
}

/* A product member's category is reached the first time it is met; a
 * library a track= entry names keeps that entry's. */
static void addMember(const struct object_view* o, int request, const char* needed_by) {
    if (memberOf(o) != NULL || member_count == VORLAP_OBJECTS_CAPACITY) return;
    struct product_member* m = &members[member_count++];
    m->base = o->base;
    m->phdr = o->phdr;
    m->request = request;
    m->reached = vorlap_track_request_for(o) >= 0 ? NULL
                                                  : vorlap_track_reach(request, vorlap_file_name(o->path), needed_by);
}

struct needed_visit {
    int request;
    const char* by;
};

static int visitNeeded(const char* needed, void* context) {
    const struct needed_visit* visit = context;
    struct object_search search = {needed, 0, 0, -1};
    struct listed_object* found = findObject(&search);
    if (found != NULL && mayJoin(found)) addMember(&found->view, visit->request, visit->by);
    return 0;
}

static void findMembers(void) {
    member_count = 0;
    listObjects();
    for (int request = 0; request < vorlap_imports_requested(); ++request) {
        struct track_request* entry = vorlap_track_request(request);
        if (entry->kind != VORLAP_TRACK_PRODUCT) continue;
        struct object_search root_search = {NULL, 0, 0, request};
        const struct listed_object* root = findObject(&root_search);
        if (root == NULL || treatmentOf(&root->view) != OBJECT_ROUTED) continue;
        entry->matched = 1;
        const int first = member_count;
        addMember(&root->view, request, NULL);
        for (int q = first; q < member_count; ++q) {
            struct object_search at_search = {NULL, 0, members[q].base, -1};
            const struct listed_object* at = findObject(&at_search);
            if (at == NULL) continue;
            /* Copied: a search past the list reuses its one entry. */
            const struct object_view view = at->view;
            struct needed_visit visit = {request, vorlap_file_name(view.path)};
            vorlap_visit_needed(&view, visitNeeded, &visit);
        }
    }
}

static struct loaded_object* treatNow(const struct object_view* o, struct loaded_object* r);

/* A member that this scan passed already (loaded before its product, and
 * routed since) is tracked now. */
static int trackEarlierMember(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    struct object_view o;
    if (!vorlap_read_object(info, &o) || memberOf(&o) == NULL) return 0;
    struct loaded_object* r = loaded_objects_find(&o);
    /* One refused already stays so until an unload, which treats every
     * object again: what refused it (its imports, no category, no tracked
     * index left) does not change with a load, and in a product of
     * hundreds of objects asking again read every refused one's imports
     * at every load. */
    if (r != NULL && (!r->scanned || r->tracked >= 0 || r->refusal_said)) return 0;
    /* Met here before this scan meets it: its record now, so that the
     * scan finds it treated rather than treating it (and saying so) again. */
    if (r == NULL) r = loaded_objects_add(&o);
    r = treatNow(&o, r);
    if (r != NULL) r->scanned = 1;
    return 0;
}

static int loaderCounts(struct dl_phdr_info* info, size_t size, void* data) {
    unsigned long long* counts = data;
    if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
        counts[0] = info->dlpi_adds;
        counts[1] = info->dlpi_subs;
        counts[2] = 1;
    }
    return 1;
}

static void knowMembers(void) {
    int products = 0;
    for (int i = 0; i < vorlap_imports_requested() && !products; ++i)
        products = vorlap_track_request(i)->kind == VORLAP_TRACK_PRODUCT;
    if (!products) return;
    unsigned long long counts[3] = {0, 0, 0};
    dl_iterate_phdr(loaderCounts, counts);
    if (counts[2] && members_known && counts[0] == members_adds && counts[1] == members_subs) return;
    members_known = 1;
    members_adds = counts[0];
    members_subs = counts[1];
    findMembers();
    dl_iterate_phdr(trackEarlierMember, NULL);
}

/* ------------------------------------------------------------------------
 * Tracking an object
 * ---------------------------------------------------------------------- */

/* What an object is tracked as: its category and frames, and for verbose
 * lines what reached it. */
struct tracking {
    int request;
    int category;
    int frames;
    const char* needed_by;         /* "" for none */
    struct track_reached* reached; /* a product's or track-all's; null for track-all before its number */
};

/* Treated again after an unload or another product's load, it says so
 * once. */
static struct loaded_object* notTracking(const struct object_view* o, struct loaded_object* r, const char* name,
                                         const char* rest) {
    if (r == NULL || !r->refusal_said) vorlap_say_about("not tracking", name, rest);
    if (r != NULL) r->refusal_said = 1;
    if (r != NULL) r->treatment = OBJECT_ROUTED;
    vorlap_redirect_slots(o, r, OBJECT_ROUTED, NULL);
    return r;
}

/* A routed object's resize slots hold routing functions, which leave a
 * null block to its allocator and tag a resize as routed; tracked, they
 * get its set's functions, falling back where the loader binds. */
static void trackRoutedResize(const struct object_view* o, void** slot, const char* symbol, void* context) {
    const struct loaded_object* t = context;
    const int function = vorlap_heap_function_of(symbol);
    const int form = function >= 0 ? vorlap_form_of(function) : -1;
    if (form != VORLAP_FORM_RESIZE && form != VORLAP_FORM_RESIZE_ARRAY) return;
    if (!loaded_objects_in_agent(LOAD_RELAXED(*slot))) return;
    void* original = vorlap_first_definition(o, t->deepbound, symbol);
    void* target = original != NULL ? vorlap_tracked_function(t->tracked, function, original) : NULL;
    if (target != NULL) vorlap_write_slot(o, slot, target);
}

static void countHeapImport(const struct object_view* o, void** slot, const char* symbol, void* context) {
    (void)o;
    (void)slot;
    if (vorlap_heap_function_of(symbol) >= 0) *(int*)context = 1;
}

static int importsHeapFunction(const struct object_view* o) {
    int any = 0;
    vorlap_visit_slots(o, 0, countHeapImport, &any);
    return any;
}

/* Sets up o's tracked record and points its slots at its set; r routed
 * when it cannot be tracked. */
static struct loaded_object* trackObject(const struct object_view* o, struct loaded_object* r,
                                         const struct tracking* how) {
    const char* name = vorlap_file_name(o->path);
    if (r != NULL && r->tracked >= 0) {
        vorlap_redirect_slots(o, r, OBJECT_TRACKED, NULL);
        return r;
    }
    const char* refused = vorlap_refused_import(o);
    if (refused != NULL) {
        char rest[128];
        snprintf(rest, sizeof rest, ": it imports %s", refused);
        return notTracking(o, r, name, rest);
    }
    if (loaded_objects_tracked_full()) {
        char rest[64];
        snprintf(rest, sizeof rest, ": more than %d libraries are tracked", VORLAP_IMPORTS_MAX_TRACKED);
        return notTracking(o, r, name, rest);
    }
    /* track-all numbers only what it can track. */
    struct track_reached* reached = how->reached;
    if (reached == NULL && vorlap_track_request(how->request)->kind == VORLAP_TRACK_ALL) {
        reached = vorlap_track_reach(how->request, name, NULL);
        if (reached == NULL) return notTracking(o, r, name, ": no category is left for it");
    }
    const int was_routed = r != NULL && r->treatment == OBJECT_ROUTED;
    struct loaded_object* t = loaded_objects_make_tracked(r, o);
    if (t == NULL) return notTracking(o, r, name, ": no memory for its name");
    if (reached != NULL) reached->tracked = 1;
    /* What the set falls back on for functions that the object reaches by
     * lookup rather than by slot; a slot's own value replaces it. */
    for (int f = 0; f < VORLAP_HF_COUNT; ++f)
        STORE_RELEASE(t->originals[f], vorlap_first_definition(o, t->deepbound, vorlap_heap_symbols[f]));
    t->category = reached != NULL ? reached->category : how->category;
    t->frames = how->frames;
    t->treatment = OBJECT_TRACKED;
    struct redirect_counts counts;
    vorlap_redirect_slots(o, t, OBJECT_TRACKED, &counts);
    if (was_routed) vorlap_visit_slots(o, 0, trackRoutedResize, t);
    char needed_by[160] = "";
    if (how->needed_by[0] != '\0') snprintf(needed_by, sizeof needed_by, ", needed by %.127s", how->needed_by);
    if (counts.written > 0) {
        char rest[256];
        snprintf(rest, sizeof rest, " under category %d (%d import slots)%s", t->category, counts.written, needed_by);
        vorlap_say_about("tracking", name, rest);
    } else if (counts.heap_imports == 0) {
        char rest[256];
        snprintf(rest, sizeof rest, " under category %d%s: it imports no heap function", t->category, needed_by);
        vorlap_say_about("tracking", name, rest);
    }
    return t;
}

/* Which entry tracks o, if any: a track= entry that names it, else a
 * product it belongs to, else track-all for an object that is not left
 * out and imports a heap function (one that imports none would only take
 * a tracked place). */
static int trackingOf(const struct object_view* o, struct loaded_object* r, struct tracking* how) {
    const int named = vorlap_track_request_for(o);
    if (named >= 0) {
        const struct track_request* entry = vorlap_track_request(named);
        *how = (struct tracking){named, entry->category, entry->frames, "", NULL};
        return 1;
    }
    const struct product_member* member = memberOf(o);
    if (member != NULL) {
        struct track_reached* reached = member->reached;
        if (reached == NULL) {
            if (r == NULL || !r->refusal_said)
                vorlap_say_about("not tracking", vorlap_file_name(o->path), ": no category is left for it");
            if (r != NULL) r->refusal_said = 1;
            return 0;
        }
        *how = (struct tracking){reached->request, reached->category,
                                 vorlap_track_request(reached->request)->frames, reached->needed_by, reached};
        return 1;
    }
    const int all = vorlap_track_all_entry();
    if (all < 0 || leftOutOfEntries(o) || !importsHeapFunction(o)) return 0;
    *how = (struct tracking){all, -1, vorlap_track_request(all)->frames, "", NULL};
    return 1;
}

static struct loaded_object* treatNow(const struct object_view* o, struct loaded_object* r) {
    const int treatment = treatmentOf(o);
    if (treatment != OBJECT_ROUTED) {
        if (r != NULL) r->treatment = treatment;
        vorlap_redirect_slots(o, r, treatment, NULL);
        return r;
    }
    struct tracking how;
    if (trackingOf(o, r, &how)) {
        vorlap_track_request(how.request)->matched = 1;
        r = trackObject(o, r, &how);
    } else {
        if (r != NULL) r->treatment = OBJECT_ROUTED;
        vorlap_redirect_slots(o, r, OBJECT_ROUTED, NULL);
    }
    if (r == NULL || vorlap_imports_requested() == 0) return r;
    /* The walk knows every routed object, for the tracked index of a
     * frame; tables where a chain may need them: a runtime's, to find its
     * requester, and with chains every other object's but the JVM's own
     * library (tens of megabytes of code, whose frames a native library's
     * chain seldom meets: Java frames lie between). */
    const int runtime = runtimeOf(o);
    if (runtime >= 0 && r->tracked < 0) vorlap_redirect_runtime_slots(o, runtime);
    const int jvm = strcmp(vorlap_object_name(o), "libjvm.so") == 0;
    loaded_objects_enter_walk(r, o, runtime, runtime >= 0 || (vorlap_track_most_frames() > 1 && !jvm));
    return r;
}

struct loaded_object* vorlap_treat_object(const struct object_view* o, struct loaded_object* r) {
    knowMembers();
    return treatNow(o, r);
}
