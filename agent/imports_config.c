/* The `track=` entries and the verbose sink. */
#define _GNU_SOURCE
#include "imports_config.h"

#include <stdio.h>
#include <string.h>

#include <vorlap/dbgmalloc.h>

#include "objects/elf_view.h"
#include "replacements/owner_routing.h"

static struct track_request requests[VORLAP_IMPORTS_MAX_TRACKED];
static int request_count;
static int most_frames = 1;
static vorlap_imports_say say;

int vorlap_imports_category_of(const char* library) {
    for (int i = 0; i < request_count; ++i)
        if (strcmp(requests[i].library, library) == 0) return requests[i].category;
    return -1;
}

int vorlap_imports_frames_of(const char* library) {
    for (int i = 0; i < request_count; ++i)
        if (strcmp(requests[i].library, library) == 0) return requests[i].frames;
    return -1;
}

int vorlap_imports_track_frames(const char* library, int category, int frames) {
    const size_t length = strlen(library);
    if (length == 0 || length >= sizeof requests[0].library) return VORLAP_TRACK_MALFORMED;
    if (frames < 1 || frames > VORLAP_IMPORTS_MAX_FRAMES) return VORLAP_TRACK_FRAMES;
    if (category < 0) return VORLAP_TRACK_NEGATIVE;
    if (category == VORLAP_BOOKKEEPING_CATEGORY) return VORLAP_TRACK_BOOKKEEPING;
    const int earlier = vorlap_imports_category_of(library);
    if (earlier >= 0 && earlier != category) return VORLAP_TRACK_OTHER_CATEGORY;
    if (earlier >= 0) return vorlap_imports_frames_of(library) == frames ? VORLAP_TRACK_TAKEN : VORLAP_TRACK_OTHER_FRAMES;
    if (request_count == VORLAP_IMPORTS_MAX_TRACKED) return VORLAP_TRACK_FULL;
    memcpy(requests[request_count].library, library, length + 1);
    requests[request_count].category = category;
    requests[request_count].frames = frames;
    if (frames > most_frames) most_frames = frames;
    if (request_count == 0) vorlap_set_routed_category(category);
    ++request_count;
    return VORLAP_TRACK_TAKEN;
}

int vorlap_imports_track(const char* library, int category) { return vorlap_imports_track_frames(library, category, 1); }

int vorlap_imports_requested(void) { return request_count; }

struct track_request* vorlap_track_request(int i) { return &requests[i]; }

int vorlap_track_most_frames(void) { return most_frames; }

int vorlap_track_request_for(const struct object_view* o) {
    const char* file = vorlap_file_name(o->path);
    for (int i = 0; i < request_count; ++i)
        if ((file[0] != '\0' && strcmp(requests[i].library, file) == 0) ||
            (o->soname[0] != '\0' && strcmp(requests[i].library, o->soname) == 0))
            return i;
    return -1;
}

void vorlap_set_say(vorlap_imports_say line) { say = line; }

int vorlap_saying(void) { return say != NULL; }

void vorlap_say(const char* line) {
    if (say != NULL) say(line);
}

void vorlap_say_about(const char* opening, const char* name, const char* rest) {
    if (say == NULL) return;
    char line[512];
    snprintf(line, sizeof line, "vorlap: %s %s%s", opening, name, rest);
    say(line);
}
