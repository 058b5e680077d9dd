/* The development allocator's report: categories, then the callsites with
 * the most live bytes and those with the most bytes requested, each
 * "<file>+0x<offset>" tag followed by the nearest symbol that the loaded
 * file's own dynamic symbol table names, so that a stripped library reads
 * without addr2line. */
#define _GNU_SOURCE
#include <errno.h>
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

/* Output in one buffer, written out when full: no allocation. After a
 * failed write nothing more is written, and `error` keeps its errno. */
struct out {
    int fd;
    int error;
    size_t used;
    char text[8192];
};

/* Loops because write may take only part of the text. A write of 0 bytes is turned into EIO, or
   the loop would not end. */
static void flush(struct out* o) {
    size_t at = 0;
    while (o->error == 0 && at < o->used) {
        const ssize_t n = write(o->fd, o->text + at, o->used - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) o->error = n < 0 ? errno : EIO;
        else at += (size_t)n;
    }
    /* Emptied after a failure as well, so the buffer has room again whatever happened. */
    o->used = 0;
}

static void put(struct out* o, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void put(struct out* o, const char* format, ...) {
    if (o->error != 0) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    /* vsnprintf returns the length the whole text would have had; the copy below must stop at the
       1023 characters that `line` holds. */
    if ((size_t)n >= sizeof line) n = (int)sizeof line - 1;
    /* With 8000 bytes used and a line of 300, the 8000 go out first and the line lands at the
       start. A line is shorter than the buffer, so one flush makes room. */
    if (o->used + (size_t)n > sizeof o->text) flush(o);
    memcpy(o->text + o->used, line, (size_t)n);
    o->used += (size_t)n;
}

/* ------------------------------------------------------------------------
 * The nearest symbol at or below an address of a loaded object.
 * ---------------------------------------------------------------------- */
struct symbol_search {
    /* `file` and `offset` are what is looked for; `name` and `distance` are the best match so far,
       with `name` null until there is one. */
    const char* file;
    uintptr_t offset;
    const char* name;
    uintptr_t distance;
};

/* The number of dynamic symbols, from the GNU hash table: past the last
 * chain's end. */
static uint32_t symbolCount(const uint32_t* gnu_hash) {
    const uint32_t buckets = gnu_hash[0], offset = gnu_hash[1], bloom_size = gnu_hash[2];
    /* The table opens with four words, then the bloom filter in address-sized words (two 32-bit
       words each on a 64-bit machine), the buckets and the chains. */
    const uint32_t* bucket = gnu_hash + 4 + bloom_size * (sizeof(ElfW(Addr)) / 4);
    const uint32_t* chain = bucket + buckets;
    /* A bucket holds the index of its first symbol, and symbols are sorted by bucket, so the
       highest such index starts the last chain. */
    uint32_t last = 0;
    for (uint32_t b = 0; b < buckets; ++b)
        if (bucket[b] > last) last = bucket[b];
    /* With every bucket empty, only the symbols below `offset`, which are not hashed, remain. */
    if (last < offset) return offset;
    while ((chain[last - offset] & 1) == 0) ++last;
    /* A set low bit ends a chain. With offset 5 and a highest bucket of 9, the walk starts at
       chain[4]; if chain[5] is the first odd word, the last symbol is 10 and the count 11. */
    return last + 1;
}

/* Called by dl_iterate_phdr for each loaded object: 0 goes on to the next, 1 stops. The first
   object with the right file name ends the search, even when it has no symbols to read. */
static int findSymbol(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct symbol_search* search = data;
    if (strcmp(vorlap_file_name(info->dlpi_name != NULL ? info->dlpi_name : ""), search->file) != 0) return 0;
    struct object_view o;
    if (!vorlap_read_object(info, &o) || o.gnu_hash == NULL) return 1;
    const uint32_t count = symbolCount(o.gnu_hash);
    /* Index 0 is the reserved null symbol of an ELF table. */
    for (uint32_t i = 1; i < count; ++i) {
        const ElfW(Sym)* s = &o.symtab[i];
        if (s->st_shndx == SHN_UNDEF || ELF64_ST_TYPE(s->st_info) != STT_FUNC || s->st_value > search->offset) continue;
        const uintptr_t distance = search->offset - s->st_value;
        /* A symbol with a size must cover the offset: for 0x1050, a function at 0x1000 of size
           0x40 is passed over, one of size 0x60 matches at distance 0x50. A symbol without a size
           is taken at any distance. */
        if (s->st_size != 0 && distance >= s->st_size) continue;
        if (search->name == NULL || distance < search->distance) {
            /* Points into the object's own string table, not to a copy, so it is good only while
               the object stays loaded. */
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
    /* The offset must run to the tag's end. For "a+0x1<+0x2" the number stops at '<', so a tag of
       several frames gets no symbol. */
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

/* Each callsite read once, so that both tables show the same figures. */
static struct {
    const char* tag;
    struct vorlap_counts c;
} callsites[VORLAP_CALLSITE_SLOTS];
/* Sorting moves these indexes and leaves `callsites` in place, so one reading serves two orders. */
static uint16_t by_live[VORLAP_CALLSITE_SLOTS], by_requested[VORLAP_CALLSITE_SLOTS];
_Static_assert(VORLAP_CALLSITE_SLOTS <= 65536, "a callsite's index fits in 16 bits");

/* Ties go by tag, so that a report reads the same in every run. */
static int byTag(uint16_t a, uint16_t b) { return strcmp(callsites[a].tag, callsites[b].tag); }
/* Reversed for qsort, so that the larger figure comes first: compare(5, 9) is 1. Comparing instead
   of subtracting cannot overflow. */
static int compare(int64_t x, int64_t y) { return x < y ? 1 : x > y ? -1 : 0; }

static int byLiveBytes(const void* a, const void* b) {
    const uint16_t x = *(const uint16_t*)a, y = *(const uint16_t*)b;
    const int order = compare(callsites[x].c.live_bytes, callsites[y].c.live_bytes);
    return order != 0 ? order : byTag(x, y);
}

static int byRequestedBytes(const void* a, const void* b) {
    const uint16_t x = *(const uint16_t*)a, y = *(const uint16_t*)b;
    const int order = compare(callsites[x].c.requested_bytes, callsites[y].c.requested_bytes);
    return order != 0 ? order : byTag(x, y);
}

/* The widths here and in NUMBERS must agree, and ROW must give its six values in the order of the
   headings. */
#define COLUMNS "%12s %14s %14s %12s %16s %14s"
#define NUMBERS "%12lld %14lld %14lld %12lld %16lld %14lld"
#define ROW(c)                                                                                                     \
    (long long)(c).live_blocks, (long long)(c).live_bytes, (long long)(c).peak_bytes, (long long)(c).requests, \
        (long long)(c).requested_bytes, (long long)(c).freed_bytes

static void putCallsites(struct out* o, const uint16_t* order, size_t shown, size_t count, const char* ranking) {
    put(o, "vorlap report: %zu of %zu callsites, by %s\n", shown, count, ranking);
    put(o, COLUMNS "  %s\n", "live blocks", "live bytes", "peak bytes", "requests", "requested bytes", "freed bytes",
        "callsite");
    /* Stops at a failed write, which also saves the symbol searches for rows that could not be
       written. */
    for (size_t i = 0; i < shown && o->error == 0; ++i) {
        const struct vorlap_counts* c = &callsites[order[i]].c;
        const char* tag = callsites[order[i]].tag;
        char symbol[300];
        symbolOf(tag, symbol, sizeof symbol);
        /* The tag is cut at 200 characters for display only; symbolOf has seen all of it. With at
           most 299 characters of symbol, a row stays within put's line. */
        put(o, NUMBERS "  %.200s%s\n", ROW(*c), tag, symbol);
    }
}

int vorlap_allocator_report(int fd, int top) {
    pthread_mutex_lock(&report_lock);
    struct out* o = &report_out;
    /* The buffer is static and still holds the last report's state, an old error included, which
       would silence this one. */
    o->fd = fd;
    o->error = 0;
    o->used = 0;
    struct vorlap_counts c;
    put(o, "vorlap report: by category\n");
    put(o, "%12s " COLUMNS "\n", "category", "live blocks", "live bytes", "peak bytes", "requests", "requested bytes",
        "freed bytes");
    for (uint32_t slot = 0; slot < VORLAP_CATEGORY_SLOTS; ++slot) {
        int category = 0;
        if (!vorlap_category_at(slot, &category, &c)) continue;
        char name[24];
        if (slot == 0)
            snprintf(name, sizeof name, "other");
        else
            snprintf(name, sizeof name, "%d", category);
        put(o, "%12s " NUMBERS "\n", name, ROW(c));
    }
    size_t count = 0;
    for (uint32_t slot = 0; slot < VORLAP_CALLSITE_SLOTS; ++slot) {
        /* Read straight into the next free entry. An empty slot does not advance `count`, so the
           entries stay without gaps and each index is below `count`. */
        if (!vorlap_callsite_at(slot, &callsites[count].tag, &callsites[count].c)) continue;
        by_live[count] = by_requested[count] = (uint16_t)count;
        ++count;
    }
    qsort(by_live, count, sizeof by_live[0], byLiveBytes);
    qsort(by_requested, count, sizeof by_requested[0], byRequestedBytes);
    /* With 5 callsites, a `top` of 3 shows 3, while 20, 0 or a negative number shows all 5. */
    const size_t shown = top > 0 && (size_t)top < count ? (size_t)top : count;
    putCallsites(o, by_live, shown, count, "live bytes");
    putCallsites(o, by_requested, shown, count, "bytes requested");
    flush(o);
    /* Copied before the unlock, after which another report may reset it; errno is set last, so
       that the unlock cannot disturb it. */
    const int error = o->error;
    pthread_mutex_unlock(&report_lock);
    if (error == 0) return 0;
    errno = error;
    return -1;
}
