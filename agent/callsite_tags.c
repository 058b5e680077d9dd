/* The tag table: open addressing, never freed, never allocating through a
 * heap function. A key is published with release after its text, so a
 * reader that sees the key sees the text; inserts are serialised. Names
 * live in pages of their own from mmap, never rewritten. */
#define _GNU_SOURCE
#include "callsite_tags.h"

#include <pthread.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>

/* A power of two, since probes wrap with TAG_CAPACITY - 1; tagHome's shift by 51 keeps the top 13
   bits, 0 to 8191, so the two change together. */
#define TAG_CAPACITY 8192
#define TAG_PROBES 16
#define TAG_LENGTH 160
#define OFFSET_BITS 40
#define NAME_PAGE (64 * 1024)

struct tag_entry {
    uint64_t key; /* 0: empty; else generation << OFFSET_BITS | offset */
    char text[TAG_LENGTH];
};
static struct tag_entry tags[TAG_CAPACITY];
static pthread_mutex_t tag_insert_lock = PTHREAD_MUTEX_INITIALIZER;

/* The last number handed out. The first is 1, so a key is nonzero even at offset 0 and can't be
   taken for an empty slot. */
static uint32_t last_generation;
static char* name_page;
/* Starts as if full, so the first name maps a page. */
static size_t name_page_used = NAME_PAGE;

uint32_t vorlap_new_generation(const char* name, const char** name_out) {
    const size_t length = strlen(name) + 1;
    /* The 20 bytes are for "+0x", 16 hex digits and the terminator; generations stop at 16777215,
       the largest that fits the 24 bits above the offset. */
    if (length > TAG_LENGTH - 20 || last_generation + 1 >= (1u << (64 - OFFSET_BITS))) return 0;
    if (name_page_used + length > NAME_PAGE) {
        void* page = mmap(NULL, NAME_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return 0;
        name_page = page;
        name_page_used = 0;
    }
    char* stored = name_page + name_page_used;
    memcpy(stored, name, length);
    name_page_used += length;
    *name_out = stored;
    return ++last_generation;
}

static size_t tagHome(uint64_t key) { return (size_t)((key * 0x9e3779b97f4a7c15u) >> 51) & (TAG_CAPACITY - 1); }

/* Digits come out lowest first and are copied back in reverse: offset 0x1a2 gives "+0x1a2". The
   do-while gives offset 0 one digit, "+0x0". */
static void formatTag(char* out, const char* name, uintptr_t offset) {
    static const char hex[] = "0123456789abcdef";
    size_t used = strlen(name);
    memcpy(out, name, used);
    out[used++] = '+';
    out[used++] = '0';
    out[used++] = 'x';
    char digits[16];
    int n = 0;
    do {
        digits[n++] = hex[offset & 15];
        offset >>= 4;
    } while (offset != 0);
    while (n > 0) out[used++] = digits[--n];
    out[used] = '\0';
}

const char* vorlap_tag_at(uint32_t generation, const char* name, uintptr_t offset) {
    const uint64_t key = ((uint64_t)generation << OFFSET_BITS) | (offset & ((UINT64_C(1) << OFFSET_BITS) - 1));
    const size_t home = tagHome(key);
    for (size_t i = 0; i < TAG_PROBES; ++i) {
        struct tag_entry* entry = &tags[(home + i) & (TAG_CAPACITY - 1)];
        const uint64_t seen = __atomic_load_n(&entry->key, __ATOMIC_ACQUIRE);
        if (seen == key) return entry->text;
        /* Entries are never removed, so an empty slot means the key was not further along its
           probe run either. */
        if (seen == 0) break;
    }
    pthread_mutex_lock(&tag_insert_lock);
    const char* found = name; /* full: the file alone */
    /* Probes again from the start, because another thread may have added this key between the
       lookup above and the lock. */
    for (size_t i = 0; i < TAG_PROBES; ++i) {
        struct tag_entry* entry = &tags[(home + i) & (TAG_CAPACITY - 1)];
        const uint64_t seen = __atomic_load_n(&entry->key, __ATOMIC_RELAXED);
        if (seen == key) {
            found = entry->text;
            break;
        }
        if (seen == 0) {
            formatTag(entry->text, name, offset);
            __atomic_store_n(&entry->key, key, __ATOMIC_RELEASE);
            found = entry->text;
            break;
        }
    }
    pthread_mutex_unlock(&tag_insert_lock);
    return found;
}
