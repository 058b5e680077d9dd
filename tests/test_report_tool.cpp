// vorlap-report's names for the frames of real tags: a library tracked at
// four frames makes a request three calls deep (a wrapper, a template
// member inlined into its caller, an exported function), and the tool
// names each frame of its tag (function, offset, line, the functions
// inlined there) from a stripped copy with its debug file found by
// build-id, from a copy with a debug link, and from the library itself, as
// eu-addr2line does from the library; from the stripped copy alone, it
// names what .dynsym holds and says what would name the rest.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "bookkeeping_tags.h"
#include "fake_jni_env.h"
#include "stand_in_jvm.h"
#include "test_support.h"
#include "vorlap/dbgmalloc.h"
#include "vorlap_imports.h"
#ifdef VORLAP_SYMBOLS_SQLITE
#include "sqlite3.h"
#endif

namespace {

using vorlap_test::readFile;
using vorlap_test::splitLines;

// The name the library is tracked under, which is also how its frames are spelled in a tag and the
// file name that another build is given in NamesComeOnlyFromTheDumpsBuild.
const char library_file[] = "libvorlap_symbols.so";

// A function's own name: "vorlap_symbols::Pool<long>::take(unsigned long)"
// is "take". eu-addr2line names an inlined function in full and the one
// that holds it by its DWARF name alone; the tool names both in full.
std::string ownName(std::string function) {
    // The argument list goes first, because a parameter type may hold "::" of its own and the
    // search for the last scope would then stop inside it. A name without either, such as
    // "symbols_request", comes back as it is.
    const size_t arguments = function.find('(');
    if (arguments != std::string::npos) function = function.substr(0, arguments);
    const size_t scope = function.rfind("::");
    return scope == std::string::npos ? function : function.substr(scope + 2);
}

// One function of a frame: its name and "file:line".
struct Named {
    // Equality compares own names, since the two readers spell an enclosing function differently,
    // but the whole place. A test that cares about the full demangled name has to compare the
    // function string itself.
    std::string function, place;
    bool operator==(const Named& o) const { return ownName(function) == ownName(o.function) && place == o.place; }
};
// gtest prints both sides of a failed comparison through this, so a mismatch shows as "function @
// file:line" rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const Named& n) { return out << n.function << " @ " << n.place; }

// The fixture's requests, tracked at four frames: their tags.
struct Tags {
    std::string request;  // through one wrapper and an inlined template member
    std::string table;    // through two wrappers
};

// Sets up tracking, loads the fixture library and makes one request through each of its two
// exported functions, reading the tag off the live block. A step that fails leaves the tag empty,
// so callers check for that or for the count of offsets. The library handle stays open, and a
// later call in the same process gets the library already loaded.
Tags trackedTags() {
    // Static, so that one environment serves the whole process however many tests call this, and
    // it is still there after the function returns.
    static vorlap_test::FakeJniEnv env(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(env.env());
    // The free list's own zeroed allocation shows that tracking is on. The count must be exactly
    // one on later calls too, so switching on may happen once per process.
    EXPECT_EQ(testjvm_count_calls(TESTJVM_CALLOC, vorlap::free_list_tag), 1u) << "tracking did not come on";
    // Category 57 and a depth of four frames; the dumps written further down repeat both as
    // "track=libvorlap_symbols.so:57:4". The order here matters: the library is named for
    // tracking, tracking is started, and then the library is loaded and asked for memory.
    EXPECT_EQ(vorlap_imports_track_frames(library_file, 57, 4), 1);
    vorlap_imports_start(nullptr);
    void* handle = dlopen(VORLAP_SYMBOLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    if (handle == nullptr) return {};
    Tags tags;
    // Pairs each exported function with the field its tag goes to, so both requests take the same
    // path through the loop.
    for (const auto& [function, out] : {std::pair<const char*, std::string*>{"symbols_request", &tags.request},
                                        std::pair<const char*, std::string*>{"symbols_table", &tags.table}}) {
        const auto request = reinterpret_cast<void* (*)(size_t)>(dlsym(handle, function));
        EXPECT_NE(request, nullptr) << function;
        if (request == nullptr) continue;
        void* block = request(4);
        // The tag belongs to a block that is still live, so it is copied into the string before
        // the block is freed. A block without a tag gives an empty string.
        const char* tag = testjvm_tag_of(block);
        *out = tag != nullptr ? tag : "";
        // Freed at once, so that repeated calls leave no blocks of the fixture behind.
        free(block);
    }
    return tags;
}

std::string trackedTag() { return trackedTags().request; }

// The tag's frames in the library: their offsets.
std::vector<unsigned long> offsetsIn(const std::string& tag) {
    std::vector<unsigned long> offsets;
    std::string file;
    size_t at = 0;
    while (at < tag.size()) {
        size_t end = tag.find('<', at);
        // The last frame has no "<" after it. Its end becomes the tag's size, and stepping one
        // past that ends the loop.
        if (end == std::string::npos) end = tag.size();
        const std::string frame = tag.substr(at, end - at);
        // The last "+0x" is taken, so a plus sign within a file name, as in "libstdc++.so.6+0x10",
        // does not split the frame too early.
        const size_t plus = frame.rfind("+0x");
        // A "+0x" at position 0 means that no file is written, so the name from an earlier frame
        // stays in force. This is why file is declared outside the loop.
        if (plus != std::string::npos && plus > 0) file = frame.substr(0, plus);
        // The three characters skipped are "+0x"; what follows is read as hexadecimal.
        if (plus != std::string::npos && file == library_file) offsets.push_back(std::strtoul(frame.c_str() + plus + 3, nullptr, 16));
        at = end + 1;
    }
    return offsets;
}

// Runs a command to its end and returns its standard output. Both streams go to files named from
// stem, so a caller can still read stem + ".err" afterwards, and a second run with the same stem
// replaces the first one's files. A nonzero exit fails the test but still returns what was
// written; commands that are meant to fail use spawnProcess directly.
std::string run(const std::vector<std::string>& command, const std::string& stem,
                const std::vector<std::string>& environment = {}) {
    const pid_t pid = vorlap_test::spawnProcess(command, environment, stem + ".out", stem + ".err");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns a string.
    EXPECT_GT(pid, 0);
    EXPECT_EQ(vorlap_test::waitProcess(pid), 0) << readFile(stem + ".err");
    return readFile(stem + ".out");
}

// eu-addr2line's functions of a return address (looked up one byte back,
// at the call), innermost first; columns left out.
std::vector<Named> independentNames(unsigned long offset, const std::string& stem) {
    char address[32];
    // A return address is the instruction after the call, which may already belong to the next
    // source line or, after a call that ends a function, to the next function. Offset 0x1180 is
    // therefore looked up as 0x117f.
    snprintf(address, sizeof address, "0x%lx", offset - 1);
    const std::vector<std::string> lines =
        splitLines(run({VORLAP_EU_ADDR2LINE, "-f", "-i", "-C", "-e", VORLAP_SYMBOLS_LIBRARY, address}, stem));
    std::vector<Named> names;
    // The output comes as pairs of lines, a function and then its place. The bound i + 1 leaves
    // out a last line that has no partner.
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        std::string function = lines[i];
        // An inlined function's line goes on with " inlined at " and the place of the call; the
        // name is what stands before it.
        const size_t inlined = function.find(" inlined at ");
        if (inlined != std::string::npos) function = function.substr(0, inlined);
        std::string place = lines[i + 1];
        // Two colons or more mean that a column follows the line: "pool.cpp:31:12" becomes
        // "pool.cpp:31", while "pool.cpp:31" is kept whole. The tool prints no column, so the
        // places would not compare equal otherwise.
        if (std::count(place.begin(), place.end(), ':') >= 2) place = place.substr(0, place.rfind(':'));
        names.push_back({function, place});
    }
    return names;
}

// Both names are spelled as the tool prints them, demangled with their scope and parameters,
// because several tests compare them as text rather than through Named.
const char take[] = "vorlap_symbols::Pool<long>::take(unsigned long)";
const char fill_pool[] = "vorlap_symbols::fillPool(unsigned long)";

// Whether the library's debug information shows the template member
// inlined into fillPool, as the independent reader sees it: GCC's does;
// clang 14's inlined scope is one libdw 0.188 does not see. What the
// request is wanted by, and the functions of its stack, follow from it.
bool takeIsInlined(const std::string& request_tag) {
    const std::vector<unsigned long> offsets = offsetsIn(request_tag);
    // The second offset is the return address into fillPool, the caller of the wrapper. Without it
    // there is nothing to look up, and the answer is that nothing is inlined.
    if (offsets.size() < 2) return false;
    const vorlap_test::ScratchDirectory scratch("vorlap-report-inlined");
    // One name at that address is fillPool alone; two or more mean that another function was
    // inlined there. The tests that expect a stack or a wanting function choose between the two
    // forms by this answer.
    return independentNames(offsets[1], scratch.path + "/eu").size() >= 2;
}

// The tool's line for the tag: each frame "F[+0xNN] at FILE:LINE[, inlined
// into G at FILE:LINE]...", frames joined by " < ".
std::vector<std::vector<Named>> toolNames(const std::string& output, size_t frames) {
    std::vector<std::vector<Named>> out;
    // The first " [" and the last "]" enclose the names, so a bracket within a demangled name does
    // not cut them short.
    const size_t open = output.find(" ["), close = output.rfind(']');
    if (open == std::string::npos || close == std::string::npos) return out;
    std::string rest = output.substr(open + 2, close - open - 2);
    // The function that wanted the memory stands before the frames, as in "wanted by F at
    // a.cpp:12: ". The search is for a colon followed by a space, which neither "::" nor the colon
    // before a line number is.
    if (rest.rfind("wanted by ", 0) == 0) rest = rest.substr(rest.find(": ") + 2);
    // The tag also holds a frame of the test program, outside the library. The caller passes the
    // number of library frames, and the loop stops there.
    for (size_t f = 0; f < frames; ++f) {
        const size_t end = rest.find(" < ");
        const std::string frame = rest.substr(0, end);
        std::vector<Named> names;
        size_t at = 0;
        while (at <= frame.size()) {
            // Within a frame the functions are separated by ", inlined into ". For example "F+0x1b
            // at a.cpp:12, inlined into G at a.cpp:30" gives F at a.cpp:12 and then G at a.cpp:30.
            // The loop body runs at least once, so a frame that was found has at least one name.
            size_t next = frame.find(", inlined into ", at);
            const std::string part = frame.substr(at, next == std::string::npos ? std::string::npos : next - at);
            const size_t where = part.rfind(" at ");
            std::string function = where == std::string::npos ? part : part.substr(0, where);
            // The offset stands after the frame's first function and is cut off, since
            // eu-addr2line is asked for names and places alone. A part without an offset is left
            // as it is.
            const size_t plus = function.rfind("+0x");
            if (plus != std::string::npos) function = function.substr(0, plus);
            names.push_back({function, where == std::string::npos ? "" : part.substr(where + 4)});
            if (next == std::string::npos) break;
            at = next + strlen(", inlined into ");
        }
        out.push_back(names);
        if (end == std::string::npos) break;
        rest = rest.substr(end + 3);
    }
    return out;
}

// One way of giving the tool its symbols: the directory it searches for the library and, if
// needed, the one for debug files.
struct Source {
    const char* name;
    const char* library_dir;
    const char* debug_dir;  // "" for none
    bool relative = false;  // the debug directory given relative to the working directory
};

// The same request is named from each of these and must give the same names and lines. The first
// string becomes the end of the test's name, so gtest needs it to be unique and made of letters,
// digits and underscores.
const Source sources[] = {
    {"StrippedWithItsDebugFileByBuildId", VORLAP_SYMBOLS_STRIPPED_DIR, VORLAP_SYMBOLS_DEBUG_DIR},
    {"DebugDirectoryGivenRelative", VORLAP_SYMBOLS_STRIPPED_DIR, VORLAP_SYMBOLS_DEBUG_DIR, true},
    {"StrippedWithADebugLink", VORLAP_SYMBOLS_LINKED_DIR, ""},
    {"TheLibraryItself", VORLAP_SYMBOLS_LIBRARY_DIR, ""},
    // Without .debug_aranges, as clang writes by default: the unit is found
    // by its own ranges.
    {"WithoutAddressRanges", VORLAP_SYMBOLS_NO_ARANGES_DIR, ""},
};

// Holds no state; it exists so that the test below can be run once for each Source.
class ReportToolNames : public ::testing::TestWithParam<Source> {};

TEST_P(ReportToolNames, EachFrameAsAnIndependentReaderNamesIt) {
    if (std::string(VORLAP_EU_ADDR2LINE).empty()) GTEST_SKIP() << "eu-addr2line (Debian's elfutils) is not installed";
    const Source& source = GetParam();
    const std::string tag = trackedTag();
    const std::vector<unsigned long> offsets = offsetsIn(tag);
    // Four frames are tracked and three lie in the library: the wrapper, fillPool and
    // symbols_request. The fourth is the test program's, which offsetsIn leaves out.
    ASSERT_EQ(offsets.size(), 3u) << "the request's three frames in the library: " << tag;
    const vorlap_test::ScratchDirectory scratch("vorlap-report-names");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the tool is started. The word "callsite" in front shows that a tag is found within a longer
    // line.
    std::ofstream(scratch.path + "/tag") << "callsite " << tag << "\n";
    std::vector<std::string> command{VORLAP_REPORT_TOOL, "symbolize", "--lib-dir", source.library_dir};
    if (source.debug_dir[0] != '\0')
        command.insert(command.end(), {"--debug-dir", source.relative ? std::filesystem::relative(source.debug_dir).string()
                                                                      : std::string(source.debug_dir)});
    command.push_back(scratch.path + "/tag");
    const std::string output = run(command, scratch.path + "/tool");
    SCOPED_TRACE(output);
    std::cout << output;
    // The input must come back unchanged, with the names added after the tag rather than in its
    // place.
    EXPECT_EQ(output.rfind("callsite " + tag + " [", 0), 0u) << "the text kept, the names after it";
    const std::vector<std::vector<Named>> named = toolNames(output, offsets.size());
    // Fatal, because the loop and the checks after it index named by the frames of the tag.
    ASSERT_EQ(named.size(), offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) {
        // Every source is held against the unstripped library's own debug information, whichever
        // copy the tool was given. Each frame gets its own output files, so a failed run leaves
        // all of them to look at.
        const std::vector<Named> expected = independentNames(offsets[i], scratch.path + "/eu" + std::to_string(i));
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(named[i], expected) << "frame " << i;
    }
    // Demangled in full: the wrapper, and its caller, a template member
    // inlined into a static function.
    EXPECT_EQ(named[0][0].function, "vorlap_symbols::wrapperAllocate(unsigned long)");
    // Named's equality looks at own names alone, so the full spelling is checked here as text.
    if (takeIsInlined(tag)) {
        ASSERT_EQ(named[1].size(), 2u);
        EXPECT_EQ(named[1][0].function, take);
        EXPECT_EQ(named[1][1].function, fill_pool);
    } else {
        // The place is taken from the result itself, so this checks two things: that the frame has
        // a single entry, and that its own name is fillPool. The line was already compared in the
        // loop.
        EXPECT_EQ(named[1], (std::vector<Named>{{fill_pool, named[1][0].place}}));
    }
    EXPECT_EQ(named[2][0].function, "symbols_request");
}

INSTANTIATE_TEST_SUITE_P(Sources, ReportToolNames, ::testing::ValuesIn(sources),
                         [](const ::testing::TestParamInfo<Source>& info) { return info.param.name; });

// Stripped, with no debug file: .dynsym names the exported functions; the
// static one is said to lie there, with the build-id that would name it.
TEST(ReportTool, AStrippedLibraryAloneSaysWhatWouldNameAFrame) {
    const std::string tag = trackedTag();
    const std::vector<unsigned long> offsets = offsetsIn(tag);
    ASSERT_EQ(offsets.size(), 3u) << tag;
    const vorlap_test::ScratchDirectory scratch("vorlap-report-stripped");
    std::ofstream(scratch.path + "/tag") << tag << "\n";
    const std::string output =
        run({VORLAP_REPORT_TOOL, "symbolize", "--lib-dir", VORLAP_SYMBOLS_STRIPPED_DIR, scratch.path + "/tag"},
            scratch.path + "/tool");
    SCOPED_TRACE(output);
    std::cout << output;
    const size_t open = output.find(" [");
    ASSERT_NE(open, std::string::npos);
    std::vector<std::string> frames;
    std::string rest = output.substr(open + 2);
    ASSERT_EQ(rest.rfind("wanted by ", 0), 0u);
    rest = rest.substr(rest.find(": ") + 2);
    // Cuts off one frame at a time at " < ". What is left when no separator remains is the last
    // frame, still with the closing bracket, and is added after the loop.
    for (size_t end; (end = rest.find(" < ")) != std::string::npos; rest = rest.substr(end + 3))
        frames.push_back(rest.substr(0, end));
    frames.push_back(rest);
    // At least three, since the test program's frame follows the library's and nothing is asked of
    // it here.
    ASSERT_GE(frames.size(), 3u);
    // The check stops at "+0x", because the offset within the function depends on the compiler
    // that built the fixture.
    EXPECT_EQ(frames[0].rfind("vorlap_symbols::wrapperAllocate(unsigned long)+0x", 0), 0u) << frames[0];
    EXPECT_EQ(frames[0].find(" at "), std::string::npos) << "no line without debug information";
    // The second frame is the static fillPool, which .dynsym does not hold. The message has to
    // name the file that was searched, so the path is the directory given on the command line with
    // the library's name after it.
    EXPECT_EQ(frames[1].rfind("?? (no symbol in " + std::string(VORLAP_SYMBOLS_STRIPPED_DIR) + "/" + library_file +
                                  "; a debug file with build-id ",
                              0),
              0u)
        << frames[1];
    // The build-id itself stands between this text and the part checked above, and is left open
    // because it changes with the build.
    EXPECT_NE(frames[1].find(" would name it (on Debian, the package's -dbgsym)"), std::string::npos);
    EXPECT_EQ(frames[2].rfind("symbols_request+0x", 0), 0u) << frames[2];
}

// The function that wanted the memory: past the library's allocation
// wrappers (one, then two deep), and as patterns drop or keep frames.
struct WantedCase {
    const char* name;
    std::vector<std::string> options;
    // nullptr stands for the answer that depends on the compiler: take where its inlining shows,
    // fillPool otherwise.
    const char* request;  // the function named for each tag
    const char* table;
};

// The table's chain runs symbols_table, buildTable, zeroAlloc, rawAlloc from the outside in. By
// default the two allocation wrappers are passed over and buildTable is named. Dropping buildTable
// moves the answer out to symbols_table, and keeping zeroAlloc stops the walk there. The request's
// chain has no zeroAlloc, so the keep pattern leaves its answer unchanged.
const WantedCase wanted_cases[] = {
    // nullptr: the template member where its inlining shows, else fillPool.
    {"PastTheWrappers", {}, nullptr,
     "vorlap_symbols::buildTable(unsigned long)"},
    {"DroppedByPattern", {"--drop", "take|buildTable"}, "vorlap_symbols::fillPool(unsigned long)", "symbols_table"},
    {"KeptByPattern", {"--keep", "^vorlap_symbols::zeroAlloc"}, nullptr,
     "vorlap_symbols::zeroAlloc(unsigned long)"},
};

class ReportToolWanted : public ::testing::TestWithParam<WantedCase> {};

TEST_P(ReportToolWanted, NamesTheFunctionThatWantedTheMemory) {
    const WantedCase& c = GetParam();
    const Tags tags = trackedTags();
    // An empty tag would write a blank line, and the comparisons below would then fail for a
    // reason that has nothing to do with the patterns.
    ASSERT_FALSE(tags.request.empty() || tags.table.empty());
    const vorlap_test::ScratchDirectory scratch("vorlap-report-wanted");
    std::ofstream(scratch.path + "/tags") << tags.request << "\n" << tags.table << "\n";
    std::vector<std::string> command{VORLAP_REPORT_TOOL, "symbolize", "--lib-dir", VORLAP_SYMBOLS_LIBRARY_DIR};
    command.insert(command.end(), c.options.begin(), c.options.end());
    command.push_back(scratch.path + "/tags");
    const std::vector<std::string> lines = splitLines(run(command, scratch.path + "/tool"));
    // One line comes out for each line that went in, in the same order, so lines[0] is the request
    // and lines[1] the table.
    ASSERT_EQ(lines.size(), 2u);
    const std::string request = c.request != nullptr ? c.request : takeIsInlined(tags.request) ? take : fill_pool;
    // The " at " after the name makes the comparison cover the whole name; without it, a longer
    // name that starts the same way would pass as well.
    EXPECT_EQ(lines[0].rfind(tags.request + " [wanted by " + request + " at ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(tags.table + " [wanted by " + c.table + " at ", 0), 0u) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(Rules, ReportToolWanted, ::testing::ValuesIn(wanted_cases),
                         [](const ::testing::TestParamInfo<WantedCase>& info) { return info.param.name; });

#ifdef VORLAP_SYMBOLS_SQLITE
// SQLite's requests pass through its static allocation layer
// (sqlite3MemMalloc, sqlite3Malloc, sqlite3DbMallocRawNN, ...): tracked at
// four frames and named from its stripped copy and debug file, no request
// is said to be wanted by one of them, and the connection itself is wanted
// by openDatabase.
TEST(ReportTool, SqlitesRequestsAreWantedPastItsAllocationLayer) {
    static vorlap_test::FakeJniEnv env(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(env.env());
    // A category of its own, apart from the fixture library's 57, so that SQLite's calls can be
    // picked out of the recorded ones by this number.
    constexpr int sqlite_category = 58;
    ASSERT_EQ(vorlap_imports_track_frames("libvorlap_symbols_sqlite.so", sqlite_category, 4), 1);
    vorlap_imports_start(nullptr);
    void* handle = dlopen(VORLAP_SYMBOLS_SQLITE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto open = reinterpret_cast<decltype(&sqlite3_open)>(dlsym(handle, "sqlite3_open"));
    const auto exec = reinterpret_cast<decltype(&sqlite3_exec)>(dlsym(handle, "sqlite3_exec"));
    const auto close = reinterpret_cast<decltype(&sqlite3_close)>(dlsym(handle, "sqlite3_close"));
    ASSERT_TRUE(open && exec && close);
    sqlite3* db = nullptr;
    ASSERT_EQ(open(":memory:", &db), SQLITE_OK);
    // Creating a table, inserting 200 rows in one transaction and grouping them takes SQLite
    // through its parser, storage and sorting, and so to many different chains of callers.
    std::string script = "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); BEGIN;";
    for (int i = 0; i < 200; ++i) script += "INSERT INTO t(v) VALUES ('value " + std::to_string(i) + "');";
    script += "COMMIT; SELECT count(*), max(length(v)) FROM t GROUP BY k % 7;";
    ASSERT_EQ(exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(close(db), SQLITE_OK);

    std::set<std::string> tags;
    testjvm_call call{};
    // Walks the recorded calls and keeps the tags of SQLite's requests; frees are left out.
    // testjvm_call_at comes first in the condition because it fills call, which the other parts
    // read. The set keeps one copy of each tag, however many requests shared it.
    for (size_t i = 0, n = testjvm_call_count(); i < n; ++i)
        if (testjvm_call_at(i, &call) && call.op != TESTJVM_FREE && call.category == sqlite_category &&
            call.tag[0] != '\0')
            tags.insert(call.tag);
    ASSERT_GT(tags.size(), 5u) << "SQLite's requests at four frames";
    const vorlap_test::ScratchDirectory scratch("vorlap-report-sqlite");
    {
        // The braces end the stream's life here, so that the file is flushed and closed before the
        // tool reads it.
        std::ofstream out(scratch.path + "/tags");
        for (const std::string& tag : tags) out << tag << "\n";
    }
    const std::vector<std::string> lines =
        splitLines(run({VORLAP_REPORT_TOOL, "symbolize", "--lib-dir", VORLAP_SYMBOLS_SQLITE_STRIPPED_DIR, "--debug-dir",
                        VORLAP_SYMBOLS_SQLITE_DEBUG_DIR, scratch.path + "/tags"},
                       scratch.path + "/tool"));
    // Tags went in one to a line, so a different count means that the tool lost or split a line.
    ASSERT_EQ(lines.size(), tags.size());
    // Functions that allocate on behalf of others. They are bare names, since C functions carry no
    // scope or parameter list, and are compared whole with what the tool prints.
    const std::set<std::string> layer = {"sqlite3MemMalloc", "sqlite3MemRealloc", "sqlite3Malloc", "sqlite3MallocZero",
                                         "sqlite3Realloc", "sqlite3DbMallocRaw", "sqlite3DbMallocRawNN",
                                         "sqlite3DbMallocZero", "sqlite3DbRealloc", "sqlite3DbReallocOrFree",
                                         "dbMallocRawFinish", "dbReallocFinish", "sqlite3DbStrDup", "sqlite3DbStrNDup",
                                         "mallocWithAlarm", "sqlite3_malloc", "sqlite3_malloc64", "sqlite3_realloc",
                                         "sqlite3_realloc64"};
    std::set<std::string> wanting;
    size_t past = 0;
    std::string example;
    for (const std::string& line : lines) {
        if (line.find("[wanted by openDatabase ") != std::string::npos) example = line;
        const size_t at = line.find(" [wanted by ");
        ASSERT_NE(at, std::string::npos) << line;
        const std::string rest = line.substr(at + strlen(" [wanted by "));
        // This is the answer when all of the recorded frames lie in the allocation layer and the
        // one that wanted the memory is further out than four. Such a line names no function, so
        // it is counted and left out of the checks below.
        if (rest.rfind("a caller past its ", 0) == 0) {
            ++past;
            continue;
        }
        // The name ends at " at ", where the source place begins.
        const std::string function = rest.substr(0, rest.find(" at "));
        EXPECT_EQ(function.find("??"), std::string::npos) << line;
        EXPECT_EQ(layer.count(function), 0u) << "wanted by SQLite's own allocation layer: " << line;
        wanting.insert(function);
    }
    EXPECT_EQ(wanting.count("openDatabase"), 1u) << "the connection's own request";
    std::cout << "SQLite: " << tags.size() << " chains, wanted by " << wanting.size() << " functions; " << past
              << " past their four frames; the connection's: " << example << "\n";
}
#endif

// ---- Dumps ----------------------------------------------------------------
// Dumps of a run of the fixture library, written here with its real tags:
// the request's (one wrapper) and the table's (two), and a callsite of the
// library's own bookkeeping, which is no tag.
struct DumpCallsite {
    // One callsite entry of a written dump. The tests fill it by position, so the order of the
    // fields matters. Their numbers keep the ledger's rule that live bytes are requested bytes
    // less freed bytes: 96 requested and 64 freed leave 32.
    std::string tag;
    long live_blocks, live_bytes, requests, requested_bytes, freed_bytes;
};

// Builds a dump as text. Category 57 gets the sums of the callsites given, and category 24 has
// fixed figures. The tag is put in without escaping, so it must hold no quote or backslash, and
// sequence must be a single digit because it is also the last digit of the time's seconds.
std::string dumpJson(long sequence, double uptime, const std::vector<DumpCallsite>& callsites) {
    long blocks = 0, bytes = 0, requests = 0, requested = 0, freed = 0;
    std::string sites;
    for (const DumpCallsite& c : callsites) {
        // Tags that start "vorlap/" are listed as callsites but stay out of category 57's sums,
        // since they are not the fixture library's memory.
        if (c.tag.rfind("vorlap/", 0) != 0) {
            blocks += c.live_blocks, bytes += c.live_bytes, requests += c.requests;
            requested += c.requested_bytes, freed += c.freed_bytes;
        }
        // The comma goes before each entry but the first. Peak bytes are written equal to live
        // bytes, so the tests see the same number in both columns.
        sites += std::string(sites.empty() ? "" : ",") + "{\"tag\":\"" + c.tag + "\",\"live_blocks\":" +
                 std::to_string(c.live_blocks) + ",\"live_bytes\":" + std::to_string(c.live_bytes) +
                 ",\"peak_bytes\":" + std::to_string(c.live_bytes) + ",\"requests\":" + std::to_string(c.requests) +
                 ",\"requested_bytes\":" + std::to_string(c.requested_bytes) +
                 ",\"freed_bytes\":" + std::to_string(c.freed_bytes) + "}";
    }
    return "{\"format\":\"vorlap-dump\",\"version\":1,\"pid\":4242,\"sequence\":" + std::to_string(sequence) +
           ",\"time\":\"2026-12-25T19:30:0" + std::to_string(sequence) + "Z\",\"uptime_seconds\":" +
           std::to_string(uptime) + ",\"jvm\":\"Test VM 1\",\"options\":\"track=libvorlap_symbols.so:57:4\"," +
           "\"memory\":{\"rss_bytes\":1048576,\"glibc_in_use_bytes\":65536,\"glibc_free_bytes\":4096}," +
           "\"objects\":[{\"file\":\"libvorlap_symbols.so\",\"path\":\"" VORLAP_SYMBOLS_STRIPPED_DIR
           "/libvorlap_symbols.so\",\"build_id\":\"\",\"bias\":\"0x7f0000000000\"}]," +
           "\"categories\":[{\"category\":57,\"library\":\"libvorlap_symbols.so\",\"live_blocks\":" +
           std::to_string(blocks) + ",\"live_bytes\":" + std::to_string(bytes) + ",\"peak_bytes\":" +
           std::to_string(bytes) + ",\"requests\":" + std::to_string(requests) + ",\"requested_bytes\":" +
           std::to_string(requested) + ",\"freed_bytes\":" + std::to_string(freed) +
           "},{\"category\":24,\"live_blocks\":1,\"live_bytes\":2560,\"peak_bytes\":2560,\"requests\":1,"
           "\"requested_bytes\":2560,\"freed_bytes\":0}]," +
           "\"callsites\":[" + sites + "]}";
}

// The two dumps that most of the tests below share, with the directory they are in and the tags
// they were made from.
struct DumpFixture {
    Tags tags;
    vorlap_test::ScratchDirectory scratch{"vorlap-report-dumps"};
    std::string first, second;  // dump paths
    // Runs one subcommand of the tool and returns its output. The debug directory is added at the
    // end, so each test gets names for the stripped library that the dumps point to. The output
    // files have the same name each time, which is harmless as the text is read before this
    // returns.
    std::string tool(const std::vector<std::string>& words) {
        std::vector<std::string> command{VORLAP_REPORT_TOOL};
        command.insert(command.end(), words.begin(), words.end());
        command.insert(command.end(), {"--debug-dir", VORLAP_SYMBOLS_DEBUG_DIR});
        return run(command, scratch.path + "/tool");
    }
};

// Makes the two dumps at the first call and hands the same ones out afterwards. Tests read them
// but write altered dumps under other names, as a change to dump.1.json would reach the tests that
// run later.
DumpFixture& dumps() {
    static DumpFixture f;
    static bool made = false;
    if (!made) {
        // Set before the work is done, so a setup that fails is not tried again. The tags then
        // stay empty.
        made = true;
        f.tags = trackedTags();
        f.first = f.scratch.path + "/dump.1.json";
        f.second = f.scratch.path + "/dump.2.json";
        // Category 57 sums to 1 block, 32 live bytes, 13 requests, 736 bytes requested and 704
        // freed. The table's blocks are all freed, which gives a callsite with requests but
        // nothing live.
        std::ofstream(f.first) << dumpJson(1, 1.5, {{f.tags.request, 1, 32, 3, 96, 64},
                                                    {f.tags.table, 0, 0, 10, 640, 640},
                                                    {"vorlap/dbgmalloc:642", 1, 2560, 1, 2560, 0}});
        // Ten seconds later category 57 holds 4 blocks and 160 live bytes after 17 requests. The
        // bookkeeping callsite has the same numbers as before, so a comparison of the dumps has an
        // unchanged entry too.
        std::ofstream(f.second) << dumpJson(2, 11.5, {{f.tags.request, 3, 96, 5, 160, 64},
                                                     {f.tags.table, 1, 64, 12, 768, 704},
                                                     {"vorlap/dbgmalloc:642", 1, 2560, 1, 2560, 0}});
    }
    return f;
}

// The functions of the request's stack, outermost first, as the fixture
// calls them (the test program's frame stands as the tag spells it).
std::vector<std::string> requestStack(const std::string& tag) {
    // The outermost frame is the text after the last "<" of the tag, which is the test program's
    // file and offset. A tag lists frames from the inside out, so the last one opens this list.
    const std::string program = tag.substr(tag.rfind('<') + 1);
    if (!takeIsInlined(tag)) return {program, "symbols_request", fill_pool, "vorlap_symbols::wrapperAllocate(unsigned long)"};
    return {program, "symbols_request", fill_pool, take, "vorlap_symbols::wrapperAllocate(unsigned long)"};
}

TEST(ReportToolDumps, TextGivesTheLedgerTheCategoriesAndBothRankings) {
    DumpFixture& f = dumps();
    ASSERT_FALSE(f.tags.request.empty());
    const std::vector<std::string> lines = splitLines(f.tool({"text", f.first}));
    ASSERT_GE(lines.size(), 15u);
    EXPECT_EQ(lines[0], "vorlap dump 1 of pid 4242 at 2026-12-25T19:30:01Z (uptime 1.500 s); Test VM 1; options "
                        "track=libvorlap_symbols.so:57:4");
    // The ledger counts the library's own bookkeeping: 32 + 2560 = 2592 bytes in 1 + 1 blocks.
    EXPECT_EQ(lines[1], "ledger: tracked 2592 bytes live in 2 blocks; glibc's heap 65536 bytes in use; RSS 1048576 bytes");
    EXPECT_EQ(lines[4], "          24            1           2560           2560            1            2560               0  -");
    EXPECT_EQ(lines[5], "          57            1             32             32           13             736             704  "
                        "libvorlap_symbols.so");
    // The library's own bookkeeping is left out of the callsites a user acts on.
    EXPECT_EQ(lines[6], "2 of 2 callsites, by live bytes");
    // The columns are live blocks, live bytes, peak bytes, requests, bytes requested and bytes
    // freed. By live bytes the request leads with 32, as the table has none.
    EXPECT_EQ(lines[8].rfind("           1             32             32            3              96              64  " +
                                 f.tags.request + " [wanted by " + (takeIsInlined(f.tags.request) ? take : fill_pool) + " at ",
                             0),
              0u)
        << lines[8];
    // The second ranking turns the order round: the table requested 640 bytes and the request 96,
    // so a callsite that frees all it takes still comes to the top here.
    EXPECT_EQ(lines[10], "2 of 2 callsites, by bytes requested");
    EXPECT_EQ(lines[12].rfind("           0              0              0           10             640             640  " +
                                  f.tags.table + " [wanted by vorlap_symbols::buildTable(unsigned long) at ",
                              0),
              0u)
        << lines[12];
    EXPECT_EQ(lines.back(), "and the library's own bookkeeping (category 24): 2560 bytes live in 1 block, from 1 callsite");
}

// Every callsite of the library's own (its tags start "vorlap/dbgmalloc:")
// stands apart; a source line's callsite is the user's, as a tag's is.
TEST(ReportToolDumps, TheLibrarysOwnBookkeepingStandsApart) {
    DumpFixture& f = dumps();
    const std::string path = f.scratch.path + "/own.json";
    // Two bookkeeping callsites and one named by a source line. The closing line adds up the
    // callsites themselves, 1680 + 512 = 2192 bytes in 3 + 2 blocks, and not category 24's fixed
    // 2560.
    std::ofstream(path) << dumpJson(3, 2.0, {{"vorlap/dbgmalloc:index-page", 3, 1680, 3, 1680, 0},
                                             {"vorlap/dbgmalloc:488", 2, 512, 2, 512, 0},
                                             {"app/cache.c:40", 7, 700, 9, 900, 200}});
    const std::vector<std::string> lines = splitLines(f.tool({"text", path}));
    ASSERT_GE(lines.size(), 11u);
    EXPECT_EQ(lines[6], "1 of 1 callsites, by live bytes");
    EXPECT_EQ(lines[8], "           7            700            700            9             900             200  app/cache.c:40");
    EXPECT_EQ(lines.back(), "and the library's own bookkeeping (category 24): 2192 bytes live in 5 blocks, from 2 callsites");
    // A source line's callsite has no frames and stands under "callsite". The lines are sorted as
    // text, so "callsite" comes before "category", and "488" before "index-page".
    EXPECT_EQ(f.tool({"collapsed", path}), "callsite;app/cache.c:40 700\n"
                                           "category 24 (the library's own);vorlap/dbgmalloc:488 512\n"
                                           "category 24 (the library's own);vorlap/dbgmalloc:index-page 1680\n");
}

TEST(ReportToolDumps, DiffGivesEachChangeWithItsSign) {
    DumpFixture& f = dumps();
    const std::vector<std::string> lines = splitLines(f.tool({"diff", f.first, f.second}));
    ASSERT_GE(lines.size(), 9u);
    // The time between the dumps is the difference of their uptimes, 11.5 - 1.5 seconds, while the
    // dates shown are one second apart.
    EXPECT_EQ(lines[0], "vorlap diff: pid 4242 dump 1 (2026-12-25T19:30:01Z) to pid 4242 dump 2 (2026-12-25T19:30:02Z), "
                        "10.000 s apart");
    // A category that did not change is still listed, and its zero has no sign.
    EXPECT_EQ(lines[3], "          24            1              0           2560              0  -");
    // Blocks go from 1 to 4 and live bytes from 32 to 160, so the row shows the new values with +3
    // and +128 beside them.
    EXPECT_EQ(lines[4], "          57            4             +3            160           +128  libvorlap_symbols.so");
    EXPECT_EQ(lines[5], "2 of 2 callsites that changed, by the change of live bytes");
    // Both callsites grew by 64 bytes, the request from 32 to 96 and the table from 0 to 64, so
    // which of the two comes first rests on how the tool orders equal changes.
    EXPECT_EQ(lines[7].rfind("            3             +2             96            +64  " + f.tags.request + " [", 0), 0u)
        << lines[7];
    EXPECT_EQ(lines[8].rfind("            1             +1             64            +64  " + f.tags.table + " [", 0), 0u)
        << lines[8];
}

TEST(ReportToolDumps, CollapsedStacksGoFromTheCategoryToTheInnermostFunction) {
    DumpFixture& f = dumps();
    std::string request = "category 57 (libvorlap_symbols.so)";
    // A collapsed stack is written from the outside in with semicolons between the functions, the
    // order requestStack returns them in.
    for (const std::string& function : requestStack(f.tags.request)) request += ";" + function;
    const std::string own = "category 24 (the library's own);vorlap/dbgmalloc:642";
    // The whole output is compared. The table's callsite has no live bytes in the first dump and
    // must give no line at all, rather than one that ends in 0.
    EXPECT_EQ(f.tool({"collapsed", f.first}), own + " 2560\n" + request + " 32\n");  // sorted
    const std::string by_requests = f.tool({"collapsed", "--value", "alloc_objects", f.second});
    EXPECT_NE(by_requests.find(request + " 5\n"), std::string::npos) << by_requests;
    // Counted by requests, the table's chain appears with its 12. Its last two functions are the
    // allocation wrappers: a collapsed stack keeps the frames that "wanted by" passes over.
    EXPECT_NE(by_requests.find(";vorlap_symbols::buildTable(unsigned long);vorlap_symbols::zeroAlloc(unsigned long);"
                               "vorlap_symbols::rawAlloc(unsigned long) 12\n"),
              std::string::npos)
        << by_requests;
}

// The profile read back by protoc, with the schema pprof publishes.
TEST(ReportToolDumps, PprofProfileDecodesWithItsSamplesFunctionsAndMapping) {
    // The path is set when the tests are built, so a machine without protoc skips this test
    // instead of failing it.
    if (std::string(VORLAP_PROTOC).empty()) GTEST_SKIP() << "protoc is not installed";
    DumpFixture& f = dumps();
    const std::string zipped = f.scratch.path + "/profile.pb.gz";
    f.tool({"pprof", "-o", zipped, f.first});
    const std::string plain = f.scratch.path + "/profile.pb";
    // A pprof profile is a gzip file and protoc reads the bare message, so it is unpacked first.
    ASSERT_EQ(std::system(("gzip -dc '" + zipped + "' > '" + plain + "'").c_str()), 0);
    const std::string proto = VORLAP_PPROF_PROTO;
    const std::string decoded = f.scratch.path + "/profile.txt";
    // protoc finds the schema by its name relative to the -I directory, so the path is split into
    // the directory and profile.proto.
    const std::string decode = std::string(VORLAP_PROTOC) + " --decode=perftools.profiles.Profile -I '" +
                               proto.substr(0, proto.rfind('/')) + "' profile.proto < '" + plain + "' > '" + decoded + "'";
    ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
    const std::string text = readFile(decoded);
    SCOPED_TRACE(text);
    // A profile holds its text once in a string table and refers to it by index, so each name is
    // looked for there: the value types and their units, the label names and the functions.
    for (const char* name : {"inuse_objects", "inuse_space", "alloc_objects", "alloc_space", "count", "bytes",
                             "category", "library", "libvorlap_symbols.so", "vorlap/dbgmalloc:642",
                             "vorlap_symbols::wrapperAllocate(unsigned long)",
                             fill_pool, "vorlap_symbols::buildTable(unsigned long)"})
        EXPECT_NE(text.find(std::string("string_table: \"") + name + "\""), std::string::npos) << name;
    EXPECT_NE(text.find("string_table: \"" VORLAP_SYMBOLS_STRIPPED_DIR "/libvorlap_symbols.so\""), std::string::npos);
    const std::vector<std::string> lines = splitLines(text);
    // One sample for each callsite, the library's own among them. The table's is kept though
    // nothing of it is live, because it still carries its counts of requests.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sample {"), 3);
    // The request's sample: its values in sample-type order.
    const std::string values = "  value: 1\n  value: 32\n  value: 3\n  value: 96\n";
    EXPECT_NE(text.find(values), std::string::npos);
    EXPECT_NE(text.find("memory_start: 139637976727552"), std::string::npos) << "the load bias 0x7f0000000000";
    EXPECT_NE(text.find("has_inline_frames: true"), std::string::npos);
}

// A dump read on another machine: the file at the dump's path may be
// another build. Names come from the file with the dump's build-id; when no
// such file is found, no frame is named from another build, and the text
// says so.
TEST(ReportToolDumps, NamesComeOnlyFromTheDumpsBuild) {
    DumpFixture& f = dumps();
    const std::string notes = run({VORLAP_READELF, "-n", VORLAP_SYMBOLS_LIBRARY}, f.scratch.path + "/notes");
    const size_t at = notes.find("Build ID: ");
    ASSERT_NE(at, std::string::npos) << notes;
    // Ten is the length of "Build ID: ", so this takes the hexadecimal digits up to the end of the
    // line.
    const std::string build_id = notes.substr(at + 10, notes.find('\n', at) - at - 10);
    // Another build under the same name: this test program.
    const std::string other_dir = f.scratch.path + "/other";
    std::filesystem::create_directories(other_dir);
    // The running test program is a valid ELF file that is not the fixture library, so its
    // build-id cannot match. Under the library's name it looks like a file that was replaced since
    // the dump was made.
    std::filesystem::copy_file("/proc/self/exe", other_dir + "/" + library_file,
                               std::filesystem::copy_options::overwrite_existing);
    nlohmann::json dump = nlohmann::json::parse(readFile(f.first));
    // The path now leads to the wrong file, and the build-id states which build the tags came
    // from.
    dump["objects"][0]["path"] = other_dir + "/" + library_file;
    dump["objects"][0]["build_id"] = build_id;
    const std::string path = f.scratch.path + "/elsewhere.json";
    std::ofstream(path) << dump.dump();

    // The debug directory is still passed here, as with each call of f.tool, yet the frames are
    // expected to stay as file and offset while the library found is of another build.
    const std::string alone = f.tool({"collapsed", path});
    EXPECT_NE(alone.find(";" + std::string(library_file) + "+0x"), std::string::npos)
        << "frames stand unnamed: " << alone;
    const std::string text = f.tool({"text", path});
    EXPECT_NE(text.find("?? (" + other_dir + "/" + library_file + " is another build, with build-id "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(", not the dump's " + build_id + ": give the dump's file's directory with --lib-dir)"),
              std::string::npos)
        << text;

    std::string request = "category 57 (libvorlap_symbols.so)";
    for (const std::string& function : requestStack(f.tags.request)) request += ";" + function;
    // The same dump, now with a directory that holds the right build. The matching build-id has to
    // win over the path in the dump, which still leads to the other file.
    const std::string found = f.tool({"collapsed", "--lib-dir", VORLAP_SYMBOLS_STRIPPED_DIR, path});
    EXPECT_NE(found.find(request + " 32\n"), std::string::npos) << "named from the --lib-dir copy: " << found;
}

// ---- The page --------------------------------------------------------------
// What a reader of a page sees in headless Chromium (tool/page_check.mjs).
nlohmann::json openPage(const std::string& page, const std::string& stem) {
    const std::string seen = run({VORLAP_NODE, VORLAP_PAGE_CHECK, page},
                                 stem, {std::string("CHROMIUM=") + VORLAP_CHROMIUM,
                                        std::string("PLAYWRIGHT_CORE=") + VORLAP_PLAYWRIGHT_CORE});
    // The last argument turns exceptions off: output that is not JSON gives a discarded value,
    // which the tests check for before they read any field, showing the page's error output if so.
    return nlohmann::json::parse(seen, nullptr, false);
}

// Both the browser and Node.js are needed, and either may be missing where the tests were built.
bool canOpenPages() { return std::string(VORLAP_CHROMIUM).size() > 0 && std::string(VORLAP_NODE).size() > 0; }

// A frame's width over the whole graph's, by name.
std::map<std::string, double> shares(const nlohmann::json& frames) {
    double all = 0;
    for (const auto& f : frames)
        if (f["name"] == "all") all = f["width"].get<double>();
    std::map<std::string, double> out;
    for (const auto& f : frames) out[f["name"].get<std::string>()] = all > 0 ? f["width"].get<double>() / all : 0;
    return out;
}

TEST(ReportToolPage, OpensWithTheFlameGraphTheLedgerAndTheTimeline) {
    if (!canOpenPages()) GTEST_SKIP() << "Chromium or Node.js is not installed";
    DumpFixture& f = dumps();
    const std::string page = f.scratch.path + "/page.html";
    f.tool({"html", "-o", page, f.first, f.second});
    const nlohmann::json seen = openPage(page, f.scratch.path + "/page");
    ASSERT_FALSE(seen.is_discarded()) << readFile(f.scratch.path + "/page.err");
    SCOPED_TRACE(seen.dump(1));
    EXPECT_EQ(seen["problems"], nlohmann::json::array());
    EXPECT_TRUE(seen["scripts_run"].get<bool>());

    // The last dump's stacks: live bytes 96 + 64 of category 57 beside the
    // library's own 2560, every function of the request's stack a frame.
    std::map<std::string, double> live = shares(seen["frames"]["live bytes"]);
    for (const std::string& function : requestStack(f.tags.request)) EXPECT_EQ(live.count(function), 1u) << function;
    for (const char* frame : {"category 24 (the library's own)", "vorlap/dbgmalloc:642",
                              "vorlap_symbols::rawAlloc(unsigned long)"})
        EXPECT_EQ(live.count(frame), 1u) << frame;
    // 96 + 64 = 160 of 160 + 2560 = 2720 bytes, a share of about 0.059. The tolerance of 0.002
    // allows for the rounding of widths in a browser.
    EXPECT_NEAR(live["category 57 (libvorlap_symbols.so)"], 160.0 / 2720, 0.002);
    EXPECT_NEAR(live["category 24 (the library's own)"], 2560.0 / 2720, 0.002);
    // By requests: 5 + 12 of the category's, 1 of the library's own.
    std::map<std::string, double> requests = shares(seen["frames"]["requests"]);
    EXPECT_NEAR(requests["category 57 (libvorlap_symbols.so)"], 17.0 / 18, 0.002);

    // One row for each dump, with the process and dump number first. The seventh column is glibc's
    // bytes in use less the tracked ones: 65,536 - 2,592 = 62,944, and 65,536 - 2,720 = 62,816.
    const nlohmann::json ledger = nlohmann::json::parse(R"([
        ["4242/1", "2026-12-25T19:30:01Z", "1.500", "2,592", "2", "65,536", "62,944", "4,096", "1,048,576"],
        ["4242/2", "2026-12-25T19:30:02Z", "11.500", "2,720", "5", "65,536", "62,816", "4,096", "1,048,576"]])");
    EXPECT_EQ(seen["ledger"], ledger);
    // A multiset, because category 24 has the same 2560 bytes in both dumps and both points must
    // be there, while the order in which the page gives them does not matter.
    std::multiset<std::pair<int, long>> points;
    for (const auto& p : seen["points"]) points.insert({p["category"].get<int>(), p["bytes"].get<long>()});
    EXPECT_EQ(points, (std::multiset<std::pair<int, long>>{{24, 2560}, {24, 2560}, {57, 32}, {57, 160}}));
    EXPECT_EQ(seen["legend"], nlohmann::json::parse(R"j(["\u25a0 category 24", "\u25a0 category 57 (libvorlap_symbols.so)"])j"));
}

// Text from a dump (a library's name, a callsite, the JVM's name) is shown
// as text: none of it can close the data's script element or run.
TEST(ReportToolPage, ADumpsTextStaysText) {
    if (!canOpenPages()) GTEST_SKIP() << "Chromium or Node.js is not installed";
    const vorlap_test::ScratchDirectory scratch("vorlap-report-page");
    // Would end a script element, add an image whose error handler runs, start a second script and
    // open a comment, if the page took it as markup. It has no quote or backslash, so dumpJson can
    // still put it into a tag as it stands.
    const std::string hostile = "</script><img src=x onerror=alert(1)><script>alert(2)</script><!--";
    nlohmann::json dump = nlohmann::json::parse(dumpJson(1, 1.0, {{"vorlap/x" + hostile + ":1", 2, 64, 2, 64, 0}}));
    dump["jvm"] = hostile;
    // Entry 0 is category 57, the one with a library name. The JVM's name and this one are set in
    // the parsed dump, so the library does the escaping when it is written out.
    dump["categories"][0]["library"] = "lib" + hostile + ".so";
    const std::string path = scratch.path + "/dump.json";
    std::ofstream(path) << dump.dump();
    const std::string page = scratch.path + "/page.html";
    run({VORLAP_REPORT_TOOL, "html", "-o", page, path}, scratch.path + "/tool");
    const nlohmann::json seen = openPage(page, scratch.path + "/page");
    ASSERT_FALSE(seen.is_discarded()) << readFile(scratch.path + "/page.err");
    SCOPED_TRACE(seen.dump(1));
    EXPECT_EQ(seen["problems"], nlohmann::json::array());
    // The frame must carry the text whole. A page that dropped or altered the markup would show no
    // problems either, but would fail here.
    EXPECT_EQ(shares(seen["frames"]["live bytes"]).count("vorlap/x" + hostile + ":1"), 1u);
    EXPECT_NE(seen["summary"].get<std::string>().find(hostile), std::string::npos);
    // The legend lists category 24 first, so the category with the altered library name is the
    // second entry.
    EXPECT_EQ(seen["legend"][1], "\u25a0 category 57 (lib" + hostile + ".so)");
}

TEST(ReportToolDumps, WhatIsNoDumpIsRefused) {
    const vorlap_test::ScratchDirectory scratch("vorlap-report-bad");
    // Each case gets past the check that stops the one before it: first the JSON itself, then the
    // format, the version and the type of a list.
    const struct {
        const char* content;
        const char* said;
    } cases[] = {{"not json", ": not JSON\n"},
                 {"{\"format\":\"other\"}", ": not a vorlap dump (no \"format\": \"vorlap-dump\")\n"},
                 {"{\"format\":\"vorlap-dump\",\"version\":2}", ": a vorlap dump of version 2, not 1\n"},
                 {"{\"format\":\"vorlap-dump\",\"version\":1,\"callsites\":{}}", ": \"callsites\" is not a list\n"}};
    for (const auto& c : cases) {
        const std::string path = scratch.path + "/bad.json";
        std::ofstream(path) << c.content;
        const pid_t pid = vorlap_test::spawnProcess({VORLAP_REPORT_TOOL, "text", path}, {}, scratch.path + "/out",
                                                    scratch.path + "/err");
        ASSERT_GT(pid, 0);
        // Exit status 1 is for input that cannot be used, while a bad option gives 2, as the next
        // test checks. run expects status 0, so the process is started directly here.
        EXPECT_EQ(vorlap_test::waitProcess(pid), 1) << c.content;
        // The whole error output is compared, so a refusal is one line that begins with the tool's
        // name and the file's path, and nothing may follow it.
        EXPECT_EQ(readFile(scratch.path + "/err"), "vorlap-report: " + path + c.said) << c.content;
    }
}

TEST(ReportTool, APatternThatIsNoExpressionIsRefused) {
    const vorlap_test::ScratchDirectory scratch("vorlap-report-pattern");
    // The parenthesis is never closed, so the pattern does not compile. No input file is named, as
    // the refusal must come from the option alone.
    const pid_t pid = vorlap_test::spawnProcess({VORLAP_REPORT_TOOL, "symbolize", "--drop", "take("}, {},
                                                scratch.path + "/out", scratch.path + "/err");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(vorlap_test::waitProcess(pid), 2);
    // Only the start is compared, since the text in the parentheses is the regular expression
    // library's own description of the error.
    EXPECT_EQ(readFile(scratch.path + "/err").rfind("vorlap-report: --drop take(: not a regular expression (", 0), 0u)
        << readFile(scratch.path + "/err");
}

// A distribution's library without its debug file: the frame names the
// Debian package that would name it, as dpkg-query says the library's is.
TEST(ReportTool, ADebianLibrarysFrameNamesItsDebugPackage) {
    const vorlap_test::ScratchDirectory scratch("vorlap-report-package");
    std::ofstream(scratch.path + "/tag") << "libz.so.1+0x10\n";  // the ELF header: no symbol covers it
    // No directory is given, so the tool has to find the system's libz by itself; the path it
    // found is read from its message below.
    const std::string output = run({VORLAP_REPORT_TOOL, "symbolize", scratch.path + "/tag"}, scratch.path + "/tool");
    const std::string opening = "libz.so.1+0x10 [?? (no symbol in ";
    ASSERT_EQ(output.rfind(opening, 0), 0u) << output;
    const std::string path = output.substr(opening.size(), output.find(';') - opening.size());
    // dpkg knows a file by the path its package shipped: under /usr or not.
    std::string listed;
    // Tries the path as the tool printed it and then its counterpart: "/usr/lib/x" becomes
    // "/lib/x", and "/lib/x" becomes "/usr/lib/x". Where one directory links to the other, both
    // lead to the same file but dpkg's list has just one of them.
    for (const std::string& candidate : {path, path.rfind("/usr/", 0) == 0 ? path.substr(4) : "/usr" + path}) {
        // A nonzero exit is an ordinary answer here, meaning that no package lists this path, so
        // the process is started directly instead of through run. A system without dpkg-query ends
        // in the skip below.
        const pid_t pid = vorlap_test::spawnProcess({"dpkg-query", "-S", candidate}, {}, scratch.path + "/dpkg.out",
                                                    scratch.path + "/dpkg.err");
        if (pid > 0 && vorlap_test::waitProcess(pid) == 0) {
            listed = readFile(scratch.path + "/dpkg.out");
            break;
        }
    }
    if (listed.empty()) GTEST_SKIP() << path << " belongs to no Debian package here";
    // dpkg-query prints "package:architecture: path", or several packages with commas between
    // them. Cutting at the first colon or comma turns "zlib1g:amd64: /lib/..." into "zlib1g".
    const std::string package = listed.substr(0, listed.find_first_of(":,"));
    EXPECT_NE(output.find(" would name it: install " + package + "-dbgsym)]"), std::string::npos) << output;
}

// Text that is no tag passes as it is; a file that is nowhere says so.
TEST(ReportTool, OtherTextStaysAndAMissingFileIsSaid) {
    const vorlap_test::ScratchDirectory scratch("vorlap-report-text");
    // Each word resembles a part of a tag without being one: a bare hexadecimal number, a plus
    // sign, a "<" and a bookkeeping callsite. Just the word with a library name and an offset is a
    // frame.
    const std::string text = "live 3 bytes 0x40 a+b c<d libvorlap_nowhere.so+0x10\n\tvorlap/dbgmalloc:642 end\n";
    std::ofstream(scratch.path + "/text") << text;
    const std::string output = run({VORLAP_REPORT_TOOL, "symbolize", scratch.path + "/text"}, scratch.path + "/tool");
    // The whole output is compared, so the spaces, the tab and the line ends must come through
    // unchanged, and the message must stand right after the frame it is about.
    EXPECT_EQ(output, "live 3 bytes 0x40 a+b c<d libvorlap_nowhere.so+0x10 [?? (libvorlap_nowhere.so not found: give "
                      "its directory with --lib-dir)]\n\tvorlap/dbgmalloc:642 end\n");
}

}  // namespace
