/* Scans and the loads that start them. */
#define _GNU_SOURCE
#include "objects/object_scan.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stddef.h>

#include "agent_atomics.h"
#include "imports_config.h"
#include "objects/loaded_objects.h"
#include "objects/object_treatment.h"
#include "replacements/owner_routing.h"

static pthread_mutex_t scan_lock = PTHREAD_MUTEX_INITIALIZER;
static int started;
static unsigned long long seen_subs; /* the loader's count of unloads, as of the last scan */

void vorlap_scans_lock(void) { pthread_mutex_lock(&scan_lock); }
void vorlap_scans_unlock(void) { pthread_mutex_unlock(&scan_lock); }

/* Why a scan runs: what it may say and what it may skip. */
enum scan_moment {
    SCAN_AT_START,           /* objects loaded before tracking began */
    SCAN_AFTER_LOAD,         /* a dlopen answered */
    SCAN_BEFORE_CONSTRUCTORS /* an object's _init */
};

static unsigned long long seen_adds; /* the loader's count of loads, as of the last scan */

struct scan {
    enum scan_moment moment;
    int objects_met;
};

static int scanObject(struct dl_phdr_info* info, size_t size, void* data) {
    struct scan* scan = data;
    const enum scan_moment moment = scan->moment;
    const int counted = size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs;
    /* Every object of a load asks from its _init; the first one's scan
     * met them all. */
    if (scan->objects_met++ == 0 && moment == SCAN_BEFORE_CONSTRUCTORS && counted && info->dlpi_adds == seen_adds &&
        info->dlpi_subs == seen_subs)
        return 1;
    if (counted) seen_adds = info->dlpi_adds;
    if (counted && info->dlpi_subs != seen_subs) {
        seen_subs = info->dlpi_subs;
        loaded_objects_sweep();
    }
    struct object_view o;
    const int readable = vorlap_read_object(info, &o); /* the bounds are read either way */
    struct loaded_object* r = loaded_objects_find(&o);
    if (r != NULL && r->scanned) return 0;
    const int first_met = r == NULL;
    if (r == NULL) r = loaded_objects_add(&o);
    if (readable) r = vorlap_treat_object(&o, r);
    else if (r != NULL) r->treatment = OBJECT_KEPT;
    if (r == NULL) return 0;
    r->scanned = 1;
    /* Loaded while tracking was on, yet met only now: its _init did not
     * call the hook (no crti.o, or another definition of the symbol), so
     * its constructors' requests went where its slots pointed then. */
    if (moment == SCAN_AFTER_LOAD && first_met && r->treatment == OBJECT_TRACKED)
        vorlap_say_about("tracking", vorlap_file_name(o.path), " only after its load: its constructors ran untracked");
    return 0;
}

/* Under the scan lock. A heap request that the scan itself makes goes to
 * the functions the slots held. */
static void scanAll(enum scan_moment moment) {
    vorlap_enter();
    struct scan scan = {moment, 0};
    dl_iterate_phdr(scanObject, &scan);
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
static int hook_armed; /* scans may run from _init: tracking has started */
static THREAD_STATE int deep_loads; /* RTLD_DEEPBIND loads under way on this thread */

static int readSubs(struct dl_phdr_info* info, size_t size, void* data) {
    if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
        *(unsigned long long*)data = info->dlpi_subs;
    return 1;
}

/* The records of what an unload took retire now, not at the next load: a
 * walk that met one (its range given to other code meanwhile) would read
 * the gone object's unwind records for a rule. Only the sweep: it writes
 * no slot, so a load under way elsewhere does not matter. */
void vorlap_unload_end(void) {
    pthread_mutex_lock(&scan_lock);
    unsigned long long subs = seen_subs;
    dl_iterate_phdr(readSubs, &subs);
    if (subs != seen_subs) {
        seen_subs = subs;
        loaded_objects_sweep();
    }
    pthread_mutex_unlock(&scan_lock);
}

void vorlap_load_begin(int mode) {
    if ((mode & RTLD_DEEPBIND) != 0) ++deep_loads;
    pthread_mutex_lock(&scan_lock);
    ++loads_in_flight;
    pthread_mutex_unlock(&scan_lock);
}

void vorlap_load_end(void* handle, uintptr_t base, int deepbind, int mode) {
    if ((mode & RTLD_DEEPBIND) != 0) --deep_loads;
    pthread_mutex_lock(&scan_lock);
    if (handle != NULL) {
        scan_pending = 1;
        if (deepbind) loaded_objects_note_deepbound(base);
    }
    if (--loads_in_flight == 0 && scan_pending) {
        scan_pending = 0;
        scanAll(SCAN_AFTER_LOAD);
    }
    pthread_mutex_unlock(&scan_lock);
}

/* No scan of another thread can be half-way through a load now: every
 * dlopen and dlclose holds the loader's lock, which this thread holds. */
void vorlap_scan_before_constructors(void) {
    if (deep_loads > 0) return;
    pthread_mutex_lock(&scan_lock);
    if (hook_armed) scanAll(SCAN_BEFORE_CONSTRUCTORS);
    pthread_mutex_unlock(&scan_lock);
}

/* The agent's record first, so that a slot already pointing into the
 * agent is known as redirected wherever the agent lies in load order. */
static int addAgent(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    struct object_view o;
    if (!vorlap_read_object(info, &o) || !loaded_objects_is_agent(&o)) return 0;
    if (loaded_objects_find(&o) == NULL) loaded_objects_add(&o);
    return 1;
}

/* Puts the object that holds the hook in the loader's global scope, so
 * that every object loaded from then on calls it from its _init. Never
 * under the scan lock: it takes the loader's. */
static int joinGlobalScope(void) {
    Dl_info self;
    struct link_map* map = NULL;
    if (dladdr1((const void*)__gmon_start__, &self, (void**)&map, RTLD_DL_LINKMAP) == 0 || map == NULL) return 0;
    /* A program is in the global scope already. */
    if (map->l_name == NULL || map->l_name[0] == '\0') return 1;
    /* Already loaded, so this only widens the scope; the handle is kept,
     * as the agent stays for the life of the process. */
    return dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_GLOBAL) != NULL;
}

void vorlap_imports_start(vorlap_imports_say say_line) {
    if (started) return;
    started = 1;
    vorlap_set_say(say_line);
    pthread_mutex_lock(&scan_lock);
    dl_iterate_phdr(addAgent, NULL);
    if (loads_in_flight == 0)
        scanAll(SCAN_AT_START);
    else
        scan_pending = 1;
    hook_armed = 1;
    pthread_mutex_unlock(&scan_lock);
    if (!joinGlobalScope())
        vorlap_say("vorlap: libraries loaded from now on are tracked after their load: the agent could not join the loader's global scope");
}
