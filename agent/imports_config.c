/* The entries, the categories of the libraries they reached, and the
 * verbose sink. */
#define _GNU_SOURCE
#include "imports_config.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vorlap/dbgmalloc.h>

#include "objects/elf_view.h"
#include "replacements/owner_routing.h"

/* Keeps a fixed table of tracking entries and a second table of the libraries that product and
   track-all entries reached, each with its own category. The track functions check the numbers,
   look for an earlier entry and only then append one; vorlap_track_reach later draws fresh
   categories from an entry's next. Neither table ever loses or moves an element, so indexes and
   pointers handed out stay valid. Nothing here takes a lock, so callers have to serialise changes. */
static struct track_request requests[VORLAP_IMPORTS_MAX_TRACKED];
static int request_count;
/* The largest frame count among the entries; it starts at 1 and can only grow. */
static int most_frames = 1;
static vorlap_imports_say say;

/* Libraries that product and track-all entries reached: more than may be
 * tracked at once, since unloads free tracked places but never numbers. */
#define REACHED_MAX 256
static struct track_reached reached[REACHED_MAX];
static int reached_count;

/* Empty means that no directory is set. */
static char runtime_directory[1024];

/* The track-all entry is skipped because it is stored with an empty library name, which an empty
   argument would otherwise match. */
int vorlap_track_entry_naming(const char* library) {
    for (int i = 0; i < request_count; ++i)
        if (requests[i].kind != VORLAP_TRACK_ALL && strcmp(requests[i].library, library) == 0) return i;
    return -1;
}

/* For a product entry this is the first category it was given, not the numbers its reached
   libraries got. Accepted categories are never negative, so -1 can only mean no entry. */
int vorlap_imports_category_of(const char* library) {
    const int i = vorlap_track_entry_naming(library);
    return i >= 0 ? requests[i].category : -1;
}

int vorlap_imports_frames_of(const char* library) {
    const int i = vorlap_track_entry_naming(library);
    return i >= 0 ? requests[i].frames : -1;
}

/* Frames are checked before the category, so 0 frames with category -1 reports the frames. */
static int checkNumbers(int category, int frames) {
    if (frames < 1 || frames > VORLAP_IMPORTS_MAX_FRAMES) return VORLAP_TRACK_FRAMES;
    if (category < 0) return VORLAP_TRACK_NEGATIVE;
    if (category == VORLAP_BOOKKEEPING_CATEGORY) return VORLAP_TRACK_BOOKKEEPING;
    return VORLAP_TRACK_TAKEN;
}

/* The caller must have checked that length fits the library field, since the copy includes the
   terminator. The first entry of whatever kind also sets the routed category. */
static int addEntry(const char* library, size_t length, int category, int frames, int kind) {
    if (request_count == VORLAP_IMPORTS_MAX_TRACKED) return VORLAP_TRACK_FULL;
    struct track_request* entry = &requests[request_count];
    memcpy(entry->library, library, length + 1);
    entry->category = category;
    entry->frames = frames;
    entry->matched = 0;
    entry->kind = kind;
    /* The first number vorlap_track_reach tries for this entry. */
    entry->next = category;
    if (frames > most_frames) most_frames = frames;
    if (request_count == 0) vorlap_set_routed_category(category);
    ++request_count;
    return VORLAP_TRACK_TAKEN;
}

/* A library is named by one entry; the same entry again counts once. */
static int trackLibrary(const char* library, int category, int frames, int kind) {
    const size_t length = strlen(library);
    if (length == 0 || length >= sizeof requests[0].library) return VORLAP_TRACK_MALFORMED;
    const int numbers = checkNumbers(category, frames);
    if (numbers != VORLAP_TRACK_TAKEN) return numbers;
    /* Looking for an earlier entry before adding lets a repeat succeed even when the table is
       full. Differences are reported in the order kind, category, frames: after category 5 with 1
       frame, category 6 with 2 frames reports the category. */
    const int earlier = vorlap_track_entry_naming(library);
    if (earlier >= 0 && requests[earlier].kind != kind) return VORLAP_TRACK_OTHER_ENTRY;
    if (earlier >= 0 && requests[earlier].category != category) return VORLAP_TRACK_OTHER_CATEGORY;
    if (earlier >= 0) return requests[earlier].frames == frames ? VORLAP_TRACK_TAKEN : VORLAP_TRACK_OTHER_FRAMES;
    return addEntry(library, length, category, frames, kind);
}

int vorlap_imports_track_frames(const char* library, int category, int frames) {
    return trackLibrary(library, category, frames, VORLAP_TRACK_NAMED);
}

int vorlap_imports_track_product(const char* library, int first_category, int frames) {
    return trackLibrary(library, first_category, frames, VORLAP_TRACK_PRODUCT);
}

int vorlap_imports_track_all(int first_category, int frames) {
    const int numbers = checkNumbers(first_category, frames);
    if (numbers != VORLAP_TRACK_TAKEN) return numbers;
    const int earlier = vorlap_track_all_entry();
    if (earlier >= 0)
        return requests[earlier].category == first_category && requests[earlier].frames == frames
                   ? VORLAP_TRACK_TAKEN
                   : VORLAP_TRACK_OTHER_ENTRY;
    /* Added directly, because trackLibrary refuses an empty name as malformed. */
    return addEntry("", 0, first_category, frames, VORLAP_TRACK_ALL);
}

void vorlap_imports_runtime_directory(const char* given) {
    /* Cleared first, so a null, empty or overlong argument also drops an earlier directory. */
    runtime_directory[0] = '\0';
    if (given == NULL || given[0] == '\0') return;
    /* Compared with each object's resolved path. */
    char resolved[PATH_MAX];
    /* A path that cannot be resolved, such as one that does not exist, is kept as given. */
    const char* directory = realpath(given, resolved) != NULL ? resolved : given;
    /* Trailing slashes go, so "/opt/x//" becomes "/opt/x", while "/" alone stays. */
    size_t length = strlen(directory);
    while (length > 1 && directory[length - 1] == '/') --length;
    /* Too long to hold is too long to compare: nothing is left out by it. */
    if (length >= sizeof runtime_directory) return;
    memcpy(runtime_directory, directory, length);
    runtime_directory[length] = '\0';
}

const char* vorlap_track_runtime_directory(void) { return runtime_directory; }

int vorlap_track_reaching(void) {
    for (int i = 0; i < request_count; ++i)
        if (requests[i].kind != VORLAP_TRACK_NAMED) return 1;
    return 0;
}

int vorlap_track_all_entry(void) {
    for (int i = 0; i < request_count; ++i)
        if (requests[i].kind == VORLAP_TRACK_ALL) return i;
    return -1;
}

void vorlap_track_entry_text(const struct track_request* entry, char* out, size_t capacity) {
    /* The frame count is written only when it is not 1: category 7 gives "track=libx.so:7", and
       with 3 frames "track=libx.so:7:3". */
    char frames[16] = "";
    if (entry->frames != 1) snprintf(frames, sizeof frames, ":%d", entry->frames);
    if (entry->kind == VORLAP_TRACK_ALL)
        snprintf(out, capacity, "track-all=%d%s", entry->category, frames);
    else
        snprintf(out, capacity, "%s=%s:%d%s", entry->kind == VORLAP_TRACK_PRODUCT ? "track-product" : "track",
                 entry->library, entry->category, frames);
}

/* Whether a new number would collide: the bookkeeping category, an
 * explicit entry's, or one a reached library has. */
static int categoryTaken(int category) {
    if (category == VORLAP_BOOKKEEPING_CATEGORY) return 1;
    /* Only named entries reserve their category here. If product and track-all entries did too,
       their first library could never get the first number. */
    for (int i = 0; i < request_count; ++i)
        if (requests[i].kind == VORLAP_TRACK_NAMED && requests[i].category == category) return 1;
    for (int i = 0; i < reached_count; ++i)
        if (reached[i].category == category) return 1;
    return 0;
}

struct track_reached* vorlap_track_reach(int request, const char* library, const char* needed_by) {
    /* A library keeps the record of whoever reached it first, with its number, request and
       needed_by, even when another entry reaches it later. */
    for (int i = 0; i < reached_count; ++i)
        if (strcmp(reached[i].library, library) == 0) return &reached[i];
    const size_t length = strlen(library);
    if (reached_count == REACHED_MAX || length == 0 || length >= sizeof reached[0].library) return NULL;
    struct track_request* entry = &requests[request];
    int category = entry->next;
    /* With a first category of 10 and a named entry on 11, the first library gets 10 and the
       second skips to 12, leaving next at 13. Entries with overlapping ranges stay apart because
       numbers already given out count as taken. */
    while (categoryTaken(category)) {
        if (category == INT_MAX) return NULL;
        ++category;
    }
    /* Stepping past INT_MAX would overflow, so next stays there; the following call finds it taken
       and returns null. */
    entry->next = category == INT_MAX ? category : category + 1;
    struct track_reached* r = &reached[reached_count++];
    memcpy(r->library, library, length + 1);
    snprintf(r->needed_by, sizeof r->needed_by, "%s", needed_by != NULL ? needed_by : "");
    r->request = request;
    r->category = category;
    r->tracked = 0;
    return r;
}

int vorlap_track_reached_count(void) { return reached_count; }

/* The index must be below vorlap_track_reached_count; it is not checked. */
const struct track_reached* vorlap_track_reached(int i) { return &reached[i]; }

int vorlap_imports_track(const char* library, int category) { return vorlap_imports_track_frames(library, category, 1); }

int vorlap_imports_requested(void) { return request_count; }

struct track_request* vorlap_track_request(int i) { return &requests[i]; }

int vorlap_track_most_frames(void) { return most_frames; }

/* The entry of this kind whose library is o, by file name or DT_SONAME. */
static int entryFor(const struct object_view* o, int kind) {
    const char* file = vorlap_file_name(o->path);
    /* The lowest index wins when the file name matches one entry and the DT_SONAME another. Empty
       names are never compared. */
    for (int i = 0; i < request_count; ++i)
        if (requests[i].kind == kind && ((file[0] != '\0' && strcmp(requests[i].library, file) == 0) ||
                                         (o->soname[0] != '\0' && strcmp(requests[i].library, o->soname) == 0)))
            return i;
    return -1;
}

int vorlap_track_request_for(const struct object_view* o) { return entryFor(o, VORLAP_TRACK_NAMED); }

int vorlap_track_product_root(const struct object_view* o) { return entryFor(o, VORLAP_TRACK_PRODUCT); }

void vorlap_set_say(vorlap_imports_say line) { say = line; }

int vorlap_saying(void) { return say != NULL; }

void vorlap_say(const char* line) {
    if (say != NULL) say(line);
}

void vorlap_say_about(const char* opening, const char* name, const char* rest) {
    if (say == NULL) return;
    char line[512];
    /* A longer line is cut at 511 bytes. */
    snprintf(line, sizeof line, "vorlap: %s %s%s", opening, name, rest);
    say(line);
}
