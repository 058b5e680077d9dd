/* The functions that a redirected dlopen, dlclose, dlsym and dlvsym slot
 * gets. Internal to the agent's import redirection. */
#ifndef VORLAP_AGENT_LOADER_WRAPPERS_H
#define VORLAP_AGENT_LOADER_WRAPPERS_H

#ifdef __cplusplus
extern "C" {
#endif

void* vorlap_dlopen_wrapper(const char* file, int mode);
int vorlap_dlclose_wrapper(void* handle);
void* vorlap_dlsym_entry(void* handle, const char* name);
void* vorlap_dlvsym_entry(void* handle, const char* name, const char* version);

#ifdef __cplusplus
}
#endif

#endif
