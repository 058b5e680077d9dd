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
#include <string>
#include <vector>

#include "bookkeeping_tags.h"
#include "fake_jni_env.h"
#include "stand_in_jvm.h"
#include "test_support.h"
#include "vorlap/dbgmalloc.h"
#include "vorlap_imports.h"

namespace {

using vorlap_test::readFile;
using vorlap_test::splitLines;

const char library_file[] = "libvorlap_symbols.so";

// A function's own name: "vorlap_symbols::Pool<long>::take(unsigned long)"
// is "take". eu-addr2line names an inlined function in full and the one
// that holds it by its DWARF name alone; the tool names both in full.
std::string ownName(std::string function) {
    const size_t arguments = function.find('(');
    if (arguments != std::string::npos) function = function.substr(0, arguments);
    const size_t scope = function.rfind("::");
    return scope == std::string::npos ? function : function.substr(scope + 2);
}

// One function of a frame: its name and "file:line".
struct Named {
    std::string function, place;
    bool operator==(const Named& o) const { return ownName(function) == ownName(o.function) && place == o.place; }
};
std::ostream& operator<<(std::ostream& out, const Named& n) { return out << n.function << " @ " << n.place; }

// The fixture's request, tracked at four frames: its tag.
std::string trackedTag() {
    static vorlap_test::FakeJniEnv env(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(env.env());
    EXPECT_EQ(testjvm_count_calls(TESTJVM_CALLOC, vorlap::free_list_tag), 1u) << "tracking did not come on";
    EXPECT_EQ(vorlap_imports_track_frames(library_file, 57, 4), 1);
    vorlap_imports_start(nullptr);
    void* handle = dlopen(VORLAP_SYMBOLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    if (handle == nullptr) return "";
    const auto request = reinterpret_cast<void* (*)(size_t)>(dlsym(handle, "symbols_request"));
    void* block = request(4);
    const char* tag = testjvm_tag_of(block);
    const std::string kept = tag != nullptr ? tag : "";
    free(block);
    return kept;
}

// The tag's frames in the library: their offsets.
std::vector<unsigned long> offsetsIn(const std::string& tag) {
    std::vector<unsigned long> offsets;
    std::string file;
    size_t at = 0;
    while (at < tag.size()) {
        size_t end = tag.find('<', at);
        if (end == std::string::npos) end = tag.size();
        const std::string frame = tag.substr(at, end - at);
        const size_t plus = frame.rfind("+0x");
        if (plus != std::string::npos && plus > 0) file = frame.substr(0, plus);
        if (plus != std::string::npos && file == library_file) offsets.push_back(std::strtoul(frame.c_str() + plus + 3, nullptr, 16));
        at = end + 1;
    }
    return offsets;
}

std::string run(const std::vector<std::string>& command, const std::string& stem) {
    const pid_t pid = vorlap_test::spawnProcess(command, {}, stem + ".out", stem + ".err");
    EXPECT_GT(pid, 0);
    EXPECT_EQ(vorlap_test::waitProcess(pid), 0) << readFile(stem + ".err");
    return readFile(stem + ".out");
}

// eu-addr2line's functions of a return address (looked up one byte back,
// at the call), innermost first; columns left out.
std::vector<Named> independentNames(unsigned long offset, const std::string& stem) {
    char address[32];
    snprintf(address, sizeof address, "0x%lx", offset - 1);
    const std::vector<std::string> lines =
        splitLines(run({VORLAP_EU_ADDR2LINE, "-f", "-i", "-C", "-e", VORLAP_SYMBOLS_LIBRARY, address}, stem));
    std::vector<Named> names;
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        std::string function = lines[i];
        const size_t inlined = function.find(" inlined at ");
        if (inlined != std::string::npos) function = function.substr(0, inlined);
        std::string place = lines[i + 1];
        if (std::count(place.begin(), place.end(), ':') >= 2) place = place.substr(0, place.rfind(':'));
        names.push_back({function, place});
    }
    return names;
}

// The tool's line for the tag: each frame "F[+0xNN] at FILE:LINE[, inlined
// into G at FILE:LINE]...", frames joined by " < ".
std::vector<std::vector<Named>> toolNames(const std::string& output, size_t frames) {
    std::vector<std::vector<Named>> out;
    const size_t open = output.find(" ["), close = output.rfind(']');
    if (open == std::string::npos || close == std::string::npos) return out;
    std::string rest = output.substr(open + 2, close - open - 2);
    for (size_t f = 0; f < frames; ++f) {
        const size_t end = rest.find(" < ");
        const std::string frame = rest.substr(0, end);
        std::vector<Named> names;
        size_t at = 0;
        while (at <= frame.size()) {
            size_t next = frame.find(", inlined into ", at);
            const std::string part = frame.substr(at, next == std::string::npos ? std::string::npos : next - at);
            const size_t where = part.rfind(" at ");
            std::string function = where == std::string::npos ? part : part.substr(0, where);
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

struct Source {
    const char* name;
    const char* library_dir;
    const char* debug_dir;  // "" for none
    bool relative = false;  // the debug directory given relative to the working directory
};

const Source sources[] = {
    {"StrippedWithItsDebugFileByBuildId", VORLAP_SYMBOLS_STRIPPED_DIR, VORLAP_SYMBOLS_DEBUG_DIR},
    {"DebugDirectoryGivenRelative", VORLAP_SYMBOLS_STRIPPED_DIR, VORLAP_SYMBOLS_DEBUG_DIR, true},
    {"StrippedWithADebugLink", VORLAP_SYMBOLS_LINKED_DIR, ""},
    {"TheLibraryItself", VORLAP_SYMBOLS_LIBRARY_DIR, ""},
};

class ReportToolNames : public ::testing::TestWithParam<Source> {};

TEST_P(ReportToolNames, EachFrameAsAnIndependentReaderNamesIt) {
    if (std::string(VORLAP_EU_ADDR2LINE).empty()) GTEST_SKIP() << "eu-addr2line (Debian's elfutils) is not installed";
    const Source& source = GetParam();
    const std::string tag = trackedTag();
    const std::vector<unsigned long> offsets = offsetsIn(tag);
    ASSERT_EQ(offsets.size(), 3u) << "the request's three frames in the library: " << tag;
    const vorlap_test::ScratchDirectory scratch("vorlap-report-names");
    std::ofstream(scratch.path + "/tag") << "callsite " << tag << "\n";
    std::vector<std::string> command{VORLAP_REPORT_TOOL, "symbolize", "--lib-dir", source.library_dir};
    if (source.debug_dir[0] != '\0')
        command.insert(command.end(), {"--debug-dir", source.relative ? std::filesystem::relative(source.debug_dir).string()
                                                                      : std::string(source.debug_dir)});
    command.push_back(scratch.path + "/tag");
    const std::string output = run(command, scratch.path + "/tool");
    SCOPED_TRACE(output);
    EXPECT_EQ(output.rfind("callsite " + tag + " [", 0), 0u) << "the text kept, the names after it";
    const std::vector<std::vector<Named>> named = toolNames(output, offsets.size());
    ASSERT_EQ(named.size(), offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) {
        const std::vector<Named> expected = independentNames(offsets[i], scratch.path + "/eu" + std::to_string(i));
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(named[i], expected) << "frame " << i;
    }
    // Demangled in full: the wrapper, and its caller, a template member
    // inlined into a static function.
    EXPECT_EQ(named[0][0].function, "vorlap_symbols::wrapperAllocate(unsigned long)");
    ASSERT_EQ(named[1].size(), 2u);
    EXPECT_EQ(named[1][0].function, "vorlap_symbols::Pool<long>::take(unsigned long)");
    EXPECT_EQ(named[1][1].function, "vorlap_symbols::fillPool(unsigned long)");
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
    const size_t open = output.find(" [");
    ASSERT_NE(open, std::string::npos);
    std::vector<std::string> frames;
    std::string rest = output.substr(open + 2);
    for (size_t end; (end = rest.find(" < ")) != std::string::npos; rest = rest.substr(end + 3))
        frames.push_back(rest.substr(0, end));
    frames.push_back(rest);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].rfind("vorlap_symbols::wrapperAllocate(unsigned long)+0x", 0), 0u) << frames[0];
    EXPECT_EQ(frames[0].find(" at "), std::string::npos) << "no line without debug information";
    EXPECT_EQ(frames[1].rfind("?? (no symbol in " + std::string(VORLAP_SYMBOLS_STRIPPED_DIR) + "/" + library_file +
                                  "; a debug file with build-id ",
                              0),
              0u)
        << frames[1];
    EXPECT_NE(frames[1].find(" would name it (on Debian, the package's -dbgsym)"), std::string::npos);
    EXPECT_EQ(frames[2].rfind("symbols_request+0x", 0), 0u) << frames[2];
}

// Text that is no tag passes as it is; a file that is nowhere says so.
TEST(ReportTool, OtherTextStaysAndAMissingFileIsSaid) {
    const vorlap_test::ScratchDirectory scratch("vorlap-report-text");
    const std::string text = "live 3 bytes 0x40 a+b c<d libvorlap_nowhere.so+0x10\n\tvorlap/dbgmalloc:642 end\n";
    std::ofstream(scratch.path + "/text") << text;
    const std::string output = run({VORLAP_REPORT_TOOL, "symbolize", scratch.path + "/text"}, scratch.path + "/tool");
    EXPECT_EQ(output, "live 3 bytes 0x40 a+b c<d libvorlap_nowhere.so+0x10 [?? (libvorlap_nowhere.so not found: give "
                      "its directory with --lib-dir)]\n\tvorlap/dbgmalloc:642 end\n");
}

}  // namespace
