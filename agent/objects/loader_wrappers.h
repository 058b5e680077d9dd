/* The functions that a redirected dlopen, dlsym and dlvsym slot gets.
 * Internal to the agent's import redirection. */
#ifndef VORLAP_AGENT_LOADER_WRAPPERS_H
#define VORLAP_AGENT_LOADER_WRAPPERS_H

void* vorlap_dlopen_wrapper(const char* file, int mode);
void* vorlap_dlsym_entry(void* handle, const char* name);
void* vorlap_dlvsym_entry(void* handle, const char* name, const char* version);

#endif
