/* The development allocator's counters as a dump's "categories" and
 * "callsites" members (JSON), for a reader on another machine: each
 * callsite with its tag and the tag's frames, a frame that left its file
 * out given with the file of the frame before. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "allocator_counters.h"
#include "development_allocator.h"
#include "json_out.h"

static struct json_out out;

/* Finishes an object that the caller has opened: the text starts with a comma and ends with the
   closing brace, so a member must come before it and nothing after. */
static void counters(const struct vorlap_counts* c) {
    json_format(&out,
                ",\"live_blocks\":%lld,\"live_bytes\":%lld,\"peak_bytes\":%lld,\"requests\":%lld,"
                "\"requested_bytes\":%lld,\"freed_bytes\":%lld}",
                (long long)c->live_blocks, (long long)c->live_bytes, (long long)c->peak_bytes, (long long)c->requests,
                (long long)c->requested_bytes, (long long)c->freed_bytes);
}

/* "a+0x1<+0x2<b+0x3" as ["a+0x1","a+0x2","b+0x3"]: frames joined by '<'. */
static void frames(const char* tag) {
    json_raw(&out, ",\"frames\":[");
    /* Stays empty until a frame names a file; a short frame before that is written as it stands. */
    char file[256] = "";
    const char* at = tag;
    /* Runs at least once, so an empty tag gives one empty string. */
    for (int first = 1;; first = 0) {
        const char* end = strchr(at, '<');
        const size_t length = end != NULL ? (size_t)(end - at) : strlen(at);
        char frame[512];
        const size_t kept = length < sizeof frame - 1 ? length : sizeof frame - 1;
        memcpy(frame, at, kept);
        frame[kept] = '\0';
        const char* plus = strstr(frame, "+0x");
        char full[1024];
        if (plus == frame && file[0] != '\0') {
            snprintf(full, sizeof full, "%s%s", file, frame);
        } else {
            snprintf(full, sizeof full, "%s", frame);
            const char* bang = strchr(frame, '!');
            /* The file ends at "+0x", or at '!' in a frame with no offset. A "java:" frame leaves
               the remembered file alone: in "a+0x1<java:T!f<+0x2" the last frame still becomes
               "a+0x2". */
            const char* cut = plus != NULL ? plus : bang;
            if (cut != NULL && strncmp(frame, "java:", 5) != 0) {
                const size_t name = (size_t)(cut - frame) < sizeof file - 1 ? (size_t)(cut - frame) : sizeof file - 1;
                memcpy(file, frame, name);
                file[name] = '\0';
            }
        }
        if (!first) json_raw(&out, ",");
        json_string(&out, full);
        if (end == NULL) break;
        at = end + 1;
    }
    json_raw(&out, "]");
}

int vorlap_allocator_dump(int fd, vorlap_dump_library_of library_of, void* context) {
    json_begin(&out, fd);
    json_raw(&out, "\"categories\":[");
    struct vorlap_counts c;
    int first = 1;
    for (uint32_t slot = 1; slot < VORLAP_CATEGORY_SLOTS; ++slot) {
        int category = 0;
        if (!vorlap_category_at(slot, &category, &c)) continue;
        /* Reset for each category, so that a library_of which leaves it unset gives "" and not the
           previous category's answer. */
        const char* needed_by = "";
        const char* library = library_of != NULL ? library_of(category, &needed_by, context) : NULL;
        /* The comma depends on what has been written, not on the slot number, as empty slots are
           passed over. */
        json_format(&out, "%s\n{\"category\":%d,\"library\":", first ? "" : ",", category);
        first = 0;
        json_string(&out, library != NULL ? library : "");
        json_raw(&out, ",\"needed_by\":");
        json_string(&out, needed_by != NULL ? needed_by : "");
        counters(&c);
    }
    json_raw(&out, "],\n\"callsites\":[");
    first = 1;
    /* Slot 0 is read too, so blocks whose tag found no room in the table still appear. */
    for (uint32_t slot = 0; slot < VORLAP_CALLSITE_SLOTS; ++slot) {
        const char* tag = NULL;
        if (!vorlap_callsite_at(slot, &tag, &c)) continue;
        json_raw(&out, first ? "\n{\"tag\":" : ",\n{\"tag\":");
        first = 0;
        json_string(&out, tag);
        frames(tag);
        counters(&c);
    }
    json_raw(&out, "]");
    /* The calls above are not checked one by one; the dump's outcome is what this last flush
       returns. */
    return json_flush(&out);
}
