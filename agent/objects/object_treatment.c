/* Choosing and applying each object's treatment. */
#define _GNU_SOURCE
#include "objects/object_treatment.h"

#include <stdio.h>
#include <string.h>

#include <vorlap/dbgmalloc.h>

#include "agent_atomics.h"
#include "imports_config.h"
#include "objects/loader_binding.h"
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

static struct loaded_object* notTracking(const struct object_view* o, struct loaded_object* r, const char* name,
                                         const char* rest) {
    vorlap_say_about("not tracking", name, rest);
    if (r != NULL) r->treatment = OBJECT_ROUTED;
    vorlap_redirect_slots(o, r, OBJECT_ROUTED, NULL);
    return r;
}

/* Sets up o's tracked record and points its slots at its set; r routed
 * when it cannot be tracked. */
static struct loaded_object* trackObject(const struct object_view* o, struct loaded_object* r, int request) {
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
    struct loaded_object* t = loaded_objects_make_tracked(r, o);
    if (t == NULL) return notTracking(o, r, name, ": no memory for its name");
    const struct track_request* entry = vorlap_track_request(request);
    /* What the set falls back on for functions that the object reaches by
     * lookup rather than by slot; a slot's own value replaces it. */
    for (int f = 0; f < VORLAP_HF_COUNT; ++f)
        STORE_RELEASE(t->originals[f], vorlap_first_definition(o, t->deepbound, vorlap_heap_symbols[f]));
    t->category = entry->category;
    t->frames = entry->frames;
    t->treatment = OBJECT_TRACKED;
    struct redirect_counts counts;
    vorlap_redirect_slots(o, t, OBJECT_TRACKED, &counts);
    if (counts.written > 0) {
        char rest[64];
        snprintf(rest, sizeof rest, " under category %d (%d import slots)", t->category, counts.written);
        vorlap_say_about("tracking", name, rest);
    } else if (counts.heap_imports == 0) {
        char rest[96];
        snprintf(rest, sizeof rest, " under category %d: it imports no heap function", t->category);
        vorlap_say_about("tracking", name, rest);
    }
    return t;
}

struct loaded_object* vorlap_treat_object(const struct object_view* o, struct loaded_object* r) {
    const int treatment = treatmentOf(o);
    if (treatment != OBJECT_ROUTED) {
        if (r != NULL) r->treatment = treatment;
        vorlap_redirect_slots(o, r, treatment, NULL);
        return r;
    }
    const int request = vorlap_track_request_for(o);
    if (request >= 0) {
        vorlap_track_request(request)->matched = 1;
        r = trackObject(o, r, request);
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
