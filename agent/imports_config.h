/* The import tracking's configuration: the `track=` entries, each naming a
 * library, its category and the frames of its tags, and where verbose
 * lines go. Set before the redirection starts; not thread-safe to change. */
#ifndef VORLAP_AGENT_IMPORTS_CONFIG_H
#define VORLAP_AGENT_IMPORTS_CONFIG_H

#include "agent_limits.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Visible from a shared object that carries the redirection (the agent's
 * version script still hides them). */
#define VORLAP_IMPORTS_API __attribute__((__visibility__("default")))

/* What vorlap_imports_track answers. */
enum vorlap_track_answer {
    VORLAP_TRACK_TAKEN = 1,            /* or the same entry again */
    VORLAP_TRACK_MALFORMED = 0,        /* the name empty or longer than 127 bytes */
    VORLAP_TRACK_FULL = -1,            /* a 17th library */
    VORLAP_TRACK_NEGATIVE = -2,        /* a category below 0 */
    VORLAP_TRACK_BOOKKEEPING = -3,     /* VORLAP_BOOKKEEPING_CATEGORY, the library's own memory */
    VORLAP_TRACK_OTHER_CATEGORY = -4,  /* the library already named with another category */
    VORLAP_TRACK_FRAMES = -5,          /* frames outside 1 to VORLAP_IMPORTS_MAX_FRAMES */
    VORLAP_TRACK_OTHER_FRAMES = -6     /* the library already named with other frames */
};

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

/* One entry, as the scans and reports read it. */
struct track_request {
    char library[128];
    int category;
    int frames;
    int matched; /* some loaded object was this entry's */
};

/* Entry i (below vorlap_imports_requested()). */
struct track_request* vorlap_track_request(int i);

struct object_view;

/* The entry that names o, or -1. */
int vorlap_track_request_for(const struct object_view* o);

/* The most frames any entry asks for. */
int vorlap_track_most_frames(void);

/* A line of verbose output, without its newline. */
typedef void (*vorlap_imports_say)(const char* line);

/* Where verbose lines go; null (the default) for nowhere. */
void vorlap_set_say(vorlap_imports_say say);
int vorlap_saying(void);
void vorlap_say(const char* line);

/* "vorlap: <opening> <name><rest>", when saying. */
void vorlap_say_about(const char* opening, const char* name, const char* rest);

#ifdef __cplusplus
}
#endif

#endif
