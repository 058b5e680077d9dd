/* The VM-death lines: entries that matched nothing, with the loaded names
 * that come close (the same name before ".so", or one name the start of
 * the other), and what the call chains and unwind tables came to. */
#define _GNU_SOURCE
#include "imports_report.h"

#include <link.h>
#include <stdio.h>
#include <string.h>

#include "objects/elf_view.h"
#include "objects/object_scan.h"
#include "replacements/callsite_tags.h"
#include "unwind/unwind_table.h"

static size_t stemLength(const char* name) {
    const char* so = strstr(name, ".so");
    return so != NULL ? (size_t)(so - name) : strlen(name);
}

static int comesClose(const char* wanted, const char* name) {
    const size_t stem = stemLength(wanted);
    if (stem > 0 && stem == stemLength(name) && strncmp(wanted, name, stem) == 0) return 1;
    return strncmp(wanted, name, strlen(wanted)) == 0 || strncmp(name, wanted, strlen(name)) == 0;
}

struct close_names {
    const char* wanted;
    char list[256];
    size_t used;
};

static int collectClose(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct close_names* close = data;
    struct object_view o;
    if (!vorlap_read_object(info, &o)) return 0;
    const char* names[2] = {vorlap_file_name(o.path), o.soname};
    for (int n = 0; n < 2; ++n) {
        const char* name = names[n];
        if (name[0] == '\0' || !comesClose(close->wanted, name) || strstr(close->list, name) != NULL) continue;
        const int written = snprintf(close->list + close->used, sizeof close->list - close->used, "%s%s",
                                     close->used == 0 ? "" : ", ", name);
        if (written > 0 && (size_t)written < sizeof close->list - close->used) close->used += (size_t)written;
    }
    return 0;
}

void vorlap_imports_report_unmatched(void) {
    if (!vorlap_saying()) return;
    vorlap_scans_lock();
    for (int i = 0; i < vorlap_imports_requested(); ++i) {
        const struct track_request* entry = vorlap_track_request(i);
        if (entry->matched) continue;
        struct close_names close = {entry->library, "", 0};
        dl_iterate_phdr(collectClose, &close);
        char line[640];
        if (close.used > 0)
            snprintf(line, sizeof line, "vorlap: track=%.127s:%d matched no loaded library; loaded, with a name that comes close: %.255s",
                     entry->library, entry->category, close.list);
        else
            snprintf(line, sizeof line, "vorlap: track=%.127s:%d matched no loaded library", entry->library,
                     entry->category);
        vorlap_say(line);
    }
    vorlap_scans_unlock();
}

void vorlap_imports_report_chains(void) {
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
        if (tables.refused[reason] == 0 || used < 0 || (size_t)used >= sizeof line) continue;
        used += snprintf(line + used, sizeof line - (size_t)used, "%s%s %lu", separator,
                         vorlap_unwind_refusal_text(reason), tables.refused[reason]);
        separator = ", ";
    }
    vorlap_say(line);
}
