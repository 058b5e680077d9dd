/* The scans: each loaded object met once per load, through
 * dl_iterate_phdr, at start and after every load through the loader
 * wrappers, and from an object's _init before its constructors run
 * (objects/load_hook.c); an unload, noticed by the loader's count of them
 * after a dlclose through the wrappers or at the next scan, retires the
 * records of what went and treats the rest again (every treatment is
 * idempotent). One lock serialises scans and every change to the records. */
#ifndef VORLAP_AGENT_OBJECT_SCAN_H
#define VORLAP_AGENT_OBJECT_SCAN_H

#include <stdint.h>

#include "imports_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Redirects the imports of every object loaded now, and from then on of
 * every object that a dlopen() loads through an object whose dlopen import
 * is redirected (the JVM's included); heap functions looked up with dlsym
 * or dlvsym route too. Call once, with tracking on. say may be null (no
 * output). */
VORLAP_IMPORTS_API void vorlap_imports_start(vorlap_imports_say say);

/* Brackets a dlopen through a wrapper, given dlopen's mode; the end
 * rescans once no other load is under way. handle is dlopen's result;
 * deepbind says it was opened with RTLD_DEEPBIND at load bias `base` (its
 * unresolved imports then bind to its own dependencies first). */
void vorlap_load_begin(int mode);
void vorlap_load_end(void* handle, uintptr_t base, int deepbind, int mode);

/* After a dlclose through a wrapper: the records of the objects it
 * unloaded retire. */
void vorlap_unload_end(void);

/* The scan that an object's _init asks for, with the loader's lock held:
 * every listed object is relocated then, and none of the new ones has run
 * a constructor. Skipped inside an RTLD_DEEPBIND load, whose object is
 * known only once dlopen answers. */
void vorlap_scan_before_constructors(void);

/* The hook that calls it, defined in load_hook.c: what every object
 * loaded later binds its _init's weak reference to, once the scans have
 * put the agent in the loader's global scope. */
__attribute__((__visibility__("default"))) void __gmon_start__(void);

/* Holds the scans off while a report reads what they write. */
void vorlap_scans_lock(void);
void vorlap_scans_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
