/* The walk over the objects' unwind tables. What a search of the loaded
 * objects finds for a return address is kept in a cache of places shared
 * by every thread, each entry under a version of its own and valid for
 * one value of the records' sequence count: a walk that meets the same
 * calls again costs a few loads a frame. That no object holds an address
 * is kept too (generation 0, which no load has): a chain that reaches
 * code the JIT made, as most chains of a JNI library do, asks at every
 * request. */
#define _GNU_SOURCE
#include "unwind/stack_walk.h"

#include <pthread.h>
#include <string.h>

#include "agent_atomics.h"

/* ------------------------------------------------------------------------
 * The cache of places: direct-mapped by address, one line an entry
 * ---------------------------------------------------------------------- */
#define PLACE_BITS 10

#define PLACE_WORDS 4
_Static_assert(sizeof(struct object_place) == PLACE_WORDS * sizeof(uint64_t), "a place is copied in words");

struct place_entry {
    unsigned version; /* odd while written */
    unsigned under;   /* the sequence count its place was read under */
    uintptr_t pc;
    uint64_t place[PLACE_WORDS]; /* a struct object_place, as words: a hit copies four, not each field */
} __attribute__((aligned(64)));

static struct place_entry places[1u << PLACE_BITS];

static struct place_entry* placeOf(uintptr_t pc) {
    return &places[(pc * 0x9e3779b97f4a7c15u) >> (64 - PLACE_BITS)];
}

static inline __attribute__((always_inline)) int cachedPlace(uintptr_t pc, struct object_place* out) {
    struct place_entry* e = placeOf(pc);
    const unsigned version = LOAD_ACQUIRE(e->version);
    if (version & 1) return 0;
    const int current = LOAD_RELAXED(e->under) == loaded_objects_sequence() && LOAD_RELAXED(e->pc) == pc;
    /* Straight into out, which a miss leaves for the search to fill. */
    const uint64_t w0 = LOAD_RELAXED(e->place[0]), w1 = LOAD_RELAXED(e->place[1]),
                   w2 = LOAD_RELAXED(e->place[2]), w3 = LOAD_RELAXED(e->place[3]);
    memcpy((char*)out, &w0, sizeof w0);
    memcpy((char*)out + 8, &w1, sizeof w1);
    memcpy((char*)out + 16, &w2, sizeof w2);
    memcpy((char*)out + 24, &w3, sizeof w3);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return current && LOAD_RELAXED(e->version) == version;
}

/* Whoever finds the entry being written leaves it be. */
static void keepPlace(uintptr_t pc, const struct object_place* place, unsigned under) {
    struct place_entry* e = placeOf(pc);
    unsigned version = LOAD_RELAXED(e->version);
    if ((version & 1) ||
        !__atomic_compare_exchange_n(&e->version, &version, version + 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
    uint64_t words[PLACE_WORDS];
    memcpy(words, place, sizeof words);
    STORE_RELAXED(e->under, under);
    STORE_RELAXED(e->pc, pc);
    STORE_RELAXED(e->place[0], words[0]);
    STORE_RELAXED(e->place[1], words[1]);
    STORE_RELAXED(e->place[2], words[2]);
    STORE_RELAXED(e->place[3], words[3]);
    STORE_RELEASE(e->version, version + 2);
}

/* The calling thread's stack, asked once per thread. One record, so that a
 * walk finds all three at one thread-local address. */
struct thread_stack {
    uintptr_t low, high;
    int asked;
};
static THREAD_STATE struct thread_stack stack;

/* Out of line: once a thread, and its attribute record would cost every
 * walk's beginning a frame. */
static __attribute__((noinline, cold)) void askStack(void) {
    stack.asked = 1;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = NULL;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != NULL) {
        stack.low = (uintptr_t)low;
        stack.high = (uintptr_t)low + size;
    }
    pthread_attr_destroy(&attr);
}

int vorlap_walk_begin(struct walk_cursor* c, uintptr_t pc, uintptr_t sp, uintptr_t fp) {
    memset(c, 0, sizeof *c);
    c->pc = pc;
    c->sp = sp;
    c->fp = fp;
    c->fp_known = 1;
    if (!stack.asked) askStack();
    c->stack_low = stack.low;
    c->stack_high = stack.high;
    return stack.high != 0 && sp >= stack.low && sp < stack.high;
}

/* A miss in the cache: the records are searched, and what they give is
 * kept, an answer of none as well when the records held still (the count
 * it was read under is even). Out of line, so that a hit needs no frame
 * of its own. */
__attribute__((noinline)) static int findMissed(struct walk_cursor* c) {
    unsigned under = 1;
    if (!loaded_objects_place_of(c->pc - 1, 1, &c->object, &under)) {
        if ((under & 1) == 0) {
            const struct object_place none = {UNWIND_STOP, 0, NULL, 0, -1, 0};
            keepPlace(c->pc, &none, under);
        }
        return 0;
    }
    keepPlace(c->pc, &c->object, under);
    c->object_pc = c->pc;
    return 1;
}

/* What is known of return address c->pc is the rule and object of the
 * call just before it. */
static inline __attribute__((always_inline)) int findObject(struct walk_cursor* c) {
    if (c->object_pc == c->pc && c->pc != 0) return 1;
    if (!cachedPlace(c->pc, &c->object)) return findMissed(c);
    if (c->object.generation == 0) return 0;
    c->object_pc = c->pc;
    return 1;
}

int vorlap_walk_find_object(struct walk_cursor* c) { return findObject(c); }

/* A saved word of the frame being left: between its stack pointer and the
 * top of the stack. */
static int loadWord(const struct walk_cursor* c, uintptr_t address, uintptr_t* out) {
    if (address < c->sp || address < c->stack_low || address > c->stack_high - sizeof(uintptr_t) ||
        (address & (sizeof(uintptr_t) - 1)) != 0)
        return 0;
    *out = *(const uintptr_t*)address;
    return 1;
}

static inline __attribute__((always_inline)) int walkUp(struct walk_cursor* c) {
    if (c->stack_high == 0 || !findObject(c)) return 0;
    const struct unwind_rule r = c->object.rule;
    const int cfa_register = r.cfa & 3;
    if (cfa_register == 0 || (cfa_register == UNWIND_CFA_FP && !c->fp_known)) return 0;
    const uintptr_t cfa = (cfa_register == UNWIND_CFA_SP ? c->sp : c->fp) + (intptr_t)(r.cfa >> 2);
    uintptr_t ra = 0, fp = c->fp;
    if (cfa <= c->sp || cfa > c->stack_high || !loadWord(c, cfa + (intptr_t)r.ra * 8, &ra)) return 0;
    int fp_known = c->fp_known;
    if (r.fp == UNWIND_FP_UNKNOWN) fp_known = 0;
    else if (r.fp != 0 && !loadWord(c, cfa + (intptr_t)r.fp * 8, &fp)) return 0;
#if defined(__aarch64__)
    /* A signed return address: the pointer is in the low 48 bits. */
    ra &= (UINT64_C(1) << 48) - 1;
#endif
    if (ra == 0) return 0;
    c->pc = ra;
    c->sp = cfa;
    c->fp = fp;
    c->fp_known = fp_known;
    return 1;
}

int vorlap_walk_up(struct walk_cursor* c) { return walkUp(c); }

int vorlap_walk_next(struct walk_cursor* c) { return walkUp(c) && findObject(c); }
