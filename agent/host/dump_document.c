/*
 * Writes one JSON document to a descriptor, piece by piece through a shared writer.
 * vorlap_write_dump sets the order: identity, memory figures, loaded objects, then the counters,
 * which a callback writes to the same descriptor itself. Before that callback runs, the category
 * rows are gathered into a static table, and libraryOf answers its lookups from there. The writer
 * and the table are unlocked static state, so dumps must not overlap.
 */
#define _GNU_SOURCE
#include "host/dump_document.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "imports_report.h"
#include "json_out.h"

static struct json_out out;

/* ------------------------------------------------------------------------
 * The process's memory: resident pages, and glibc's own heap.
 * ---------------------------------------------------------------------- */
static long long residentBytes(void) {
    /* The second field of statm is the resident size in pages: 1000 pages of 4096 bytes give
       4096000. On failure the -1 goes into the document as rss_bytes. */
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    long long size = 0, resident = 0;
    if (sscanf(text, "%lld %lld", &size, &resident) != 2) return -1;
    return resident * sysconf(_SC_PAGESIZE);
}

static void writeMemory(void) {
    const struct mallinfo2 heap = mallinfo2();
    /* Blocks glibc maps on their own are counted in hblkhd and not in uordblks, so in-use is the
       sum of both. */
    json_format(&out, "\"memory\":{\"rss_bytes\":%lld,\"glibc_in_use_bytes\":%zu,\"glibc_free_bytes\":%zu}",
                residentBytes(), heap.uordblks + heap.hblkhd, heap.fordblks);
}

/* ------------------------------------------------------------------------
 * Loaded objects: the file name tags use, the path, build-id and bias.
 * ---------------------------------------------------------------------- */
static void buildIdOf(const struct dl_phdr_info* info, char* hex, size_t capacity) {
    /* Stays empty when the object has no GNU build-id note. */
    hex[0] = '\0';
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* p = &info->dlpi_phdr[i];
        if (p->p_type != PT_NOTE) continue;
        const char* at = (const char*)(info->dlpi_addr + p->p_vaddr);
        const char* end = at + p->p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            const ElfW(Nhdr)* note = (const ElfW(Nhdr)*)at;
            const char* name = at + sizeof *note;
            /* Name and descriptor are each padded to 4 bytes: a 5-byte name takes 8. */
            const unsigned char* desc = (const unsigned char*)name + ((note->n_namesz + 3) & ~3u);
            if ((const char*)desc + note->n_descsz > end) break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && memcmp(name, "GNU", 4) == 0) {
                size_t used = 0;
                /* Two digits and a terminator must fit each time, so a 129-byte buffer holds 64
                   bytes of id; longer ones are cut. */
                for (size_t b = 0; b < note->n_descsz && used + 3 <= capacity; ++b)
                    used += (size_t)snprintf(hex + used, capacity - used, "%02x", desc[b]);
                return;
            }
            at = (const char*)desc + ((note->n_descsz + 3) & ~3u);
        }
    }
}

struct object_walk {
    int first;
};

static int writeObject(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct object_walk* walk = data;
    char path[4096] = "";
    if (info->dlpi_name != NULL && info->dlpi_name[0] != '\0') {
        snprintf(path, sizeof path, "%s", info->dlpi_name);
    } else {
        /* The program is listed without a name. */
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        /* readlink doesn't terminate what it stores; a failure leaves the path empty, and the
           object is then skipped. */
        path[n > 0 ? n : 0] = '\0';
    }
    if (path[0] == '\0') return 0;
    const char* slash = strrchr(path, '/');
    char build_id[2 * 64 + 1];
    buildIdOf(info, build_id, sizeof build_id);
    json_raw(&out, walk->first ? "{\"file\":" : ",{\"file\":");
    /* Cleared only once an object is being written, so a skipped one leaves no stray comma. */
    walk->first = 0;
    json_string(&out, slash != NULL ? slash + 1 : path);
    json_raw(&out, ",\"path\":");
    json_string(&out, path);
    json_raw(&out, ",\"build_id\":");
    json_string(&out, build_id);
    json_format(&out, ",\"bias\":\"0x%lx\"}", (unsigned long)info->dlpi_addr);
    return 0;
}

/* ------------------------------------------------------------------------
 * Categories' libraries, from the import tracking's entries.
 * ---------------------------------------------------------------------- */
#define MAX_ROWS 512
/* Holds the visitor's pointers, not copies, so the strings must stay valid until the dump is done. */
static struct {
    int category;
    const char* library;
    const char* needed_by;
} libraries[MAX_ROWS];
static int library_count;

static void keepLibrary(int category, const char* library, const char* needed_by, void* context) {
    (void)context;
    /* Rows past 512 are dropped, and for a category found only among those libraryOf returns null. */
    if (library_count == MAX_ROWS) return;
    libraries[library_count].category = category;
    libraries[library_count].library = library;
    libraries[library_count].needed_by = needed_by;
    ++library_count;
}

static const char* libraryOf(int category, const char** needed_by, void* context) {
    (void)context;
    /* The first row kept for a category wins. */
    for (int i = 0; i < library_count; ++i)
        if (libraries[i].category == category) {
            *needed_by = libraries[i].needed_by;
            return libraries[i].library;
        }
    *needed_by = "";
    return NULL;
}

int vorlap_write_dump(int fd, const struct dump_identity* who, allocator_dump_function counters) {
    json_begin(&out, fd);
    json_format(&out, "{\"format\":\"vorlap-dump\",\"version\":1,\"pid\":%ld,\"sequence\":%ld,\"time\":", who->pid,
                who->sequence);
    json_string(&out, who->time);
    json_format(&out, ",\"uptime_seconds\":%.3f,\"jvm\":", who->uptime_seconds);
    json_string(&out, who->jvm);
    json_raw(&out, ",\"options\":");
    json_string(&out, who->options);
    json_raw(&out, ",\n");
    writeMemory();
    json_raw(&out, ",\n\"objects\":[");
    struct object_walk walk = {1};
    dl_iterate_phdr(writeObject, &walk);
    json_raw(&out, "],\n");
    /* Restart the table, or rows of an earlier dump would remain and fill it. */
    library_count = 0;
    vorlap_imports_visit_categories(keepLibrary, NULL);
    /* Push out the buffered text first, or what the counters write straight to fd could land ahead
       of it. */
    if (json_flush(&out) != 0) return -1;
    if (counters != NULL) {
        if (counters(fd, libraryOf, NULL) != 0) return -1;
    } else {
        json_raw(&out, "\"categories\":[],\"callsites\":[]");
    }
    json_raw(&out, "}\n");
    return json_flush(&out);
}
