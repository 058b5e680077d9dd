/* The development allocator's report: categories, then the callsites with
 * the most live bytes, each "<file>+0x<offset>" tag followed by the
 * nearest symbol that the loaded file's own dynamic symbol table names, so
 * that a stripped library reads without addr2line. */
#define _GNU_SOURCE
#include <link.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "allocator_counters.h"
#include "development_allocator.h"
#include "objects/elf_view.h"

/* Output in one buffer, written out when full: no allocation. */
struct out {
    int fd;
    int failed;
    size_t used;
    char text[8192];
};

static void flush(struct out* o) {
    size_t at = 0;
    while (at < o->used) {
        const ssize_t n = write(o->fd, o->text + at, o->used - at);
        if (n <= 0) {
            o->failed = 1;
            break;
        }
        at += (size_t)n;
    }
    o->used = 0;
}

static void put(struct out* o, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void put(struct out* o, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    if ((size_t)n >= sizeof line) n = (int)sizeof line - 1;
    if (o->used + (size_t)n > sizeof o->text) flush(o);
    memcpy(o->text + o->used, line, (size_t)n);
    o->used += (size_t)n;
}

/* ------------------------------------------------------------------------
 * The nearest symbol at or below an address of a loaded object.
 * ---------------------------------------------------------------------- */
struct symbol_search {
    const char* file;
    uintptr_t offset;
    const char* name;
    uintptr_t distance;
};

/* The number of dynamic symbols, from the GNU hash table: past the last
 * chain's end. */
static uint32_t symbolCount(const uint32_t* gnu_hash) {
    const uint32_t buckets = gnu_hash[0], offset = gnu_hash[1], bloom_size = gnu_hash[2];
    const uint32_t* bucket = gnu_hash + 4 + bloom_size * (sizeof(ElfW(Addr)) / 4);
    const uint32_t* chain = bucket + buckets;
    uint32_t last = 0;
    for (uint32_t b = 0; b < buckets; ++b)
        if (bucket[b] > last) last = bucket[b];
    if (last < offset) return offset;
    while ((chain[last - offset] & 1) == 0) ++last;
    return last + 1;
}

static int findSymbol(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct symbol_search* search = data;
    if (strcmp(vorlap_file_name(info->dlpi_name != NULL ? info->dlpi_name : ""), search->file) != 0) return 0;
    struct object_view o;
    if (!vorlap_read_object(info, &o) || o.gnu_hash == NULL) return 1;
    const uint32_t count = symbolCount(o.gnu_hash);
    for (uint32_t i = 1; i < count; ++i) {
        const ElfW(Sym)* s = &o.symtab[i];
        if (s->st_shndx == SHN_UNDEF || ELF64_ST_TYPE(s->st_info) != STT_FUNC || s->st_value > search->offset) continue;
        const uintptr_t distance = search->offset - s->st_value;
        if (s->st_size != 0 && distance >= s->st_size) continue;
        if (search->name == NULL || distance < search->distance) {
            search->name = o.strtab + s->st_name;
            search->distance = distance;
        }
    }
    return 1;
}

/* " symbol+0x12" for a "<file>+0x<offset>" tag of a loaded file, else "". */
static void symbolOf(const char* tag, char* out, size_t capacity) {
    out[0] = '\0';
    const char* plus = strstr(tag, "+0x");
    if (plus == NULL || (size_t)(plus - tag) >= 256) return;
    char file[256];
    memcpy(file, tag, (size_t)(plus - tag));
    file[plus - tag] = '\0';
    char* end = NULL;
    const unsigned long long offset = strtoull(plus + 3, &end, 16);
    if (end == plus + 3 || *end != '\0') return;
    struct symbol_search search = {file, (uintptr_t)offset, NULL, 0};
    dl_iterate_phdr(findSymbol, &search);
    if (search.name != NULL) snprintf(out, capacity, " %s+0x%lx", search.name, (unsigned long)search.distance);
}

/* ------------------------------------------------------------------------
 * The report
 * ---------------------------------------------------------------------- */
static pthread_mutex_t report_lock = PTHREAD_MUTEX_INITIALIZER;
static struct out report_out;
static struct {
    uint32_t slot;
    int64_t live_bytes;
} ranked[VORLAP_CALLSITE_SLOTS];

static int byLiveBytes(const void* a, const void* b) {
    const int64_t x = ((const __typeof__(ranked[0])*)a)->live_bytes;
    const int64_t y = ((const __typeof__(ranked[0])*)b)->live_bytes;
    return x < y ? 1 : x > y ? -1 : 0;
}

int vorlap_allocator_report(int fd, int top) {
    pthread_mutex_lock(&report_lock);
    struct out* o = &report_out;
    o->fd = fd;
    o->failed = 0;
    o->used = 0;
    struct vorlap_counts c;
    put(o, "vorlap report: by category\n");
    put(o, "%12s %12s %14s %14s %12s\n", "category", "live blocks", "live bytes", "peak bytes", "requests");
    for (uint32_t slot = 0; slot < VORLAP_CATEGORY_SLOTS; ++slot) {
        int category = 0;
        if (!vorlap_category_at(slot, &category, &c)) continue;
        char name[24];
        if (slot == 0)
            snprintf(name, sizeof name, "other");
        else
            snprintf(name, sizeof name, "%d", category);
        put(o, "%12s %12lld %14lld %14lld %12lld\n", name, (long long)c.live_blocks, (long long)c.live_bytes,
            (long long)c.peak_bytes, (long long)c.requests);
    }
    size_t count = 0;
    for (uint32_t slot = 0; slot < VORLAP_CALLSITE_SLOTS; ++slot) {
        const char* tag = NULL;
        if (!vorlap_callsite_at(slot, &tag, &c)) continue;
        ranked[count].slot = slot;
        ranked[count].live_bytes = c.live_bytes;
        ++count;
    }
    qsort(ranked, count, sizeof ranked[0], byLiveBytes);
    const size_t shown = top > 0 && (size_t)top < count ? (size_t)top : count;
    put(o, "vorlap report: %zu of %zu callsites, by live bytes\n", shown, count);
    put(o, "%12s %14s %14s %12s  %s\n", "live blocks", "live bytes", "peak bytes", "requests", "callsite");
    for (size_t i = 0; i < shown; ++i) {
        const char* tag = NULL;
        vorlap_callsite_at(ranked[i].slot, &tag, &c);
        char symbol[300];
        symbolOf(tag, symbol, sizeof symbol);
        put(o, "%12lld %14lld %14lld %12lld  %.200s%s\n", (long long)c.live_blocks, (long long)c.live_bytes,
            (long long)c.peak_bytes, (long long)c.requests, tag, symbol);
    }
    flush(o);
    const int failed = o->failed;
    pthread_mutex_unlock(&report_lock);
    return failed ? -1 : 0;
}
