/* The import tracking's configuration: the `track=` entries, each naming a
 * library, its category and the frames of its tags; the entries that track
 * a product (a library and what it needs) or every loaded object, each
 * library they reach under a category of its own; and where verbose lines
 * go. Set before the redirection starts; not thread-safe to change. */
#ifndef VORLAP_AGENT_IMPORTS_CONFIG_H
#define VORLAP_AGENT_IMPORTS_CONFIG_H

#include <stddef.h>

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
    VORLAP_TRACK_FULL = -1,            /* a 65th entry */
    VORLAP_TRACK_NEGATIVE = -2,        /* a category below 0 */
    VORLAP_TRACK_BOOKKEEPING = -3,     /* VORLAP_BOOKKEEPING_CATEGORY, the library's own memory */
    VORLAP_TRACK_OTHER_CATEGORY = -4,  /* the library already named with another category */
    VORLAP_TRACK_FRAMES = -5,          /* frames outside 1 to VORLAP_IMPORTS_MAX_FRAMES */
    VORLAP_TRACK_OTHER_FRAMES = -6,    /* the library already named with other frames */
    VORLAP_TRACK_OTHER_ENTRY = -7      /* the library named by an entry of another kind, or every object
                                          tracked already from another first category or frames */
};

/* The kinds of entry. */
enum vorlap_track_kind {
    VORLAP_TRACK_NAMED,   /* track=<library>:<category>[:<frames>] */
    VORLAP_TRACK_PRODUCT, /* track-product=<library>:<first category>[:<frames>] */
    VORLAP_TRACK_ALL      /* track-all=<first category>[:<frames>] */
};

/* Names a library (matched against the file name it was loaded by and its
 * DT_SONAME) to track under category, each request tagged with the call
 * chain of its innermost frames (1 to VORLAP_IMPORTS_MAX_FRAMES; 1 is the
 * calling line alone). */
VORLAP_IMPORTS_API int vorlap_imports_track_frames(const char* library, int category, int frames);

/* The same with frames 1. */
VORLAP_IMPORTS_API int vorlap_imports_track(const char* library, int category);

/* Names a library to track together with the libraries it needs (its
 * DT_NEEDED closure among loaded objects, now or later), leaving out those
 * that vorlap_track_left_out_of_entries says; each library reached gets a
 * category of its own, numbered from first_category in the order they are
 * reached (see vorlap_track_reach). Answers as vorlap_imports_track_frames. */
VORLAP_IMPORTS_API int vorlap_imports_track_product(const char* library, int first_category, int frames);

/* Tracks every loaded object that no other entry names and that is not
 * left out, each under a category of its own numbered from first_category.
 * Once per process: again with the same numbers counts once. */
VORLAP_IMPORTS_API int vorlap_imports_track_all(int first_category, int frames);

/* The JVM's own library directory (<java.home>/lib): objects loaded from
 * it or below it are the JDK's, left out of product and track-all entries.
 * Null or empty for none (the default). */
VORLAP_IMPORTS_API void vorlap_imports_runtime_directory(const char* directory);

/* The frames an earlier entry gave library, or -1. */
VORLAP_IMPORTS_API int vorlap_imports_frames_of(const char* library);

/* The category an earlier entry gave library, or -1. */
VORLAP_IMPORTS_API int vorlap_imports_category_of(const char* library);

/* Number of entries so far, of every kind. */
VORLAP_IMPORTS_API int vorlap_imports_requested(void);

struct object_view;

/* One entry, as the scans and reports read it. */
struct track_request {
    char library[128]; /* empty for track-all */
    int category;      /* the library's, or the first of a product or of track-all */
    int frames;
    int matched; /* some loaded object was this entry's */
    int kind;    /* enum vorlap_track_kind */
    int next;    /* product and track-all: the next category to try */
};

/* Entry i (below vorlap_imports_requested()). */
struct track_request* vorlap_track_request(int i);

/* The entry as an option would give it ("track-product=libfoo.so:60:2"). */
void vorlap_track_entry_text(const struct track_request* entry, char* out, size_t capacity);

/* The entry that names library (of any kind), or -1. */
int vorlap_track_entry_naming(const char* library);

/* Whether some entry is a product or track-all, and which entry is
 * track-all (-1 for none). */
int vorlap_track_reaching(void);
int vorlap_track_all_entry(void);

/* A library that a product or track-all entry reached, by its file name,
 * and the category it keeps for as long as the process lives (across
 * unloads). */
struct track_reached {
    char library[128];
    char needed_by[128]; /* the library whose DT_NEEDED named it; empty for a root or a track-all one */
    int request;         /* the entry that reached it */
    int category;
    int tracked;         /* some load of it was tracked */
};

/* The library's category, reached first by entry `request` (needed by
 * needed_by, or null): the number it was given before, else the entry's
 * next number that is not VORLAP_BOOKKEEPING_CATEGORY, not an explicit
 * entry's and not another reached library's. Null when the table is full or
 * no number is left. */
struct track_reached* vorlap_track_reach(int request, const char* library, const char* needed_by);

/* The reached libraries so far, in the order they were reached. */
int vorlap_track_reached_count(void);
const struct track_reached* vorlap_track_reached(int i);

/* The runtime directory, "" for none. */
const char* vorlap_track_runtime_directory(void);

/* The track= entry that names o, or -1. */
int vorlap_track_request_for(const struct object_view* o);

/* The track-product= entry whose library o is, or -1. */
int vorlap_track_product_root(const struct object_view* o);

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
