/* Building an unwind table: the FDEs that .eh_frame_hdr lists, in address
 * order, each run through its CIE's and its own call frame instructions;
 * every row becomes a rule, and equal neighbours merge. The rows go to a
 * scratch mapping sized by the FDEs' lengths (a row takes at least one
 * byte of instructions), then into the table, each row's rule as an index
 * into the few distinct rules. Every read of the object is bounded by its
 * mapped segments. A table refused is counted by why, so that a verbose
 * line can say what the objects without one lacked. */
#define _GNU_SOURCE
#include "unwind/unwind_table.h"

#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__)
#define REG_SP 7
#define REG_FP 6
#elif defined(__aarch64__)
#define REG_SP 31
#define REG_FP 29
#else
#error "unwind tables know x86-64 and aarch64 only"
#endif

/* What a step that can refuse returns when it did not. */
enum { ACCEPTED = -1 };

/* ------------------------------------------------------------------------
 * Bounded reads
 * ---------------------------------------------------------------------- */
struct cursor {
    const uint8_t* at;
    const uint8_t* end;
    int ok;
};

static int take(struct cursor* c, size_t n, void* out) {
    if (!c->ok || (size_t)(c->end - c->at) < n) {
        c->ok = 0;
        memset(out, 0, n);
        return 0;
    }
    memcpy(out, c->at, n);
    c->at += n;
    return 1;
}

static uint8_t u8(struct cursor* c) {
    uint8_t v;
    take(c, 1, &v);
    return v;
}

static uint64_t uleb(struct cursor* c) {
    uint64_t value = 0;
    for (unsigned shift = 0; c->ok; shift += 7) {
        const uint8_t byte = u8(c);
        if (shift < 64) value |= (uint64_t)(byte & 0x7f) << shift;
        if (!(byte & 0x80)) break;
    }
    return value;
}

static int64_t sleb(struct cursor* c) {
    uint64_t value = 0;
    unsigned shift = 0;
    uint8_t byte = 0;
    do {
        byte = u8(c);
        if (shift < 64) value |= (uint64_t)(byte & 0x7f) << shift;
        shift += 7;
    } while (c->ok && (byte & 0x80));
    if (shift < 64 && (byte & 0x40)) value |= ~(uint64_t)0 << shift;
    return (int64_t)value;
}

/* Pointer encodings: the low four bits give the value's format, the next
 * three what it is relative to, the top bit an indirection. */
enum {
    DW_EH_PE_absptr = 0x00, DW_EH_PE_uleb128 = 0x01, DW_EH_PE_udata2 = 0x02, DW_EH_PE_udata4 = 0x03,
    DW_EH_PE_udata8 = 0x04, DW_EH_PE_sleb128 = 0x09, DW_EH_PE_sdata2 = 0x0a, DW_EH_PE_sdata4 = 0x0b,
    DW_EH_PE_sdata8 = 0x0c,
    DW_EH_PE_pcrel = 0x10, DW_EH_PE_textrel = 0x20, DW_EH_PE_datarel = 0x30, DW_EH_PE_funcrel = 0x40,
    DW_EH_PE_aligned = 0x50,
    DW_EH_PE_indirect = 0x80,
    DW_EH_PE_omit = 0xff
};

/* A pointer as encoding says; datarel is relative to data_base. Indirect
 * pointers are not followed: no caller here needs their value. */
static uintptr_t encoded(struct cursor* c, uint8_t encoding, uintptr_t data_base) {
    const uintptr_t field = (uintptr_t)c->at;
    uint64_t value = 0;
    switch (encoding & 0x0f) {
        case DW_EH_PE_absptr: case DW_EH_PE_udata8: case DW_EH_PE_sdata8: take(c, 8, &value); break;
        case DW_EH_PE_uleb128: value = uleb(c); break;
        case DW_EH_PE_sleb128: value = (uint64_t)sleb(c); break;
        case DW_EH_PE_udata2: { uint16_t v; take(c, 2, &v); value = v; break; }
        case DW_EH_PE_sdata2: { int16_t v; take(c, 2, &v); value = (uint64_t)(int64_t)v; break; }
        case DW_EH_PE_udata4: { uint32_t v; take(c, 4, &v); value = v; break; }
        case DW_EH_PE_sdata4: { int32_t v; take(c, 4, &v); value = (uint64_t)(int64_t)v; break; }
        default: c->ok = 0; return 0;
    }
    switch (encoding & 0x70) {
        case DW_EH_PE_absptr: break;
        case DW_EH_PE_pcrel: value += field; break;
        case DW_EH_PE_datarel: value += data_base; break;
        default: c->ok = 0; return 0;
    }
    return (uintptr_t)value;
}

/* ------------------------------------------------------------------------
 * Rows: the state of the three columns that a caller search follows
 * ---------------------------------------------------------------------- */
enum column_kind { SAME, AT_OFFSET, UNDEFINED, OTHER };

struct column {
    enum column_kind kind;
    int64_t offset;
};

struct row_state {
    int cfa_register; /* -1: an expression or a register not followed */
    int64_t cfa_offset;
    struct column ra, fp;
};

struct cie {
    const uint8_t* instructions;
    const uint8_t* end;
    uint64_t code_align;
    int64_t data_align;
    uint64_t ra_register;
    uint8_t fde_encoding;
    int has_augmentation_data;
    int signal_frame;
};

struct builder {
    uintptr_t base;
    uint32_t count, capacity;
    int overflow;
    uint32_t* starts;
    struct unwind_rule* rules;
    struct unwind_rule last, previous;
    uint32_t last_start, previous_start;
    uint32_t high; /* the highest start seen */
    uint64_t cie_refused, fde_refused; /* FDEs left out, by fault */
    /* A probe keeps no rows: only the rule of the last row that starts at
     * or below probe_offset. */
    int probe;
    uint32_t probe_offset;
    struct unwind_rule probe_rule;
};

/* A saved slot's offset that the rule's word count holds. */
static int wordOffset(int64_t offset) {
    return offset != 0 && offset % 8 == 0 && offset / 8 > INT16_MIN && offset / 8 < INT16_MAX;
}

static struct unwind_rule ruleOf(const struct row_state* s, const struct cie* cie) {
    if (cie->signal_frame) return UNWIND_STOP;
    struct unwind_rule rule = UNWIND_STOP;
    if (s->cfa_register == REG_SP) rule.cfa = UNWIND_CFA_SP;
    else if (s->cfa_register == REG_FP) rule.cfa = UNWIND_CFA_FP;
    else return UNWIND_STOP;
    if (s->cfa_offset < -(INT32_C(1) << 29) || s->cfa_offset >= (INT32_C(1) << 29)) return UNWIND_STOP;
    rule.cfa |= (int32_t)((uint32_t)s->cfa_offset << 2);
    /* A return address still in aarch64's link register is a stop: every
     * frame a walk passes has made a call, which saved it. */
    if (!(s->ra.kind == AT_OFFSET && wordOffset(s->ra.offset))) return UNWIND_STOP;
    rule.ra = (int16_t)(s->ra.offset / 8);
    if (s->fp.kind == SAME) rule.fp = 0;
    else if (s->fp.kind == AT_OFFSET && wordOffset(s->fp.offset))
        rule.fp = (int16_t)(s->fp.offset / 8);
    else
        rule.fp = UNWIND_FP_UNKNOWN;
    return rule;
}

static int sameRule(struct unwind_rule a, struct unwind_rule b) { return a.cfa == b.cfa && a.ra == b.ra && a.fp == b.fp; }

/* A row from pc on. Rows come in address order: one that goes back is
 * dropped, one at the start of the last replaces it, and one equal to the
 * row before it merges into that. */
static void emit(struct builder* b, uintptr_t pc, struct unwind_rule rule) {
    if (pc < b->base || pc - b->base > UINT32_MAX) return;
    const uint32_t start = (uint32_t)(pc - b->base);
    if (b->count > 0 && start < b->high) return;
    b->high = start;
    if (b->probe) {
        b->count = 1;
        if (start <= b->probe_offset) b->probe_rule = rule;
        return;
    }
    if (b->count > 0 && start == b->last_start) {
        --b->count;
        b->last = b->previous;
        b->last_start = b->previous_start;
    }
    if (b->count > 0 && sameRule(b->last, rule)) return;
    if (b->count == b->capacity) {
        b->overflow = 1;
        return;
    }
    b->starts[b->count] = start;
    b->rules[b->count] = rule;
    ++b->count;
    b->previous = b->last;
    b->previous_start = b->last_start;
    b->last = rule;
    b->last_start = start;
}

/* ------------------------------------------------------------------------
 * Call frame instructions
 * ---------------------------------------------------------------------- */
/* The three primary instructions keep their operand in the low six bits. */
enum {
    DW_CFA_advance_loc = 0x40, DW_CFA_offset = 0x80, DW_CFA_restore = 0xc0,
    DW_CFA_nop = 0x00, DW_CFA_set_loc = 0x01, DW_CFA_advance_loc1 = 0x02, DW_CFA_advance_loc2 = 0x03,
    DW_CFA_advance_loc4 = 0x04, DW_CFA_offset_extended = 0x05, DW_CFA_restore_extended = 0x06,
    DW_CFA_undefined = 0x07, DW_CFA_same_value = 0x08, DW_CFA_register = 0x09, DW_CFA_remember_state = 0x0a,
    DW_CFA_restore_state = 0x0b, DW_CFA_def_cfa = 0x0c, DW_CFA_def_cfa_register = 0x0d,
    DW_CFA_def_cfa_offset = 0x0e, DW_CFA_def_cfa_expression = 0x0f, DW_CFA_expression = 0x10,
    DW_CFA_offset_extended_sf = 0x11, DW_CFA_def_cfa_sf = 0x12, DW_CFA_def_cfa_offset_sf = 0x13,
    DW_CFA_val_offset = 0x14, DW_CFA_val_offset_sf = 0x15, DW_CFA_val_expression = 0x16,
    DW_CFA_GNU_window_save = 0x2d, DW_CFA_AARCH64_negate_ra_state = 0x2d, DW_CFA_GNU_args_size = 0x2e,
    DW_CFA_GNU_negative_offset_extended = 0x2f
};

enum { REMEMBERED_STATES = 8 };

struct program {
    const struct cie* cie;
    struct row_state state;
    struct row_state initial; /* after the CIE's instructions, for restore */
    struct row_state remembered[REMEMBERED_STATES];
    int depth;
    int broken; /* a state stack misuse: every row after it is a stop */
    uintptr_t pc;
};

static struct column* columnOf(struct program* p, uint64_t reg) {
    if (reg == p->cie->ra_register) return &p->state.ra;
    if (reg == REG_FP) return &p->state.fp;
    return NULL;
}

static const struct column* initialColumn(const struct program* p, uint64_t reg) {
    return reg == p->cie->ra_register ? &p->initial.ra : &p->initial.fp;
}

static void setColumn(struct program* p, uint64_t reg, enum column_kind kind, int64_t offset) {
    struct column* column = columnOf(p, reg);
    if (column == NULL) return;
    column->kind = kind;
    column->offset = offset;
}

static void skipBlock(struct cursor* c) {
    const uint64_t length = uleb(c);
    if (!c->ok || (uint64_t)(c->end - c->at) < length) {
        c->ok = 0;
        return;
    }
    c->at += length;
}

static struct unwind_rule currentRule(const struct program* p) {
    return p->broken ? UNWIND_STOP : ruleOf(&p->state, p->cie);
}

/* Runs instructions; with b, emits a row for each range they close. */
static void run(struct program* p, struct cursor* c, struct builder* b, uintptr_t data_base) {
    while (c->ok && c->at < c->end) {
        const uint8_t op = u8(c);
        const uint8_t low = op & 0x3f;
        uint64_t advance = 0;
        switch (op & 0xc0) {
            case DW_CFA_advance_loc: advance = low; goto advance_by;
            case DW_CFA_offset: setColumn(p, low, AT_OFFSET, (int64_t)uleb(c) * p->cie->data_align); continue;
            case DW_CFA_restore: setColumn(p, low, initialColumn(p, low)->kind, initialColumn(p, low)->offset); continue;
            default: break;
        }
        switch (op) {
            case DW_CFA_nop: break;
            case DW_CFA_set_loc: {
                const uintptr_t to = encoded(c, p->cie->fde_encoding, data_base);
                if (b != NULL) emit(b, p->pc, currentRule(p));
                p->pc = to;
                break;
            }
            case DW_CFA_advance_loc1: advance = u8(c); goto advance_by;
            case DW_CFA_advance_loc2: { uint16_t v; take(c, 2, &v); advance = v; goto advance_by; }
            case DW_CFA_advance_loc4: { uint32_t v; take(c, 4, &v); advance = v; goto advance_by; }
            case DW_CFA_offset_extended: {
                const uint64_t reg = uleb(c);
                setColumn(p, reg, AT_OFFSET, (int64_t)uleb(c) * p->cie->data_align);
                break;
            }
            case DW_CFA_offset_extended_sf: {
                const uint64_t reg = uleb(c);
                setColumn(p, reg, AT_OFFSET, sleb(c) * p->cie->data_align);
                break;
            }
            case DW_CFA_GNU_negative_offset_extended: {
                const uint64_t reg = uleb(c);
                setColumn(p, reg, AT_OFFSET, -(int64_t)uleb(c) * p->cie->data_align);
                break;
            }
            case DW_CFA_restore_extended: {
                const uint64_t reg = uleb(c);
                if (columnOf(p, reg) != NULL) *columnOf(p, reg) = *initialColumn(p, reg);
                break;
            }
            case DW_CFA_undefined: setColumn(p, uleb(c), UNDEFINED, 0); break;
            case DW_CFA_same_value: setColumn(p, uleb(c), SAME, 0); break;
            case DW_CFA_register: {
                const uint64_t reg = uleb(c);
                (void)uleb(c);
                setColumn(p, reg, OTHER, 0);
                break;
            }
            case DW_CFA_val_offset: case DW_CFA_val_offset_sf: {
                const uint64_t reg = uleb(c);
                if (op == DW_CFA_val_offset) (void)uleb(c); else (void)sleb(c);
                setColumn(p, reg, OTHER, 0);
                break;
            }
            case DW_CFA_expression: case DW_CFA_val_expression: {
                const uint64_t reg = uleb(c);
                skipBlock(c);
                setColumn(p, reg, OTHER, 0);
                break;
            }
            case DW_CFA_remember_state:
                if (p->depth == REMEMBERED_STATES) p->broken = 1;
                else p->remembered[p->depth++] = p->state;
                break;
            case DW_CFA_restore_state:
                if (p->depth == 0) p->broken = 1;
                else {
                    /* The CFA rule is remembered with the columns. */
                    p->state = p->remembered[--p->depth];
                }
                break;
            case DW_CFA_def_cfa:
                p->state.cfa_register = (int)uleb(c);
                p->state.cfa_offset = (int64_t)uleb(c);
                break;
            case DW_CFA_def_cfa_sf:
                p->state.cfa_register = (int)uleb(c);
                p->state.cfa_offset = sleb(c) * p->cie->data_align;
                break;
            case DW_CFA_def_cfa_register: p->state.cfa_register = (int)uleb(c); break;
            case DW_CFA_def_cfa_offset: p->state.cfa_offset = (int64_t)uleb(c); break;
            case DW_CFA_def_cfa_offset_sf: p->state.cfa_offset = sleb(c) * p->cie->data_align; break;
            case DW_CFA_def_cfa_expression:
                skipBlock(c);
                p->state.cfa_register = -1;
                break;
            case DW_CFA_GNU_args_size: (void)uleb(c); break;
#if defined(__aarch64__)
            /* A signed return address is stripped when it is loaded. */
            case DW_CFA_AARCH64_negate_ra_state: break;
#else
            case DW_CFA_GNU_window_save: p->broken = 1; break;
#endif
            default: c->ok = 0; return;
        }
        continue;
    advance_by:
        if (b != NULL) emit(b, p->pc, currentRule(p));
        p->pc += advance * p->cie->code_align;
    }
}

/* ------------------------------------------------------------------------
 * CIEs and FDEs
 * ---------------------------------------------------------------------- */

/* One record's extent: its length word and what follows. */
static int recordAt(const uint8_t* at, const struct cursor* bounds, struct cursor* body) {
    struct cursor c = {at, bounds->end, at >= bounds->at && at < bounds->end};
    uint32_t length32 = 0;
    take(&c, 4, &length32);
    uint64_t length = length32;
    if (length32 == 0xffffffffu) take(&c, 8, &length);
    if (!c.ok || length == 0 || (uint64_t)(c.end - c.at) < length) return 0;
    *body = (struct cursor){c.at, c.at + length, 1};
    return 1;
}

static int parseCie(const uint8_t* at, const struct cursor* bounds, uintptr_t data_base, struct cie* out) {
    struct cursor c;
    if (!recordAt(at, bounds, &c)) return 0;
    uint32_t id = 1;
    take(&c, 4, &id);
    const uint8_t version = u8(&c);
    if (id != 0 || (version != 1 && version != 3 && version != 4)) return 0;
    const char* augmentation = (const char*)c.at;
    const size_t room = (size_t)(c.end - c.at);
    const size_t length = strnlen(augmentation, room);
    if (length == room) return 0;
    c.at += length + 1;
    if (version == 4) {
        if (u8(&c) != sizeof(void*) || u8(&c) != 0) return 0;
    }
    memset(out, 0, sizeof *out);
    out->code_align = uleb(&c);
    out->data_align = sleb(&c);
    out->ra_register = version == 1 ? u8(&c) : uleb(&c);
    out->fde_encoding = DW_EH_PE_absptr;
    if (augmentation[0] == 'z') {
        const uint64_t data_length = uleb(&c);
        if (!c.ok || (uint64_t)(c.end - c.at) < data_length) return 0;
        const uint8_t* instructions = c.at + data_length;
        /* An unknown letter ends the reading; its data is skipped by length. */
        int known = 1;
        for (const char* a = augmentation + 1; *a != '\0' && known && c.ok; ++a) {
            switch (*a) {
                case 'L': (void)u8(&c); break;
                case 'R': out->fde_encoding = u8(&c); break;
                case 'P': {
                    const uint8_t encoding = u8(&c);
                    (void)encoded(&c, encoding & 0x7f, data_base);
                    break;
                }
                case 'S': out->signal_frame = 1; break;
                case 'B': case 'G': break;
                default: known = 0; break;
            }
        }
        c.at = instructions;
        out->has_augmentation_data = 1;
    } else if (augmentation[0] != '\0') {
        return 0;
    }
    if (!c.ok || out->code_align == 0) return 0;
    out->instructions = c.at;
    out->end = c.end;
    return 1;
}

static void initialState(struct program* p, const struct cie* cie, uintptr_t data_base) {
    memset(p, 0, sizeof *p);
    p->cie = cie;
    p->state.cfa_register = -1;
    p->state.ra.kind = SAME;
    p->state.fp.kind = SAME;
    struct cursor c = {cie->instructions, cie->end, 1};
    run(p, &c, NULL, data_base);
    if (!c.ok) p->broken = 1;
    p->initial = p->state;
}

/* Runs one FDE, emitting its rows and a stop where it ends; else why it
 * was left out. */
static int buildFde(const uint8_t* at, const struct cursor* bounds, uintptr_t data_base, struct builder* b,
                    struct cie* cie_cache, const uint8_t** cached_cie) {
    struct cursor c;
    if (!recordAt(at, bounds, &c)) return UNWIND_REFUSED_FDE;
    const uint8_t* id_field = c.at;
    uint32_t cie_offset = 0;
    take(&c, 4, &cie_offset);
    if (!c.ok || cie_offset == 0 || cie_offset > (uintptr_t)id_field) return UNWIND_REFUSED_FDE;
    const uint8_t* cie_at = id_field - cie_offset;
    if (cie_at != *cached_cie) {
        /* A refused CIE leaves the cached one whole. */
        struct cie parsed;
        if (!parseCie(cie_at, bounds, data_base, &parsed)) return UNWIND_REFUSED_CIE;
        *cie_cache = parsed;
        *cached_cie = cie_at;
    }
    const uintptr_t pc_begin = encoded(&c, cie_cache->fde_encoding, data_base);
    const uintptr_t pc_range = encoded(&c, cie_cache->fde_encoding & 0x0f, data_base);
    if (cie_cache->has_augmentation_data) skipBlock(&c);
    if (!c.ok || pc_range == 0 || pc_begin + pc_range < pc_begin) return UNWIND_REFUSED_FDE;
    struct program p;
    initialState(&p, cie_cache, data_base);
    p.pc = pc_begin;
    run(&p, &c, b, data_base);
    if (!c.ok || p.pc > pc_begin + pc_range) {
        /* Instructions it could not read: the whole function is a stop. */
        emit(b, pc_begin, UNWIND_STOP);
    } else {
        emit(b, p.pc, currentRule(&p));
    }
    emit(b, pc_begin + pc_range, UNWIND_STOP);
    return ACCEPTED;
}

/* ------------------------------------------------------------------------
 * The header's search table
 * ---------------------------------------------------------------------- */
struct search_table {
    const uint8_t* entries;
    uint64_t count;
    uint8_t encoding;
    uintptr_t header;
    size_t entry_size;
};

static size_t encodedSize(uint8_t encoding) {
    switch (encoding & 0x0f) {
        case DW_EH_PE_udata2: case DW_EH_PE_sdata2: return 2;
        case DW_EH_PE_udata4: case DW_EH_PE_sdata4: return 4;
        case DW_EH_PE_absptr: case DW_EH_PE_udata8: case DW_EH_PE_sdata8: return 8;
        default: return 0;
    }
}

static int readHeader(const uint8_t* header, const struct cursor* bounds, struct search_table* out) {
    struct cursor c = {header, bounds->end, header >= bounds->at && header < bounds->end};
    const uint8_t version = u8(&c);
    const uint8_t frame_encoding = u8(&c);
    const uint8_t count_encoding = u8(&c);
    const uint8_t table_encoding = u8(&c);
    if (!c.ok || version != 1) return UNWIND_REFUSED_HEADER;
    if (count_encoding == DW_EH_PE_omit || table_encoding == DW_EH_PE_omit) return UNWIND_REFUSED_NO_SEARCH_TABLE;
    (void)encoded(&c, frame_encoding, (uintptr_t)header);
    out->count = encoded(&c, count_encoding, (uintptr_t)header);
    out->entry_size = 2 * encodedSize(table_encoding);
    /* Entries must be of a fixed size to be a table at all. */
    if (!c.ok || out->entry_size == 0 || (table_encoding & 0x70) != DW_EH_PE_datarel) return UNWIND_REFUSED_HEADER;
    if (out->count > (uint64_t)(c.end - c.at) / out->entry_size) return UNWIND_REFUSED_HEADER;
    out->entries = c.at;
    out->encoding = table_encoding;
    out->header = (uintptr_t)header;
    return ACCEPTED;
}

static void buildAll(const struct search_table* t, const struct cursor* bounds, struct builder* b) {
    struct cie cie;
    const uint8_t* cached_cie = NULL;
    for (uint64_t i = 0; i < t->count; ++i) {
        struct cursor entry = {t->entries + i * t->entry_size, t->entries + (i + 1) * t->entry_size, 1};
        (void)encoded(&entry, t->encoding, t->header);
        const uintptr_t fde = encoded(&entry, t->encoding, t->header);
        int refusal = UNWIND_REFUSED_FDE;
        if (entry.ok && fde >= (uintptr_t)bounds->at && fde < (uintptr_t)bounds->end)
            refusal = buildFde((const uint8_t*)fde, bounds, t->header, b, &cie, &cached_cie);
        if (refusal == UNWIND_REFUSED_CIE) ++b->cie_refused;
        else if (refusal == UNWIND_REFUSED_FDE) ++b->fde_refused;
    }
    /* Past the last range, nothing is known (an FDE that overlapped the
     * one before it may have left a rule last). */
    if (b->count > 0 && !sameRule(b->last, UNWIND_STOP)) emit(b, b->base + b->high + 1, UNWIND_STOP);
}

/* Why the listed FDEs gave no row: the commoner fault of those left out;
 * with none left out, their rows all lay outside the object's offsets. */
static int emptyReason(const struct search_table* t, const struct builder* b) {
    if (t->count == 0) return UNWIND_REFUSED_NO_FDES;
    return b->cie_refused > b->fde_refused ? UNWIND_REFUSED_CIE : UNWIND_REFUSED_FDE;
}

/* The most rows the listed FDEs can give: one per byte of their records,
 * and the stops between them. */
static uint64_t mostRows(const struct search_table* t, const struct cursor* bounds) {
    uint64_t rows = 1;
    for (uint64_t i = 0; i < t->count; ++i) {
        struct cursor entry = {t->entries + i * t->entry_size, t->entries + (i + 1) * t->entry_size, 1};
        (void)encoded(&entry, t->encoding, t->header);
        const uintptr_t fde = encoded(&entry, t->encoding, t->header);
        struct cursor body;
        if (entry.ok && fde >= (uintptr_t)bounds->at && fde < (uintptr_t)bounds->end &&
            recordAt((const uint8_t*)fde, bounds, &body))
            rows += (uint64_t)(body.end - body.at) + 2;
    }
    return rows;
}

/* ------------------------------------------------------------------------
 * One rule without a table: the FDE that covers pc, found by a binary
 * search of the header's table (sorted by address), run as a probe.
 * ---------------------------------------------------------------------- */

static const uint8_t* headerOf(const ElfW(Phdr) * phdr, int phnum, uintptr_t base) {
    const uint8_t* header = NULL;
    for (int i = 0; i < phnum; ++i)
        if (phdr[i].p_type == PT_GNU_EH_FRAME) header = (const uint8_t*)(base + phdr[i].p_vaddr);
    return header;
}

/* Entry i of the search table: its initial location and its FDE. */
static int searchEntry(const struct search_table* t, uint64_t i, uintptr_t* begin, uintptr_t* fde) {
    struct cursor entry = {t->entries + i * t->entry_size, t->entries + (i + 1) * t->entry_size, 1};
    *begin = encoded(&entry, t->encoding, t->header);
    *fde = encoded(&entry, t->encoding, t->header);
    return entry.ok;
}

int vorlap_unwind_rule_direct(const ElfW(Phdr) * phdr, int phnum, uintptr_t base, uintptr_t start, uintptr_t end,
                              uintptr_t pc, struct unwind_rule* out) {
    const uint8_t* header = headerOf(phdr, phnum, base);
    if (header == NULL || start >= end) return 0;
    const struct cursor bounds = {(const uint8_t*)start, (const uint8_t*)end, 1};
    struct search_table t;
    if (readHeader(header, &bounds, &t) != ACCEPTED || t.count == 0) return 0;
    uintptr_t begin = 0, fde = 0;
    *out = UNWIND_STOP;
    if (!searchEntry(&t, 0, &begin, &fde)) return 0;
    if (begin > pc) return 1;
    /* The last entry that begins at or below pc. */
    uint64_t low = 0, size = t.count;
    while (size > 1) {
        const uint64_t half = size / 2;
        if (!searchEntry(&t, low + half, &begin, &fde)) return 0;
        if (begin <= pc) low += half;
        size -= half;
    }
    if (pc < base || pc - base > UINT32_MAX) return 1;
    /* An FDE the table would leave out gives no rows: the one listed
     * before it has the say, as in the table. A few, for entries that
     * share a start. */
    for (uint64_t tried = 0; tried < 8 && tried <= low; ++tried) {
        if (!searchEntry(&t, low - tried, &begin, &fde)) return 0;
        if (fde < start || fde >= end) continue;
        struct builder b = {.base = base, .probe = 1, .probe_offset = (uint32_t)(pc - base),
                            .probe_rule = UNWIND_STOP};
        struct cie cie;
        const uint8_t* cached_cie = NULL;
        if (buildFde((const uint8_t*)fde, &bounds, t.header, &b, &cie, &cached_cie) != ACCEPTED) continue;
        *out = b.probe_rule;
        return 1;
    }
    return 1;
}

static void* mapBytes(size_t bytes) {
    void* memory = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? NULL : memory;
}

/* The distinct rules, found through a scratch hash, into distinct and
 * *found; the index of each row's rule in indexes. Too large with more
 * than 65536 distinct rules, which an index cannot tell apart. */
static int distinctRules(const struct unwind_rule* rules, uint32_t count, struct unwind_rule* distinct,
                         uint16_t* indexes, uint32_t* found) {
    uint32_t slots = 1024;
    while (slots < 2 * count && slots < (1u << 18)) slots *= 2;
    uint32_t* hash = mapBytes(slots * sizeof(uint32_t)); /* distinct index + 1; 0 empty */
    if (hash == NULL) return UNWIND_REFUSED_NO_MEMORY;
    *found = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const struct unwind_rule r = rules[i];
        uint64_t key = (uint64_t)(uint32_t)r.cfa << 32 | (uint64_t)(uint16_t)r.ra << 16 | (uint16_t)r.fp;
        uint32_t at = (uint32_t)((key * 0x9e3779b97f4a7c15u) >> 40) & (slots - 1);
        while (hash[at] != 0 && !sameRule(distinct[hash[at] - 1], r)) at = (at + 1) & (slots - 1);
        if (hash[at] == 0) {
            /* Half the slots stay empty, so that every probe ends. */
            if (*found == 65536 || *found + 1 > slots / 2) {
                munmap(hash, slots * sizeof(uint32_t));
                return UNWIND_REFUSED_TOO_LARGE;
            }
            distinct[*found] = r;
            hash[at] = ++*found;
        }
        indexes[i] = (uint16_t)(hash[at] - 1);
    }
    munmap(hash, slots * sizeof(uint32_t));
    return ACCEPTED;
}

/* The rows, laid out after a copy of the descriptor as starts, indexes,
 * then the distinct rules, which are found into their place while the
 * indexes are written. */
#define DESCRIPTOR_BYTES ((sizeof(struct unwind_table) + 7) & ~(size_t)7)

static int keep(const struct builder* b, struct unwind_table* out) {
    const size_t starts_bytes = (size_t)b->count * sizeof(uint32_t);
    const size_t indexes_bytes = ((size_t)b->count * sizeof(uint16_t) + 7) & ~(size_t)7;
    const size_t most_bytes =
        DESCRIPTOR_BYTES + starts_bytes + indexes_bytes + (size_t)b->count * sizeof(struct unwind_rule);
    char* memory = mapBytes(most_bytes);
    if (memory == NULL) return UNWIND_REFUSED_NO_MEMORY;
    uint32_t* starts = (uint32_t*)(memory + DESCRIPTOR_BYTES);
    uint16_t* indexes = (uint16_t*)((char*)starts + starts_bytes);
    struct unwind_rule* rules = (struct unwind_rule*)((char*)indexes + indexes_bytes);
    uint32_t distinct = 0;
    const int refusal = distinctRules(b->rules, b->count, rules, indexes, &distinct);
    if (refusal != ACCEPTED) {
        munmap(memory, most_bytes);
        return refusal;
    }
    const size_t bytes =
        DESCRIPTOR_BYTES + starts_bytes + indexes_bytes + (size_t)distinct * sizeof(struct unwind_rule);
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t kept = (bytes + page - 1) / page * page;
    memcpy(starts, b->starts, starts_bytes);
    if (kept < most_bytes) munmap(memory + kept, most_bytes - kept);
    out->count = b->count;
    out->starts = starts;
    out->indexes = indexes;
    out->rules = rules;
    out->memory = memory;
    out->bytes = kept;
    memcpy(memory, out, sizeof *out);
    return ACCEPTED;
}

static int build(const ElfW(Phdr) * phdr, int phnum, uintptr_t base, uintptr_t start, uintptr_t end,
                 struct unwind_table* out) {
    const uint8_t* header = headerOf(phdr, phnum, base);
    if (header == NULL) return UNWIND_REFUSED_NO_EH_FRAME_HDR;
    if (start >= end) return UNWIND_REFUSED_HEADER;
    /* Every read stays inside the object's mapped segments. */
    const struct cursor bounds = {(const uint8_t*)start, (const uint8_t*)end, 1};
    struct search_table table;
    const int refusal = readHeader(header, &bounds, &table);
    if (refusal != ACCEPTED) return refusal;

    const uint64_t capacity = mostRows(&table, &bounds);
    if (capacity > UINT32_MAX / 2) return UNWIND_REFUSED_TOO_LARGE;
    const size_t scratch_bytes = (size_t)capacity * (sizeof(uint32_t) + sizeof(struct unwind_rule));
    void* scratch = mapBytes(scratch_bytes);
    if (scratch == NULL) return UNWIND_REFUSED_NO_MEMORY;
    struct builder b = {.base = base, .capacity = (uint32_t)capacity, .starts = scratch,
                        .rules = (struct unwind_rule*)((uint32_t*)scratch + capacity)};
    buildAll(&table, &bounds, &b);
    const int kept = b.overflow ? UNWIND_REFUSED_TOO_LARGE : b.count == 0 ? emptyReason(&table, &b) : keep(&b, out);
    munmap(scratch, scratch_bytes);
    return kept;
}

/* ------------------------------------------------------------------------
 * What the builds and drops came to: relaxed counters, since builds run
 * on any thread and a reader wants figures, not an order.
 * ---------------------------------------------------------------------- */
static struct unwind_statistics statistics;

#define COUNT(field, delta) __atomic_fetch_add(&statistics.field, (delta), __ATOMIC_RELAXED)

static unsigned long long nanoseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long long)now.tv_sec * 1000000000ull + (unsigned long long)now.tv_nsec;
}

int vorlap_unwind_header_present(const ElfW(Phdr) * phdr, int phnum) { return headerOf(phdr, phnum, 0) != NULL; }

int vorlap_unwind_table_try(const ElfW(Phdr) * phdr, int phnum, uintptr_t base, uintptr_t start, uintptr_t end,
                            struct unwind_table* out) {
    const unsigned long long began = nanoseconds();
    memset(out, 0, sizeof *out);
    out->base = base;
    const int refusal = build(phdr, phnum, base, start, end, out);
    COUNT(build_nanoseconds, nanoseconds() - began);
    return refusal == ACCEPTED ? -1 : refusal;
}

void vorlap_unwind_table_count(const struct unwind_table* table) {
    COUNT(tables, 1);
    COUNT(rules, table->count);
    COUNT(bytes, table->bytes);
}

void vorlap_unwind_count_refusal(int reason) {
    if (reason >= 0 && reason < UNWIND_REFUSAL_COUNT) COUNT(refused[reason], 1);
}

int vorlap_unwind_table_build(const ElfW(Phdr) * phdr, int phnum, uintptr_t base, uintptr_t start, uintptr_t end,
                              struct unwind_table* out) {
    const int refusal = vorlap_unwind_table_try(phdr, phnum, base, start, end, out);
    if (refusal >= 0) {
        vorlap_unwind_count_refusal(refusal);
        return 0;
    }
    vorlap_unwind_table_count(out);
    return 1;
}

void vorlap_unwind_table_drop(struct unwind_table* table) {
    if (table->memory == NULL) return;
    const uint32_t count = table->count;
    const size_t bytes = table->bytes;
    madvise(table->memory, bytes, MADV_DONTNEED);
    COUNT(tables, -1u);
    COUNT(rules, -(unsigned long)count);
    COUNT(bytes, -(unsigned long)bytes);
    table->memory = NULL;
}

void vorlap_unwind_table_discard(struct unwind_table* table) {
    if (table->memory == NULL) return;
    munmap(table->memory, table->bytes);
    table->memory = NULL;
}

void vorlap_unwind_statistics(struct unwind_statistics* out) {
    out->tables = __atomic_load_n(&statistics.tables, __ATOMIC_RELAXED);
    out->rules = __atomic_load_n(&statistics.rules, __ATOMIC_RELAXED);
    out->bytes = __atomic_load_n(&statistics.bytes, __ATOMIC_RELAXED);
    out->build_nanoseconds = __atomic_load_n(&statistics.build_nanoseconds, __ATOMIC_RELAXED);
    for (int reason = 0; reason < UNWIND_REFUSAL_COUNT; ++reason)
        out->refused[reason] = __atomic_load_n(&statistics.refused[reason], __ATOMIC_RELAXED);
}

static const char* const refusal_texts[] = {
    [UNWIND_REFUSED_NO_EH_FRAME_HDR] = "no .eh_frame_hdr",
    [UNWIND_REFUSED_HEADER] = ".eh_frame_hdr not understood",
    [UNWIND_REFUSED_NO_SEARCH_TABLE] = "no search table",
    [UNWIND_REFUSED_NO_FDES] = "no FDE listed",
    [UNWIND_REFUSED_CIE] = "CIE refused",
    [UNWIND_REFUSED_FDE] = "FDE out of bounds or unreadable",
    [UNWIND_REFUSED_TOO_LARGE] = "too large",
    [UNWIND_REFUSED_NO_MEMORY] = "no memory",
};
_Static_assert(sizeof refusal_texts / sizeof refusal_texts[0] == UNWIND_REFUSAL_COUNT, "a text for every refusal");

const char* vorlap_unwind_refusal_text(int reason) {
    if (reason < 0 || reason >= UNWIND_REFUSAL_COUNT || refusal_texts[reason] == NULL) return "unknown refusal";
    return refusal_texts[reason];
}
