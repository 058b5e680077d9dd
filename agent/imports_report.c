/* The VM-death lines: entries that matched nothing, with the loaded names
 * that come close (the same name before ".so", or one name the start of
 * the other), and what the call chains and unwind tables came to; and the
 * table of tracked libraries by category that heads the allocator's
 * report. */
#define _GNU_SOURCE
#include "imports_report.h"

#include <errno.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "objects/elf_view.h"
#include "objects/object_scan.h"
#include "replacements/callsite_tags.h"
#include "unwind/unwind_table.h"

/* The first ".so" ends the stem, so libfoo.so.1 and libfoo.so.2 both give 6 and differ only after
   it; a name without ".so" counts whole. */
static size_t stemLength(const char* name) {
    const char* so = strstr(name, ".so");
    return so != NULL ? (size_t)(so - name) : strlen(name);
}

static int comesClose(const char* wanted, const char* name) {
    const size_t stem = stemLength(wanted);
    /* Equal stem lengths make the one strncmp enough to compare the stems; a name that starts with
       ".so" has an empty stem, which must not count as equal here. */
    if (stem > 0 && stem == stemLength(name) && strncmp(wanted, name, stem) == 0) return 1;
    /* Either name may be the shorter, so libfoo comes close to libfoobar.so and the other way
       round. An empty string would match everything, so callers must keep empty names out. */
    return strncmp(wanted, name, strlen(wanted)) == 0 || strncmp(name, wanted, strlen(name)) == 0;
}

struct close_names {
    const char* wanted;
    char list[256];
    size_t used;
};

/* A dl_iterate_phdr callback: it returns 0 even for an object it can't read, because any other
   value would end the walk before the remaining objects. */
static int collectClose(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct close_names* close = data;
    struct object_view o;
    if (!vorlap_read_object(info, &o)) return 0;
    const char* names[2] = {vorlap_file_name(o.path), o.soname};
    for (int n = 0; n < 2; ++n) {
        const char* name = names[n];
        /* The file name and the DT_SONAME are often the same, so a name already found in the list
           text is not added again. */
        if (name[0] == '\0' || !comesClose(close->wanted, name) || strstr(close->list, name) != NULL) continue;
        const int written = snprintf(close->list + close->used, sizeof close->list - close->used, "%s%s",
                                     close->used == 0 ? "" : ", ", name);
        /* used moves only past a name that fitted whole. The next name is written over one that
           was cut short, and the space left never drops to 0. */
        if (written > 0 && (size_t)written < sizeof close->list - close->used) close->used += (size_t)written;
    }
    return 0;
}

/* The scan lock is held over the whole loop, so the entries are read under it and vorlap_say also
   runs with it held. */
void vorlap_imports_report_unmatched(void) {
    if (!vorlap_saying()) return;
    vorlap_scans_lock();
    for (int i = 0; i < vorlap_imports_requested(); ++i) {
        const struct track_request* entry = vorlap_track_request(i);
        if (entry->matched) continue;
        char line[640];
        /* A track-all entry has an empty library name, which would come close to every loaded
           object, so it gets its line before the search for close names. */
        if (entry->kind == VORLAP_TRACK_ALL) {
            snprintf(line, sizeof line, "vorlap: track-all=%d matched no loaded library", entry->category);
            vorlap_say(line);
            continue;
        }
        const char* key = entry->kind == VORLAP_TRACK_PRODUCT ? "track-product" : "track";
        /* A fresh list for each entry; the "" initializer zeroes all of it, so the first strstr
           reads an empty string. */
        struct close_names close = {entry->library, "", 0};
        dl_iterate_phdr(collectClose, &close);
        if (close.used > 0)
            snprintf(line, sizeof line, "vorlap: %s=%.127s:%d matched no loaded library; loaded, with a name that comes close: %.255s",
                     key, entry->library, entry->category, close.list);
        else
            snprintf(line, sizeof line, "vorlap: %s=%.127s:%d matched no loaded library", key, entry->library,
                     entry->category);
        vorlap_say(line);
    }
    vorlap_scans_unlock();
}

/* One library of the table, by category. */
struct category_row {
    int category;
    const char* library;
    const char* needed_by; /* "" for none */
    int all;               /* reached by track-all */
};

/* 0, or -1 with errno set from the write that failed. */
static int writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        /* write may take only part of the text, so the loop goes on from the first byte not yet
           written; a call interrupted by a signal is simply tried again. */
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            /* A write of 0 bytes sets no errno, yet callers are promised one with every -1. */
            if (written == 0) errno = EIO;
            return -1;
        }
        text += written;
        length -= (size_t)written;
    }
    return 0;
}

/* Every tracked category's row, by category; under the scan lock. */
static int collectRows(struct category_row* rows, int capacity) {
    /* Rows point at the strings of the entries and reached libraries instead of copying them.
       Matched track= entries come first, then tracked reached libraries; whatever exceeds capacity
       is left out. */
    int count = 0;
    for (int i = 0; i < vorlap_imports_requested() && count < capacity; ++i) {
        const struct track_request* entry = vorlap_track_request(i);
        if (entry->kind == VORLAP_TRACK_NAMED && entry->matched)
            rows[count++] = (struct category_row){entry->category, entry->library, "", 0};
    }
    for (int i = 0; i < vorlap_track_reached_count() && count < capacity; ++i) {
        const struct track_reached* r = vorlap_track_reached(i);
        if (!r->tracked) continue;
        rows[count++] = (struct category_row){r->category, r->library, r->needed_by,
                                              vorlap_track_request(r->request)->kind == VORLAP_TRACK_ALL};
    }
    /* By category; a few hundred rows at most. */
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && rows[j].category < rows[j - 1].category; --j) {
            /* Neighbours swap only when strictly out of order, so rows of equal category keep the
               order they were collected in: 5, 3, 3 becomes 3, 3, 5 with the two 3s as they were. */
            const struct category_row swap = rows[j];
            rows[j] = rows[j - 1];
            rows[j - 1] = swap;
        }
    return count;
}

/* Shared by the table and the visitor below, which both fill and read it under the scan lock; it
   must not be touched without that lock. */
static struct category_row rows[VORLAP_IMPORTS_MAX_TRACKED + 256];

/* With track= entries alone there is nothing to explain, so it writes nothing and returns 0. */
int vorlap_imports_report_categories(int fd) {
    if (!vorlap_track_reaching()) return 0;
    vorlap_scans_lock();
    const int count = collectRows(rows, (int)(sizeof rows / sizeof rows[0]));
    /* Both names come from 128-byte arrays, so the longest row (12 digits, two names of 127 and
       the fixed text) stays below 300 bytes. */
    char line[400];
    int length = snprintf(line, sizeof line, "vorlap report: the libraries of the tracked categories\n"
                                             "    category  library\n");
    int failed = writeAll(fd, line, (size_t)length) != 0;
    for (int i = 0; i < count && !failed; ++i) {
        if (rows[i].needed_by[0] != '\0')
            length = snprintf(line, sizeof line, "%12d  %s (needed by %s)\n", rows[i].category, rows[i].library,
                              rows[i].needed_by);
        else
            length = snprintf(line, sizeof line, "%12d  %s%s\n", rows[i].category, rows[i].library,
                              rows[i].all ? " (track-all)" : "");
        /* snprintf returns the length it wanted, not what it stored, so the write is limited to
           the characters the buffer really holds. */
        if (length > 0)
            failed = writeAll(fd, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1) != 0;
    }
    /* The unlock must not overwrite the failed write's errno. */
    const int error = errno;
    vorlap_scans_unlock();
    errno = error;
    return failed ? -1 : 0;
}

/* Unlike the table, this also visits when only track= entries exist. visit runs with the scan lock
   held and while rows is being read, so it must not call this function or
   vorlap_imports_report_categories, which take the lock and refill rows. */
void vorlap_imports_visit_categories(vorlap_category_visitor visit, void* context) {
    vorlap_scans_lock();
    const int count = collectRows(rows, (int)(sizeof rows / sizeof rows[0]));
    for (int i = 0; i < count; ++i) visit(rows[i].category, rows[i].library, rows[i].needed_by, context);
    vorlap_scans_unlock();
}

void vorlap_imports_report_chains(void) {
    /* With one frame a tag is the calling line alone, so there are no chains to tell of. */
    if (!vorlap_saying() || vorlap_track_most_frames() == 1) return;
    unsigned long chains = 0, fell_back = 0;
    vorlap_chain_counts(&chains, &fell_back);
    vorlap_scans_lock();
    struct unwind_statistics tables;
    vorlap_unwind_statistics(&tables);
    vorlap_scans_unlock();
    char line[640];
    int used = snprintf(line, sizeof line,
                        "vorlap: %lu call chains tagged; %lu requests fell back to their first frame's tag; unwind "
                        "tables of %u objects, %lu KiB, built in %.1f ms",
                        chains, fell_back, tables.tables, tables.bytes / 1024, (double)tables.build_nanoseconds / 1e6);
    /* Objects whose frames stop a chain for want of a table, by reason. */
    const char* separator = "; refused: ";
    for (int reason = 0; reason < UNWIND_REFUSAL_COUNT; ++reason) {
        /* Once the line is full, used may exceed its size and the remaining room would wrap to a
           huge size_t; the later reasons are then skipped. */
        if (tables.refused[reason] == 0 || used < 0 || (size_t)used >= sizeof line) continue;
        used += snprintf(line + used, sizeof line - (size_t)used, "%s%s %lu", separator,
                         vorlap_unwind_refusal_text(reason), tables.refused[reason]);
        /* Only the first reason printed opens the clause, giving "; refused: A 2, B 1", and no
           clause at all when every count is 0. */
        separator = ", ";
    }
    vorlap_say(line);
}
