/* Import redirection: named shared libraries get their heap imports bound
 * to tracked functions under a category of their own, and every other
 * loaded object's releases and resizes are routed by ownership, so that a
 * tracked block reaches the allocator that owns it whoever releases it.
 * Internal to the agent; also linked into tests that drive it without a
 * JVM. Not thread-safe to configure; vorlap_imports_start and later loads
 * are serialised inside. */
#ifndef VORLAP_AGENT_IMPORT_REDIRECT_H
#define VORLAP_AGENT_IMPORT_REDIRECT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Visible from a shared object that carries the redirection (the agent's
 * version script still hides them). */
#define VORLAP_IMPORTS_API __attribute__((__visibility__("default")))

/* At most this many `track=` entries and tracked objects. */
#define VORLAP_IMPORTS_MAX_TRACKED 16

/* Names a library (matched against the file name it was loaded by and its
 * DT_SONAME) to track under category. 0 when the table is full or the
 * name is empty or longer than 127 bytes. */
VORLAP_IMPORTS_API int vorlap_imports_track(const char* library, int category);

/* Number of `track=` entries so far. */
VORLAP_IMPORTS_API int vorlap_imports_requested(void);

/* A line of verbose output, without its newline. */
typedef void (*vorlap_imports_say)(const char* line);

/* Redirects the imports of every object loaded now, and from then on of
 * every object that a dlopen() loads through an object whose dlopen import
 * is redirected (the JVM's included). Call once, with tracking on. say may
 * be null (no output). */
VORLAP_IMPORTS_API void vorlap_imports_start(vorlap_imports_say say);

/* Slots written so far (a test's view). */
VORLAP_IMPORTS_API unsigned long vorlap_imports_slots_written(void);

#ifdef __cplusplus
}
#endif

#endif
