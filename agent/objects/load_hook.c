/* glibc's crti.o gives each object it links an _init that calls
 * __gmon_start__ when anything defines it (gprof's start-up does; nothing
 * else normally does), through a weak reference that the loader binds as
 * it relocates the object. The loader runs _init after relocating every
 * object of a dlopen and before any DT_INIT_ARRAY entry: the moment a scan
 * may write the slots (none is rewritten or reprotected after it) and
 * before the first constructor's request. Defined here and in the global
 * scope, the reference of every later object binds to the agent. An object
 * linked without crti.o, or a program that defines the symbol itself, is
 * scanned after its load as before. */
#define _GNU_SOURCE
#include "objects/load_hook.h"

#include <dlfcn.h>
#include <link.h>
#include <stddef.h>

#include "objects/object_scan.h"

/* Called by every object's _init while the loader holds its lock, the
 * agent's own included (before anything starts: the scan then does
 * nothing). */
__attribute__((__visibility__("default"))) void __gmon_start__(void);
void __gmon_start__(void) { vorlap_scan_before_constructors(); }

int vorlap_load_hook_join(void) {
    Dl_info self;
    struct link_map* map = NULL;
    if (dladdr1((const void*)__gmon_start__, &self, (void**)&map, RTLD_DL_LINKMAP) == 0 || map == NULL) return 0;
    /* A program is in the global scope already. */
    if (map->l_name == NULL || map->l_name[0] == '\0') return 1;
    /* Already loaded, so this only widens the scope; the handle is kept,
     * as the agent stays for the life of the process. */
    return dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_GLOBAL) != NULL;
}
