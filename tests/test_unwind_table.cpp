// Unwind tables refused for each reason, from small unwind images written
// into a buffer with one fault each (fake program headers over it), and
// the program's own table: built, counted, dropped and read as stops. A
// rule looked up without a table (the FDE found through the header's
// search table) is the table's rule, in the images and at every row of
// real objects; it needs only a header it understands.
#include <gtest/gtest.h>
#include <link.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "objects/elf_view.h"
#include "unwind/unwind_table.h"

namespace {

#if defined(__x86_64__)
// DWARF's register numbers for the stack pointer and the return address (on x86-64 a column of its
// own, not a real register). The images use them in the CIE's return address field and in its
// instructions.
constexpr uint8_t reg_sp = 7, reg_ra = 16;
#elif defined(__aarch64__)
// On AArch64 the return address column is x30, the link register.
constexpr uint8_t reg_sp = 31, reg_ra = 30;
#endif

// What the images are written with.
constexpr uint8_t DW_EH_PE_uleb128 = 0x01, DW_EH_PE_udata4 = 0x03, DW_EH_PE_sdata4 = 0x0b, DW_EH_PE_pcrel = 0x10,
                  DW_EH_PE_datarel = 0x30, DW_EH_PE_omit = 0xff;
// The first two opcodes keep an operand in their low six bits, so the code ORs it in:
// DW_CFA_advance_loc | 4 is one byte that advances by four code alignment units. The other two
// take their operands as ULEB128 bytes that follow.
constexpr uint8_t DW_CFA_advance_loc = 0x40, DW_CFA_offset = 0x80, DW_CFA_def_cfa = 0x0c,
                  DW_CFA_def_cfa_offset = 0x0e;

// Negative, so that it equals no reason index: the loop over the reasons then expects every
// refusal count unchanged for such a case.
constexpr int built = -1;     // a case that gives a table
// Shares the value -1 with built, but the two never meet: this one is used in Layout::entries,
// where a value from 0 up is an index into fdes, and built in Case::reason.
constexpr int cie_entry = -1; // a search table entry at the CIE
constexpr int outside = -2;   // a search table entry past the segments

// The defaults describe a CIE that the builder accepts; a case changes one field to make it
// refused. In .eh_frame an id of zero is what marks an entry as a CIE rather than an FDE.
struct Cie {
    uint32_t id = 0;
    uint8_t version = 1;
    const char* augmentation = "zR";
    // The factor applied to each DW_CFA_advance_loc operand; at 1, advances count bytes.
    uint64_t code_align = 1;
};

// One function's entry. Zero in length or cie_pointer means that write() works out the right
// value, so a zero cannot itself be asked for as a wrong one.
struct Fde {
    int cie = 0;
    uint32_t length = 0;    // 0: its own
    // May be negative: -(1 << 20) puts the function far below the buffer's start.
    int64_t code = 0;       // where its function lies, from the code area
    int32_t range = 32;
    // Stored as the distance back from the pointer field to the CIE, so a large value such as 1 <<
    // 20 leads to an address before the image.
    int64_t cie_pointer = 0; // 0: its CIE's
    std::vector<uint8_t> instructions;
};

// Moves only the bounds passed as start and end; the buffer's contents stay the same and well
// formed.
enum class Segments { whole, start_after_header, end_before_header };

// The CIEs' rule: the CFA 16 above the stack pointer, the return address
// just below it.
const unwind_rule cie_rule = {(16 << 2) | UNWIND_CFA_SP, -1, 0};

// What write() turns into bytes. The defaults give one CIE, one FDE of 32 bytes and one search
// table entry for it. The FDEs written and the entries listed are separate, so the search table
// can list fewer FDEs, a CIE, or an address outside the image.
struct Layout {
    bool eh_frame_hdr = true;
    uint8_t header_version = 1;
    uint8_t count_encoding = DW_EH_PE_udata4;
    uint8_t table_encoding = DW_EH_PE_datarel | DW_EH_PE_sdata4;
    // Lets the header claim more than is there: 1 << 24 entries of 8 bytes would be 128 MiB, far
    // past the end of the image.
    int64_t listed = -1; // the header's count; -1: its entries'
    std::vector<Cie> cies{Cie{}};
    std::vector<Fde> fdes{Fde{}};
    std::vector<int> entries{0}; // an FDE's index, cie_entry or outside
    Segments segments = Segments::whole;
};

struct Bytes {
    std::vector<uint8_t> data;
    void u8(uint8_t v) { data.push_back(v); }
    // Copies the bytes in the host's order, which is the order the reader in the same process
    // expects.
    void u32(uint32_t v) { data.insert(data.end(), (const uint8_t*)&v, (const uint8_t*)&v + 4); }
    // Seven bits a byte, lowest first, the top bit set while more follow: 300 becomes 0xac 0x02.
    // The do-while makes zero one byte rather than none.
    void uleb(uint64_t v) {
        do {
            u8((uint8_t)((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
            v >>= 7;
        } while (v != 0);
    }
    // Stops once what is left is only sign and bit 6 of the byte just taken agrees with it. For -8
    // the low bits are 0x78, the rest is -1 and bit 6 is set, so the single byte 0x78 is enough.
    void sleb(int64_t v) {
        for (bool more = true; more;) {
            const uint8_t low = v & 0x7f;
            v >>= 7;
            more = !((v == 0 && !(low & 0x40)) || (v == -1 && (low & 0x40)));
            u8((uint8_t)(low | (more ? 0x80 : 0)));
        }
    }
    // Overwrites four bytes written earlier as a placeholder; memcpy because the field may lie at
    // an unaligned offset.
    void put32(size_t at, uint32_t v) { memcpy(&data[at], &v, 4); }
    void align(size_t to) { data.resize((data.size() + to - 1) / to * to); }
};

// An object's unwind data in one buffer: .eh_frame at 0, .eh_frame_hdr
// after it, then the code area that the FDEs cover.
struct Image {
    // Owns the memory that start and end point into. Moving an Image keeps the vector's buffer and
    // so these addresses, but a copy would get a new buffer while its start and end still pointed
    // into the old one.
    std::vector<uint8_t> bytes;
    ElfW(Phdr) phdr[2]{};
    int phnum = 0;
    size_t header = 0, code = 0;
    // The program headers hold offsets from the buffer's start as their virtual addresses, so the
    // buffer's address serves as the load base.
    uintptr_t base() const { return (uintptr_t)bytes.data(); }
    uintptr_t start = 0, end = 0;

    int build(unwind_table* out) const { return vorlap_unwind_table_build(phdr, phnum, base(), start, end, out); }
    int direct(uintptr_t pc, unwind_rule* out) const {
        return vorlap_unwind_rule_direct(phdr, phnum, base(), start, end, pc, out);
    }
};

// Lays out the CIEs, the FDEs, a terminator, the header with its search table, then the code area.
// Fields whose value depends on something later are written as zero and patched. With the default
// layout the CIE takes bytes 0 to 21, the FDE 22 to 38, the header starts at 48, the code area at
// 128, and the image ends at 192.
Image write(const Layout& l) {
    Bytes b;
    std::vector<size_t> cie_at, fde_at;
    for (const Cie& cie : l.cies) {
        cie_at.push_back(b.data.size());
        b.u32(0);
        b.u32(cie.id);
        b.u8(cie.version);
        b.data.insert(b.data.end(), cie.augmentation, cie.augmentation + strlen(cie.augmentation) + 1);
        b.uleb(cie.code_align);
        // The data alignment factor, by which the operand of DW_CFA_offset is multiplied.
        b.sleb(-8);
        // Version 1 stores the return address register as a plain byte, later versions as ULEB128.
        // Both register numbers are below 128, so the byte comes out the same either way.
        if (cie.version == 1) b.u8(reg_ra);
        else b.uleb(reg_ra);
        // A leading 'z' announces a length and then the augmentation data, here the one byte that
        // 'R' asks for: how the FDEs encode their function addresses.
        if (cie.augmentation[0] == 'z') {
            b.uleb(1);
            b.u8(DW_EH_PE_pcrel | DW_EH_PE_sdata4);
        }
        b.u8(DW_CFA_def_cfa);
        b.uleb(reg_sp);
        b.uleb(16);
        b.u8(DW_CFA_offset | reg_ra);
        // Operand 1 times the data alignment of -8: the return address is saved at the CFA minus
        // 8, as cie_rule expects.
        b.uleb(1);
        // A length does not count its own four bytes: the default CIE, 22 bytes in all, gets 18.
        b.put32(cie_at.back(), (uint32_t)(b.data.size() - cie_at.back() - 4));
    }
    // The code area's offset, known once the header's size is: the FDEs'
    // fields that point there are patched in.
    std::vector<size_t> pc_fields;
    for (const Fde& fde : l.fdes) {
        fde_at.push_back(b.data.size());
        b.u32(0);
        const size_t pointer_field = b.data.size();
        // Counted back from this field, not from the FDE's start: in the default image the field
        // is at 26 and the CIE at 0, so 26 is written.
        b.u32(fde.cie_pointer != 0 ? (uint32_t)fde.cie_pointer : (uint32_t)(pointer_field - cie_at[fde.cie]));
        pc_fields.push_back(b.data.size());
        b.u32(0);
        b.u32((uint32_t)fde.range);
        // The length of the FDE's augmentation data, which is empty; it must be there for a CIE
        // whose augmentation starts with 'z'.
        b.uleb(0);
        b.data.insert(b.data.end(), fde.instructions.begin(), fde.instructions.end());
        b.put32(fde_at.back(), fde.length != 0 ? fde.length : (uint32_t)(b.data.size() - fde_at.back() - 4));
    }
    // A zero length ends .eh_frame, so a reader walking it in order stops before the header.
    b.u32(0);
    b.align(16);

    const size_t header = b.data.size();
    const size_t listed = l.listed >= 0 ? (size_t)l.listed : l.entries.size();
    // The header is 12 bytes and each entry 8; the sum is rounded up to 64. By default 48 + 12 + 8
    // = 68, which gives 128. It goes by the entries written, not by the count the header claims.
    const size_t code = (header + 12 + 8 * l.entries.size() + 63) / 64 * 64;
    b.u8(l.header_version);
    b.u8(DW_EH_PE_pcrel | DW_EH_PE_sdata4);
    b.u8(l.count_encoding);
    b.u8(l.table_encoding);
    // Where .eh_frame starts, relative to this field at header + 4. It starts at offset 0, so the
    // value is negative: -52 for a header at 48.
    b.u32((uint32_t)(0 - (header + 4)));
    // The count and the entries are written as four-byte values whatever the encoding bytes say,
    // so a case that changes an encoding changes that byte alone.
    b.u32((uint32_t)listed);
    // The end of the farthest function, in signed arithmetic because an FDE's code offset may be
    // negative; such an FDE leaves it at the code area's start.
    int64_t covered = (int64_t)code;
    for (const Fde& fde : l.fdes) covered = std::max<int64_t>(covered, (int64_t)code + fde.code + fde.range);
    const size_t past_end = ((size_t)covered + 63) / 64 * 64;
    for (int entry : l.entries) {
        // An outside entry points 64 bytes beyond the image's end, past the segments wherever the
        // layout puts that end.
        const size_t fde = entry == cie_entry ? cie_at[0] : entry == outside ? past_end + 64 : fde_at[entry];
        // An entry that names no FDE is given the code area's start as its function, so when it is
        // the only entry a lookup at that address lands on it.
        const int64_t function = entry >= 0 ? (int64_t)code + l.fdes[entry].code : (int64_t)code;
        b.u32((uint32_t)(function - (int64_t)header));
        b.u32((uint32_t)(fde - header));
    }
    // The function addresses are relative to their own fields: by default the field is at 30 and
    // the function at 128, so 98 is written.
    for (size_t i = 0; i < l.fdes.size(); ++i)
        b.put32(pc_fields[i], (uint32_t)((int64_t)code + l.fdes[i].code - (int64_t)pc_fields[i]));
    // Fills the code area with zeros. Nothing in it is run; the tests only use its addresses.
    b.data.resize(past_end);

    Image image;
    image.bytes = std::move(b.data);
    image.header = header;
    image.code = code;
    image.phdr[0].p_type = PT_LOAD;
    image.phdr[0].p_flags = PF_R | PF_X;
    image.phdr[0].p_filesz = image.phdr[0].p_memsz = image.bytes.size();
    image.phnum = 1;
    // Without the program header the .eh_frame_hdr bytes are still in the buffer, but nothing
    // leads to them.
    if (l.eh_frame_hdr) {
        image.phdr[1].p_type = PT_GNU_EH_FRAME;
        image.phdr[1].p_flags = PF_R;
        image.phdr[1].p_vaddr = header;
        image.phdr[1].p_filesz = image.phdr[1].p_memsz = 12 + 8 * l.entries.size();
        image.phnum = 2;
    }
    // Must come after the bytes are moved into the image, since base() reads its buffer. Starting
    // at header + 4 cuts off the header's first bytes; ending at header - 1 leaves the whole
    // header outside.
    image.start = image.base() + (l.segments == Segments::start_after_header ? header + 4 : 0);
    image.end = image.base() + (l.segments == Segments::end_before_header ? header - 1 : image.bytes.size());
    return image;
}

bool sameRule(const unwind_rule& a, const unwind_rule& b) { return a.cfa == b.cfa && a.ra == b.ra && a.fp == b.fp; }

// The counters belong to the process and carry over from one test to the next, so the tests
// compare two snapshots instead of expecting absolute values.
unwind_statistics statistics() {
    unwind_statistics s;
    vorlap_unwind_statistics(&s);
    return s;
}

bool sameStatistics(const unwind_statistics& a, const unwind_statistics& b) {
    if (a.tables != b.tables || a.rules != b.rules || a.bytes != b.bytes || a.build_nanoseconds != b.build_nanoseconds)
        return false;
    for (int reason = 0; reason < UNWIND_REFUSAL_COUNT; ++reason)
        if (a.refused[reason] != b.refused[reason]) return false;
    return true;
}

// ------------------------------------------------------------------------
// Each fault, alone in an otherwise well-formed image, and what it gives
// ------------------------------------------------------------------------
struct Case {
    const char* name;
    int reason; // or built
    // A plain function pointer, which lambdas without captures convert to; it edits a fresh
    // default Layout before that is written.
    void (*fault)(Layout&);
};

const Case cases[] = {
    {"well formed", built, [](Layout&) {}},
    {"no PT_GNU_EH_FRAME", UNWIND_REFUSED_NO_EH_FRAME_HDR, [](Layout& l) { l.eh_frame_hdr = false; }},
    {"header version 2", UNWIND_REFUSED_HEADER, [](Layout& l) { l.header_version = 2; }},
    {"header below the segments", UNWIND_REFUSED_HEADER,
     [](Layout& l) { l.segments = Segments::start_after_header; }},
    {"header past the segments", UNWIND_REFUSED_HEADER, [](Layout& l) { l.segments = Segments::end_before_header; }},
    {"search table entries of no fixed size", UNWIND_REFUSED_HEADER,
     [](Layout& l) { l.table_encoding = DW_EH_PE_datarel | DW_EH_PE_uleb128; }},
    {"search table entries not relative to the header", UNWIND_REFUSED_HEADER,
     [](Layout& l) { l.table_encoding = DW_EH_PE_pcrel | DW_EH_PE_sdata4; }},
    {"search table longer than the segments", UNWIND_REFUSED_HEADER, [](Layout& l) { l.listed = 1 << 24; }},
    {"count encoding omitted", UNWIND_REFUSED_NO_SEARCH_TABLE,
     [](Layout& l) { l.count_encoding = DW_EH_PE_omit; }},
    {"table encoding omitted", UNWIND_REFUSED_NO_SEARCH_TABLE,
     [](Layout& l) { l.table_encoding = DW_EH_PE_omit; }},
    {"no FDE listed", UNWIND_REFUSED_NO_FDES, [](Layout& l) { l.entries.clear(); }},
    {"FDE past the segments", UNWIND_REFUSED_FDE, [](Layout& l) { l.entries = {outside}; }},
    {"FDE longer than the segments", UNWIND_REFUSED_FDE, [](Layout& l) { l.fdes[0].length = 1u << 30; }},
    {"search table entry at a CIE", UNWIND_REFUSED_FDE, [](Layout& l) { l.entries = {cie_entry}; }},
    {"FDE covering no bytes", UNWIND_REFUSED_FDE, [](Layout& l) { l.fdes[0].range = 0; }},
    {"FDE's function below the object", UNWIND_REFUSED_FDE, [](Layout& l) { l.fdes[0].code = -(1 << 20); }},
    {"CIE id not zero", UNWIND_REFUSED_CIE, [](Layout& l) { l.cies[0].id = 7; }},
    {"CIE version 2", UNWIND_REFUSED_CIE, [](Layout& l) { l.cies[0].version = 2; }},
    {"CIE augmentation not understood", UNWIND_REFUSED_CIE, [](Layout& l) { l.cies[0].augmentation = "xR"; }},
    {"CIE code alignment zero", UNWIND_REFUSED_CIE, [](Layout& l) { l.cies[0].code_align = 0; }},
    {"CIE pointer before the segments", UNWIND_REFUSED_CIE, [](Layout& l) { l.fdes[0].cie_pointer = 1 << 20; }},
    {"two FDEs of a refused CIE beside one past the segments: the commoner fault", UNWIND_REFUSED_CIE,
     [](Layout& l) {
         // CIE 0 stays good but no FDE uses it. Two FDEs fail through CIE 1 and one entry fails as
         // an FDE, so the refusal, counted once for the whole table, goes to the CIE reason by two
         // to one.
         l.cies.push_back(Cie{});
         l.cies[1].version = 9;
         l.fdes = {Fde{}, Fde{}};
         l.fdes[0].cie = l.fdes[1].cie = 1;
         l.fdes[1].code = 64;
         l.entries = {0, 1, outside};
     }},
    {"one FDE past the segments beside a good one: built without it", built,
     [](Layout& l) { l.entries = {0, outside}; }},
};

TEST(UnwindTable, EachRefusalIsCountedUnderItsReason) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        c.fault(layout);
        const Image image = write(layout);
        const unwind_statistics before = statistics();
        // Without a table: the header refusals are the ones it cannot
        // tell past; a refused FDE or CIE leaves a stop; nothing counted.
        unwind_rule direct = {1, 1, 1};
        const int told = image.direct(image.base() + image.code, &direct);
        // These four reasons come from the header alone, so the lookup itself fails with 0. For
        // the others it succeeds and hands back UNWIND_STOP.
        const bool header_refused = c.reason == UNWIND_REFUSED_NO_EH_FRAME_HDR || c.reason == UNWIND_REFUSED_HEADER ||
                                    c.reason == UNWIND_REFUSED_NO_SEARCH_TABLE || c.reason == UNWIND_REFUSED_NO_FDES;
        EXPECT_EQ(told, header_refused ? 0 : 1);
        if (told) {
            EXPECT_TRUE(sameRule(direct, c.reason == built ? cie_rule : UNWIND_STOP));
        }
        if (c.reason == built) {
            // The function covers offsets 0 to 31, so 32 is the first byte past it.
            ASSERT_EQ(image.direct(image.base() + image.code + 32, &direct), 1);
            EXPECT_TRUE(sameRule(direct, UNWIND_STOP)) << "past its function, without a table";
        }
        EXPECT_TRUE(sameStatistics(statistics(), before)) << "a lookup without a table counts nothing";
        // Left uninitialized on purpose of the checks below: a refused build must itself set count
        // to 0 and memory to null.
        unwind_table table;
        const int result = image.build(&table);
        const unwind_statistics after = statistics();
        for (int reason = 0; reason < UNWIND_REFUSAL_COUNT; ++reason)
            EXPECT_EQ(after.refused[reason] - before.refused[reason], reason == c.reason ? 1u : 0u)
                << vorlap_unwind_refusal_text(reason);
        if (c.reason == built) {
            ASSERT_EQ(result, 1);
            EXPECT_EQ(after.tables, before.tables + 1);
            const unwind_rule* rule = vorlap_unwind_rule_at(&table, image.base() + image.code);
            ASSERT_NE(rule, nullptr);
            EXPECT_TRUE(sameRule(*rule, cie_rule));
            rule = vorlap_unwind_rule_at(&table, image.base() + image.code + 32);
            ASSERT_NE(rule, nullptr);
            EXPECT_TRUE(sameRule(*rule, UNWIND_STOP)) << "past its function";
            vorlap_unwind_table_drop(&table);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(table.count, 0u);
            EXPECT_EQ(table.memory, nullptr);
            EXPECT_EQ(after.tables, before.tables);
            EXPECT_EQ(after.bytes, before.bytes);
        }
    }
}

// One FDE whose rows each have a rule of their own: n advances, each to
// a CFA 8 higher, give n + 2 distinct rules with the stop after it.
Image distinctRules(uint32_t n) {
    Layout layout;
    Fde& fde = layout.fdes[0];
    // The advances take n bytes, so the last row starts at offset n and still has 16 bytes of the
    // function to cover.
    fde.range = (int32_t)n + 16;
    Bytes instructions;
    for (uint32_t i = 1; i <= n; ++i) {
        // Moves on one byte, as the code alignment is 1; row i then has its CFA at 16 + 8 * i
        // above the stack pointer.
        instructions.u8(DW_CFA_advance_loc | 1);
        instructions.u8(DW_CFA_def_cfa_offset);
        instructions.uleb(16 + 8 * (uint64_t)i);
    }
    fde.instructions = std::move(instructions.data);
    return write(layout);
}

// An index tells 65536 rules apart; a table of rows that all differ builds
// at any length up to that, a power of two included.
TEST(UnwindTable, DistinctRulesUpTo65536Build) {
    // Each count of advances gives two more rules, the CIE's own and the stop: 65534 makes exactly
    // 65536 and builds, 65535 makes 65537 and is refused.
    const struct {
        uint32_t advances;
        bool builds;
    } lengths[] = {{1022, true}, {4000, true}, {65534, true}, {65535, false}};
    for (const auto& length : lengths) {
        SCOPED_TRACE(length.advances + 2);
        const Image image = distinctRules(length.advances);
        // Without a table the count of rules does not matter.
        const unwind_rule highest = {(int32_t)((16 + 8 * length.advances) << 2) | UNWIND_CFA_SP, -1, 0};
        unwind_rule direct{};
        ASSERT_EQ(image.direct(image.base() + image.code + length.advances, &direct), 1);
        EXPECT_TRUE(sameRule(direct, highest));
        const unwind_statistics before = statistics();
        unwind_table table;
        const int result = image.build(&table);
        const unwind_statistics after = statistics();
        if (length.builds) {
            ASSERT_EQ(result, 1);
            // No two neighbouring rows share a rule, so the table has as many rows as there are
            // distinct rules.
            EXPECT_EQ(table.count, length.advances + 2);
            const unwind_rule* last = vorlap_unwind_rule_at(&table, image.base() + image.code + length.advances);
            ASSERT_NE(last, nullptr);
            EXPECT_TRUE(sameRule(*last, highest));
            vorlap_unwind_table_drop(&table);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(after.refused[UNWIND_REFUSED_TOO_LARGE], before.refused[UNWIND_REFUSED_TOO_LARGE] + 1);
            EXPECT_EQ(after.tables, before.tables);
            EXPECT_EQ(table.memory, nullptr);
        }
    }
}

// A CIE refused between two FDEs of another leaves the second FDE its own
// CIE's rules.
TEST(UnwindTable, ARefusedCieLeavesOtherFdesTheirOwn) {
    Layout layout;
    layout.cies.push_back(Cie{});
    // Refuses the middle FDE's CIE alone. The entries then go from CIE 0 to CIE 1 and back to CIE
    // 0, so rules kept over from the CIE read last would show up in the third function.
    layout.cies[1].code_align = 0;
    layout.fdes = {Fde{}, Fde{}, Fde{}};
    layout.fdes[1].cie = 1;
    layout.fdes[1].code = 64;
    layout.fdes[2].code = 128;
    // Four bytes in, the CFA moves from 16 to 32 above the stack pointer; 32 fits in one ULEB128
    // byte. The return address rule is untouched.
    layout.fdes[2].instructions = {DW_CFA_advance_loc | 4, DW_CFA_def_cfa_offset, 32};
    layout.entries = {0, 1, 2};
    const Image image = write(layout);
    unwind_table table;
    ASSERT_EQ(image.build(&table), 1);
    const uintptr_t third = image.base() + image.code + 128;
    const unwind_rule* rule = vorlap_unwind_rule_at(&table, third);
    ASSERT_NE(rule, nullptr);
    EXPECT_TRUE(sameRule(*rule, cie_rule));
    rule = vorlap_unwind_rule_at(&table, third + 4);
    ASSERT_NE(rule, nullptr);
    const unwind_rule after_advance = {(32 << 2) | UNWIND_CFA_SP, -1, 0};
    EXPECT_TRUE(sameRule(*rule, after_advance));
    vorlap_unwind_table_drop(&table);
}

// ------------------------------------------------------------------------
// A real object: the program itself
// ------------------------------------------------------------------------
int findProgram(struct dl_phdr_info* info, size_t, void* out) {
    // Called by dl_iterate_phdr for each loaded object. An empty path marks the program itself;
    // returning 1 ends the walk and becomes dl_iterate_phdr's own result, which the test checks.
    object_view o;
    if (!vorlap_read_object(info, &o) || o.path[0] != '\0') return 0;
    *static_cast<object_view*>(out) = o;
    return 1;
}

TEST(UnwindTable, TheProgramsTableIsCountedAndItsDropTakesItOut) {
    object_view program{};
    ASSERT_NE(dl_iterate_phdr(findProgram, &program), 0);
    const unwind_statistics before = statistics();
    unwind_table table;
    ASSERT_EQ(vorlap_unwind_table_build(program.phdr, program.phnum, program.base, program.start, program.end, &table),
              1);
    const unwind_statistics built_one = statistics();
    EXPECT_GT(table.count, 0u);
    EXPECT_GT(table.bytes, 0u);
    EXPECT_EQ(built_one.tables, before.tables + 1);
    // The rules statistic grows by the table's row count, and the drop must take the same amount
    // out again.
    EXPECT_EQ(built_one.rules, before.rules + table.count);
    EXPECT_EQ(built_one.bytes, before.bytes + table.bytes);
    EXPECT_GT(built_one.build_nanoseconds, before.build_nanoseconds);
    for (int reason = 0; reason < UNWIND_REFUSAL_COUNT; ++reason)
        EXPECT_EQ(built_one.refused[reason], before.refused[reason]);

    // An address certain to lie in the program's own code, used both before and after the drop.
    const uintptr_t pc = (uintptr_t)&findProgram;
    ASSERT_NE(vorlap_unwind_rule_at(&table, pc), nullptr);
    vorlap_unwind_table_drop(&table);
    const unwind_statistics dropped = statistics();
    EXPECT_EQ(dropped.tables, before.tables);
    EXPECT_EQ(dropped.rules, before.rules);
    EXPECT_EQ(dropped.bytes, before.bytes);
    EXPECT_EQ(table.memory, nullptr);
    // A reader that still holds the table reads its zeroed pages as stops.
    const unwind_rule* late = vorlap_unwind_rule_at(&table, pc);
    ASSERT_NE(late, nullptr);
    EXPECT_TRUE(sameRule(*late, UNWIND_STOP));

    vorlap_unwind_table_drop(&table);
    EXPECT_EQ(statistics().tables, before.tables) << "a second drop does nothing";
}

// Real objects: at the first, the middle and the last byte of every row,
// the rule found without a table is the table's.
struct Named {
    const char* part; // of its path; "" for the program
    object_view view;
    // Stays false when no loaded object matches, and the test then skips that name.
    bool found;
};

int findNamed(struct dl_phdr_info* info, size_t, void* out) {
    auto* named = static_cast<Named*>(out);
    object_view o;
    if (!vorlap_read_object(info, &o)) return 0;
    // The empty name needs its own comparison: strstr finds "" in any path, so it would match
    // whichever object came first.
    const bool match = named->part[0] == '\0' ? o.path[0] == '\0' : strstr(o.path, named->part) != nullptr;
    if (!match) return 0;
    named->view = o;
    named->found = true;
    return 1;
}

TEST(UnwindTable, RulesFoundWithoutATableAreTheTables) {
    for (const char* part : {"", "libc.so.6", "libstdc++.so.6", "libgcc_s.so.1"}) {
        SCOPED_TRACE(part[0] != '\0' ? part : "the program");
        Named named{part, {}, false};
        dl_iterate_phdr(findNamed, &named);
        if (!named.found) continue;
        const object_view& o = named.view;
        unwind_table table;
        ASSERT_EQ(vorlap_unwind_table_build(o.phdr, o.phnum, o.base, o.start, o.end, &table), 1);
        size_t compared = 0, differing = 0;
        // A row ends where the next one starts, so the last row, which has no next, is left out;
        // writing the bound as i + 1 also keeps an empty table from wrapping round.
        for (uint32_t i = 0; i + 1 < table.count; ++i) {
            const uintptr_t first = table.base + table.starts[i], last = table.base + table.starts[i + 1] - 1;
            // In a row of one byte all three addresses are the same, and it is simply compared
            // three times.
            for (uintptr_t pc : {first, first + (last - first) / 2, last}) {
                unwind_rule direct{};
                ASSERT_EQ(vorlap_unwind_rule_direct(o.phdr, o.phnum, o.base, o.start, o.end, pc, &direct), 1);
                const unwind_rule* from_table = vorlap_unwind_rule_at(&table, pc);
                ASSERT_NE(from_table, nullptr);
                ++compared;
                // The count goes up for each difference, but only the first five are printed in
                // full; the total is checked after the loop.
                if (!sameRule(direct, *from_table) && differing++ < 5)
                    ADD_FAILURE() << "at +0x" << std::hex << pc - o.base << ": without the table " << direct.cfa << "/"
                                  << direct.ra << "/" << direct.fp << ", the table's " << from_table->cfa << "/"
                                  << from_table->ra << "/" << from_table->fp;
            }
        }
        // Keeps the test from passing on a nearly empty table: three lookups a row means at least
        // 11 rows were compared.
        EXPECT_GT(compared, 30u);
        EXPECT_EQ(differing, 0u) << "of " << compared;
        vorlap_unwind_table_drop(&table);
    }
}

TEST(UnwindTable, EveryRefusalHasATextOfItsOwn) {
    std::set<std::string> texts;
    for (int reason = 0; reason < UNWIND_REFUSAL_COUNT; ++reason) {
        const char* text = vorlap_unwind_refusal_text(reason);
        ASSERT_NE(text, nullptr) << reason;
        EXPECT_NE(text[0], '\0') << reason;
        // insert() reports false for a text already in the set, which catches two reasons sharing
        // one.
        EXPECT_TRUE(texts.insert(text).second) << reason << ": " << text;
    }
    // The values just outside the range on both sides must still give a text, and one that belongs
    // to no real reason.
    for (int other : {-1, (int)UNWIND_REFUSAL_COUNT}) {
        const char* text = vorlap_unwind_refusal_text(other);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(texts.count(text), 0u) << other;
    }
}

}  // namespace
