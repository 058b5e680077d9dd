/* The loader's call into the agent between an object's relocation and its
 * constructors, so that what a library's own constructors (and its
 * dependencies') request is tracked like the rest of its requests. */
#ifndef VORLAP_AGENT_LOAD_HOOK_H
#define VORLAP_AGENT_LOAD_HOOK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Puts the object that holds the agent in the loader's global scope, so
 * that every object loaded from then on calls the hook from its _init.
 * Answers whether it is there. Never under the scan lock: it takes the
 * loader's. */
int vorlap_load_hook_join(void);

#ifdef __cplusplus
}
#endif

#endif
