/* Scans and the loads that start them. */
#define _GNU_SOURCE
#include "objects/object_scan.h"

#include <link.h>
#include <pthread.h>
#include <stddef.h>

#include "objects/loaded_objects.h"
#include "objects/object_treatment.h"
#include "replacements/owner_routing.h"

static pthread_mutex_t scan_lock = PTHREAD_MUTEX_INITIALIZER;
static int started;
static unsigned long long seen_subs; /* the loader's count of unloads, as of the last scan */

void vorlap_scans_lock(void) { pthread_mutex_lock(&scan_lock); }
void vorlap_scans_unlock(void) { pthread_mutex_unlock(&scan_lock); }

static int scanObject(struct dl_phdr_info* info, size_t size, void* data) {
    (void)data;
    if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs && info->dlpi_subs != seen_subs) {
        seen_subs = info->dlpi_subs;
        loaded_objects_sweep();
    }
    struct object_view o;
    const int readable = vorlap_read_object(info, &o); /* the bounds are read either way */
    struct loaded_object* r = loaded_objects_find(&o);
    if (r != NULL && r->scanned) return 0;
    if (r == NULL) r = loaded_objects_add(&o);
    if (readable) r = vorlap_treat_object(&o, r);
    else if (r != NULL) r->treatment = OBJECT_KEPT;
    if (r != NULL) r->scanned = 1;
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
        if (deepbind) loaded_objects_note_deepbound(base);
    }
    if (--loads_in_flight == 0 && scan_pending) {
        scan_pending = 0;
        scanAll();
    }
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

void vorlap_imports_start(vorlap_imports_say say_line) {
    if (started) return;
    started = 1;
    vorlap_set_say(say_line);
    pthread_mutex_lock(&scan_lock);
    dl_iterate_phdr(addAgent, NULL);
    if (loads_in_flight == 0)
        scanAll();
    else
        scan_pending = 1;
    pthread_mutex_unlock(&scan_lock);
}
