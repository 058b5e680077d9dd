/* A loaded object's unwind rules in a compact sorted table, read from its
 * .eh_frame_hdr and .eh_frame in memory: for each address range, where the
 * caller's frame is (the CFA, from the stack or the frame register), and
 * where the return address and the frame register were saved. Only the
 * rules a caller search needs; any other rule makes its range a stop.
 * Internal to the agent. */
#ifndef VORLAP_AGENT_UNWIND_TABLE_H
#define VORLAP_AGENT_UNWIND_TABLE_H

#include <link.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* cfa: (offset << 2) | register; register 0 (the whole word 0) is a stop.
 * ra and fp: offsets from the CFA of the saved values in words (saves are
 * word-aligned, and aarch64 saves far below the CFA in a large frame); fp
 * 0 means the frame register is unchanged. */
enum { UNWIND_CFA_SP = 1, UNWIND_CFA_FP = 2 };
#define UNWIND_FP_UNKNOWN INT16_MIN          /* saved somewhere this table does not follow */

struct unwind_rule {
    int32_t cfa;
    int16_t ra;
    int16_t fp;
};

/* The rule that ends a walk. All zero, as a dropped table's pages read. */
static const struct unwind_rule UNWIND_STOP = {0, 0, 0};

/* starts[i] (an offset from base) begins the range that rule
 * rules[indexes[i]] covers, up to starts[i + 1]; the last is always a
 * stop. An object has few distinct rules, so a row costs six bytes. */
struct unwind_table {
    uintptr_t base;
    uint32_t count;
    uint32_t owner; /* the caller's word; 0 when built */
    const uint32_t* starts;
    const uint16_t* indexes;
    const struct unwind_rule* rules;
    void* memory; /* one mapping: a copy of this descriptor, starts, indexes, then the rules */
    size_t bytes;
};

/* The copy of a built table's descriptor at the head of its memory: what
 * a table handed to other threads is known by, since it lives exactly as
 * long as the rows (a dropped table's copy reads as zeros: no rows, owner
 * 0). */
static inline struct unwind_table* vorlap_unwind_table_shared(const struct unwind_table* table) {
    return (struct unwind_table*)table->memory;
}

/* Why a build gave no table. An object without PT_GNU_EH_FRAME is not
 * damaged, only without a table to read (the vDSO may be one). */
enum unwind_refusal {
    UNWIND_REFUSED_NO_EH_FRAME_HDR, /* no PT_GNU_EH_FRAME */
    UNWIND_REFUSED_HEADER,          /* outside the segments, not version 1, or an encoding not understood */
    UNWIND_REFUSED_NO_SEARCH_TABLE, /* its count or table encoding is DW_EH_PE_omit */
    UNWIND_REFUSED_NO_FDES,         /* the search table lists none */
    UNWIND_REFUSED_CIE,             /* the FDEs' CIEs unreadable (bad id, version, augmentation) */
    UNWIND_REFUSED_FDE,             /* the FDEs outside the segments or the object, or unreadable */
    UNWIND_REFUSED_TOO_LARGE,       /* more rows or distinct rules than a table holds */
    UNWIND_REFUSED_NO_MEMORY,
    UNWIND_REFUSAL_COUNT
};

/* A few words for a verbose line; "unknown refusal" for anything else. */
const char* vorlap_unwind_refusal_text(int reason);

/* Builds the table of the object at load bias base whose segments lie in
 * [start, end), from its PT_GNU_EH_FRAME segment. 1 when built, else 0
 * with *out empty and the reason counted. An FDE that cannot be read is
 * left out; a table is refused for its FDEs only when none gave a row,
 * and then for the commoner fault. Allocates only with mmap, takes no
 * lock: any thread may build, several at once. */
int vorlap_unwind_table_build(const ElfW(Phdr) * phdr, int phnum, uintptr_t base, uintptr_t start, uintptr_t end,
                              struct unwind_table* out);

/* The same for a table that several threads may build at once, of which
 * one is kept: the build's time is counted, the table and a refusal are
 * not. The caller counts the refusal it records
 * (vorlap_unwind_count_refusal), and the table it keeps
 * (vorlap_unwind_table_count) or unmaps (vorlap_unwind_table_discard).
 * The refusal, or -1 when built. */
int vorlap_unwind_table_try(const ElfW(Phdr) * phdr, int phnum, uintptr_t base, uintptr_t start, uintptr_t end,
                            struct unwind_table* out);
void vorlap_unwind_table_count(const struct unwind_table* table);
void vorlap_unwind_count_refusal(int reason);

/* The rule of one address without a table: the FDE that covers pc,
 * found by a binary search of the header's table and run to pc, reading
 * only its own records and the search's entries. 1 with *out the rule
 * the object's table would give (a stop where no FDE covers pc); 0 when
 * the header is not one a table is built from. No lock, no allocation. */
int vorlap_unwind_rule_direct(const ElfW(Phdr) * phdr, int phnum, uintptr_t base, uintptr_t start, uintptr_t end,
                              uintptr_t pc, struct unwind_rule* out);

/* Whether the object has a PT_GNU_EH_FRAME segment to build from: a
 * refusal that a look at its program headers tells. */
int vorlap_unwind_header_present(const ElfW(Phdr) * phdr, int phnum);

struct unwind_statistics {
    unsigned tables;                      /* built and not dropped */
    unsigned long rules;                  /* their rows */
    unsigned long bytes;                  /* their memory */
    unsigned long long build_nanoseconds; /* every build, refused ones included */
    unsigned long refused[UNWIND_REFUSAL_COUNT];
};

/* What the builds and drops so far came to; each figure is exact, the
 * set of them a snapshot only while no build or drop runs. */
void vorlap_unwind_statistics(struct unwind_statistics* out);

/* Gives a counted table's pages back (MADV_DONTNEED; the mapping stays,
 * so a late reader reads zeros, which are stops) and takes it out of the
 * statistics. Its memory becomes null: a second drop, or a drop of a
 * refused table, does nothing. */
void vorlap_unwind_table_drop(struct unwind_table* table);

/* Unmaps a table that was never counted nor seen by another thread. */
void vorlap_unwind_table_discard(struct unwind_table* table);

/* The rule for an address inside the object, or null outside its ranges. */
static inline const struct unwind_rule* vorlap_unwind_rule_at(const struct unwind_table* table, uintptr_t pc) {
    if (table->count == 0 || pc < table->base || pc - table->base > UINT32_MAX) return NULL;
    const uint32_t offset = (uint32_t)(pc - table->base);
    const uint32_t* starts = table->starts;
    if (offset < starts[0]) return NULL;
    /* The last start at or below offset. */
    uint32_t low = 0, size = table->count;
    while (size > 1) {
        const uint32_t half = size / 2;
        if (starts[low + half] <= offset) low += half;
        size -= half;
    }
    return &table->rules[table->indexes[low]];
}

#ifdef __cplusplus
}
#endif

#endif
