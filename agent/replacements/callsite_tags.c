/* The tag tables, of single frames and of call chains: open addressing,
 * never freed, never allocating through a heap function. A key is
 * published with release after its text, so a reader that sees the key
 * sees the text; inserts are serialised. Names and chain texts live in
 * pages of their own from mmap, never rewritten. */
#define _GNU_SOURCE
#include "replacements/callsite_tags.h"

#include <pthread.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>

#include "agent_atomics.h"
#include "agent_limits.h"
#include "heap_functions.h"
#include "replacements/java_callers.h"

#define TAG_CAPACITY 8192
#define TAG_PROBES 16
#define TAG_LENGTH 160
#define OFFSET_BITS (64 - VORLAP_TAG_GENERATION_BITS)
#define NAME_PAGE (64 * 1024)
#define CHAIN_CAPACITY 16384
#define CHAIN_PROBES 32
#define CHAIN_FRAMES VORLAP_IMPORTS_MAX_FRAMES
#define CHAIN_NAME 127

/* Keys apart from their texts: a probe reads keys only, eight to a line,
 * and a text's page is first touched by the insert that writes it. (A
 * page read before it is written is mapped to the zero page first, and
 * replacing that flushes the TLB of every processor the process runs on:
 * a tag table of texts and keys together paid that for each new tag.) */
static uint64_t tag_keys[TAG_CAPACITY]; /* 0: empty; else generation << OFFSET_BITS | offset */
static char tag_texts[TAG_CAPACITY][TAG_LENGTH];
static pthread_mutex_t tag_insert_lock = PTHREAD_MUTEX_INITIALIZER;

static char* name_page;
static size_t name_page_used = NAME_PAGE;

/* Copies length bytes into the name pages; null without memory. */
static char* storeText(const char* text, size_t length) {
    if (length > NAME_PAGE) return NULL;
    if (name_page_used + length > NAME_PAGE) {
        void* page = mmap(NULL, NAME_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return NULL;
        name_page = page;
        name_page_used = 0;
    }
    char* stored = name_page + name_page_used;
    memcpy(stored, text, length);
    name_page_used += length;
    return stored;
}

const char* vorlap_tag_name(const char* name) {
    const size_t length = strlen(name) + 1;
    if (length > TAG_LENGTH - 20) return NULL;
    pthread_mutex_lock(&tag_insert_lock);
    const char* stored = storeText(name, length);
    pthread_mutex_unlock(&tag_insert_lock);
    return stored;
}

static size_t tagHome(uint64_t key) { return (size_t)((key * 0x9e3779b97f4a7c15u) >> 51) & (TAG_CAPACITY - 1); }

/* "+0x<offset>" at out; its length. */
static size_t formatOffset(char* out, uintptr_t offset) {
    static const char hex[] = "0123456789abcdef";
    size_t used = 0;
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
    return used;
}

static void formatTag(char* out, const char* name, uintptr_t offset) {
    const size_t used = strlen(name);
    memcpy(out, name, used);
    out[used + formatOffset(out + used, offset)] = '\0';
}

/* A key not found without the lock: found or stored under it. Out of line,
 * so that the lookup of a known place keeps its registers. */
static __attribute__((noinline, cold)) const char* insertTag(uint64_t key, size_t home, const char* name,
                                                             uintptr_t offset) {
    pthread_mutex_lock(&tag_insert_lock);
    const char* found = name; /* full: the file alone */
    for (size_t i = 0; i < TAG_PROBES; ++i) {
        const size_t slot = (home + i) & (TAG_CAPACITY - 1);
        const uint64_t seen = LOAD_RELAXED(tag_keys[slot]);
        if (seen == key) {
            found = tag_texts[slot];
            break;
        }
        if (seen == 0) {
            formatTag(tag_texts[slot], name, offset);
            STORE_RELEASE(tag_keys[slot], key);
            found = tag_texts[slot];
            break;
        }
    }
    pthread_mutex_unlock(&tag_insert_lock);
    return found;
}

const char* vorlap_tag_at(uint32_t generation, const char* name, uintptr_t offset) {
    const uint64_t key = ((uint64_t)generation << OFFSET_BITS) | (offset & ((UINT64_C(1) << OFFSET_BITS) - 1));
    const size_t home = tagHome(key);
    for (size_t i = 0; i < TAG_PROBES; ++i) {
        const size_t slot = (home + i) & (TAG_CAPACITY - 1);
        const uint64_t seen = LOAD_ACQUIRE(tag_keys[slot]);
        if (seen == key) return tag_texts[slot];
        if (seen == 0) break;
    }
    return insertTag(key, home, name, offset);
}

/* ------------------------------------------------------------------------
 * Call chains
 * ---------------------------------------------------------------------- */
struct chain_entry {
    uint64_t key[CHAIN_FRAMES]; /* object << 32 | offset; 0 past the chain */
    const char* text;           /* null: empty */
};
static struct chain_entry chains[CHAIN_CAPACITY];
static unsigned long chain_count;
static unsigned long chain_fallbacks;

static size_t chainHome(const uint64_t* key) {
    uint64_t h = 0;
    for (int i = 0; i < CHAIN_FRAMES; ++i) h = (h ^ key[i]) * 0x9e3779b97f4a7c15u;
    return (size_t)(h >> 40) & (CHAIN_CAPACITY - 1);
}

/* Every word, with no branch between: a hit compares all of them anyway. */
static int sameKey(const struct chain_entry* entry, const uint64_t* key) {
    _Static_assert(CHAIN_FRAMES == 4, "a key of four words");
    return ((LOAD_RELAXED(entry->key[0]) ^ key[0]) | (LOAD_RELAXED(entry->key[1]) ^ key[1]) |
            (LOAD_RELAXED(entry->key[2]) ^ key[2]) | (LOAD_RELAXED(entry->key[3]) ^ key[3])) == 0;
}

static size_t appendName(char* out, const char* name) {
    size_t length = strlen(name);
    if (length > CHAIN_NAME) length = CHAIN_NAME;
    memcpy(out, name, length);
    return length;
}

/* The text interned for key, found without the lock, or null. */
static inline __attribute__((always_inline)) const char* findKey(const uint64_t* key, size_t home) {
    for (size_t i = 0; i < CHAIN_PROBES; ++i) {
        const struct chain_entry* entry = &chains[(home + i) & (CHAIN_CAPACITY - 1)];
        const char* seen = LOAD_ACQUIRE(entry->text);
        if (seen == NULL) break;
        if (sameKey(entry, key)) return seen;
    }
    return NULL;
}

/* The text of key, stored as text (length bytes with its NUL) when it has
 * none yet; null when the probes are full or no memory could be had.
 * *added says whether this call stored it. */
static const char* internKey(const uint64_t* key, size_t home, const char* text, size_t length, int* added) {
    *added = 0;
    const char* found = NULL;
    pthread_mutex_lock(&tag_insert_lock);
    for (size_t i = 0; i < CHAIN_PROBES && found == NULL; ++i) {
        struct chain_entry* entry = &chains[(home + i) & (CHAIN_CAPACITY - 1)];
        const char* seen = LOAD_RELAXED(entry->text);
        if (seen != NULL) {
            if (sameKey(entry, key)) found = seen;
            continue;
        }
        const char* stored = storeText(text, length);
        if (stored == NULL) break;
        for (int k = 0; k < CHAIN_FRAMES; ++k) STORE_RELAXED(entry->key[k], key[k]);
        STORE_RELEASE(entry->text, stored);
        found = stored;
        *added = 1;
    }
    pthread_mutex_unlock(&tag_insert_lock);
    return found;
}

/* Room for a tag of CHAIN_FRAMES frames, or of a function and its caller. */
#define TAG_TEXT (CHAIN_FRAMES * (CHAIN_NAME + 24) + 1)

/* A chain not found without the lock: its text made and interned. Out of
 * line, so that the lookup of a known chain keeps its registers and needs
 * no room for a text. */
static __attribute__((noinline, cold)) const char* internChain(const struct chain_frame* frames, int count,
                                                               const uint64_t* key, size_t home) {
    char formatted[TAG_TEXT];
    size_t used = 0;
    for (int f = 0; f < count; ++f) {
        if (f > 0) formatted[used++] = '<';
        if (f == 0 || frames[f].object != frames[f - 1].object) used += appendName(formatted + used, frames[f].name);
        used += formatOffset(formatted + used, frames[f].offset);
    }
    formatted[used++] = '\0';
    int added = 0;
    const char* found = internKey(key, home, formatted, used, &added);
    pthread_mutex_lock(&tag_insert_lock);
    if (found == NULL) ++chain_fallbacks;
    chain_count += (unsigned long)added;
    pthread_mutex_unlock(&tag_insert_lock);
    return found;
}

const char* vorlap_chain_tag(const struct chain_frame* frames, int count) {
    if (count > CHAIN_FRAMES) count = CHAIN_FRAMES;
    uint64_t key[CHAIN_FRAMES] = {0};
    for (int f = 0; f < count; ++f) key[f] = (uint64_t)frames[f].object << 32 | frames[f].offset;
    const size_t home = chainHome(key);
    const char* found = findKey(key, home);
    return found != NULL ? found : internChain(frames, count, key, home);
}

/* Beside the chains, told apart by the last word of their key, which no
 * chain's frame can have (a generation is below 2^24). */
#define OUTSIDE_MARK UINT64_MAX

const char* vorlap_outside_tag(const struct chain_frame* self, int function, const struct chain_frame* caller) {
    uint64_t key[CHAIN_FRAMES] = {0};
    _Static_assert(CHAIN_FRAMES >= 4, "a call from outside takes four words of a key");
    key[0] = (uint64_t)self->object << 32 | (uint32_t)function;
    if (caller != NULL) key[1] = (uint64_t)caller->object << 32 | caller->offset;
    key[CHAIN_FRAMES - 1] = OUTSIDE_MARK;
    const size_t home = chainHome(key);
    const char* found = findKey(key, home);
    if (found != NULL) return found;
    char formatted[TAG_TEXT];
    size_t used = appendName(formatted, self->name);
    formatted[used++] = '!';
    used += appendName(formatted + used, vorlap_heap_symbols[function]);
    if (caller != NULL) {
        formatted[used++] = '<';
        used += appendName(formatted + used, caller->name);
        used += formatOffset(formatted + used, caller->offset);
    }
    formatted[used++] = '\0';
    int added = 0;
    return internKey(key, home, formatted, used, &added);
}

void vorlap_chain_counts(unsigned long* chains_out, unsigned long* fell_back) {
    pthread_mutex_lock(&tag_insert_lock);
    *chains_out = chain_count;
    *fell_back = chain_fallbacks;
    pthread_mutex_unlock(&tag_insert_lock);
}

const char* vorlap_java_caller_tag(const struct chain_frame* self, int function, uintptr_t method) {
    uint64_t key[CHAIN_FRAMES] = {0};
    key[0] = (uint64_t)self->object << 32 | (uint32_t)function;
    key[1] = method;
    key[2] = 1; /* a method, where a caller in an object has 0 */
    key[CHAIN_FRAMES - 1] = OUTSIDE_MARK;
    const size_t home = chainHome(key);
    const char* found = findKey(key, home);
    if (found != NULL) return found;
    char method_name[CHAIN_NAME + 1];
    if (!vorlap_java_caller_name(method, method_name, sizeof method_name)) return NULL;
    char formatted[TAG_TEXT];
    size_t used = appendName(formatted, self->name);
    formatted[used++] = '!';
    used += appendName(formatted + used, vorlap_heap_symbols[function]);
    memcpy(formatted + used, "<java:", 6);
    used += 6;
    used += appendName(formatted + used, method_name);
    formatted[used++] = '\0';
    int added = 0;
    return internKey(key, home, formatted, used, &added);
}
