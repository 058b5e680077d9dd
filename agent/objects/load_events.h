/* Between the loader wrappers and the scans: a load through a wrapper
 * begins and ends, and what the scans need to know of it. Internal to the
 * agent's import redirection. */
#ifndef VORLAP_AGENT_LOAD_EVENTS_H
#define VORLAP_AGENT_LOAD_EVENTS_H

#include <stdint.h>

/* Brackets a dlopen through a wrapper; the end rescans once no other load
 * is under way. handle is dlopen's result; deepbind says it was opened
 * with RTLD_DEEPBIND at load bias `base` (its unresolved imports then bind
 * to its own dependencies first). */
void vorlap_load_begin(void);
void vorlap_load_end(void* handle, uintptr_t base, int deepbind);

/* The wrappers that a redirected dlopen, dlsym and dlvsym slot gets. */
void* vorlap_dlopen_wrapper(const char* file, int mode);
void* vorlap_dlsym_entry(void* handle, const char* name);
void* vorlap_dlvsym_entry(void* handle, const char* name, const char* version);

#endif
