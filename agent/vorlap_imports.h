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

/* What vorlap_imports_track answers. */
enum vorlap_track_answer {
    VORLAP_TRACK_TAKEN = 1,            /* or the same entry again */
    VORLAP_TRACK_MALFORMED = 0,        /* the name empty or longer than 127 bytes */
    VORLAP_TRACK_FULL = -1,            /* a 17th library */
    VORLAP_TRACK_NEGATIVE = -2,        /* a category below 0 */
    VORLAP_TRACK_BOOKKEEPING = -3,     /* category 24, the library's own memory */
    VORLAP_TRACK_OTHER_CATEGORY = -4,  /* the library already named with another category */
    VORLAP_TRACK_FRAMES = -5,          /* frames outside 1 to VORLAP_IMPORTS_MAX_FRAMES */
    VORLAP_TRACK_OTHER_FRAMES = -6     /* the library already named with other frames */
};

/* The deepest call chain a tag names. */
#define VORLAP_IMPORTS_MAX_FRAMES 4

/* The category of the library's own bookkeeping memory, which no tracked
 * library may share. */
#define VORLAP_IMPORTS_BOOKKEEPING_CATEGORY 24

/* Names a library (matched against the file name it was loaded by and its
 * DT_SONAME) to track under category, each request tagged with the call
 * chain of its innermost frames (1 to VORLAP_IMPORTS_MAX_FRAMES; 1 is the
 * calling line alone). */
VORLAP_IMPORTS_API int vorlap_imports_track_frames(const char* library, int category, int frames);

/* The same with frames 1. */
VORLAP_IMPORTS_API int vorlap_imports_track(const char* library, int category);

/* The frames an earlier entry gave library, or -1. */
VORLAP_IMPORTS_API int vorlap_imports_frames_of(const char* library);

/* The category an earlier entry gave library, or -1. */
VORLAP_IMPORTS_API int vorlap_imports_category_of(const char* library);

/* Number of `track=` entries so far. */
VORLAP_IMPORTS_API int vorlap_imports_requested(void);

/* A line of verbose output, without its newline. */
typedef void (*vorlap_imports_say)(const char* line);

/* Redirects the imports of every object loaded now, and from then on of
 * every object that a dlopen() loads through an object whose dlopen import
 * is redirected (the JVM's included); heap functions looked up with dlsym
 * or dlvsym route too. Call once, with tracking on. say may be null (no
 * output). */
VORLAP_IMPORTS_API void vorlap_imports_start(vorlap_imports_say say);

/* With say: one line for each entry that has matched no loaded object so
 * far, naming loaded objects whose names come close. */
VORLAP_IMPORTS_API void vorlap_imports_report_unmatched(void);

/* With say: at VM death, what the call chains came to, when some library
 * is tracked with more than one frame. */
VORLAP_IMPORTS_API void vorlap_imports_report_chains(void);

/* Slots written so far (a test's view). */
VORLAP_IMPORTS_API unsigned long vorlap_imports_slots_written(void);

#ifdef __cplusplus
}
#endif

#endif
