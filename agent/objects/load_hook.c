/* glibc's crti.o gives each object it links an _init that calls
 * __gmon_start__ when anything defines it (gprof's start-up does; nothing
 * else normally does), through a weak reference that the loader binds as
 * it relocates the object. The loader runs _init after relocating every
 * object of a dlopen and before any DT_INIT_ARRAY entry: the moment a scan
 * may write the slots (none is rewritten or reprotected after it) and
 * before the first constructor's request. Defined here and in the global
 * scope (object_scan.c puts it there), the reference of every later object
 * binds to the agent. An object
 * linked without crti.o, or a program that defines the symbol itself, is
 * scanned after its load as before. */
#include "objects/object_scan.h"

/* Called by every object's _init while the loader holds its lock, the
 * agent's own included (before anything starts: the scan then does
 * nothing). */
void __gmon_start__(void) { vorlap_scan_before_constructors(); }
