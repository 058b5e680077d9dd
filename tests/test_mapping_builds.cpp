// The heap mapping under the builds of real projects: every C and C++
// dialect with pedantic errors, the strictest warning sets compared with an
// unmapped compile, and the link flags in every position a build puts them.
// Each case is a real compile with the host's compilers, flags from the
// staged package's pkg-config file, and, where it links, a run.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

using vorlap_test::runCommand;

// Ends in a slash, so that a file name can be appended directly.
const std::string kBuilds = VORLAP_MAPPING_DIR "/builds/";
// A variable assignment in front of the command, so it holds for that one call. pkg-config
// searches this path before its default directories, so the staged package wins over an installed
// one of the same name.
const std::string kPkgConfig = "PKG_CONFIG_PATH=" VORLAP_STAGE "/lib/pkgconfig pkg-config ";
// The test helpers that every probe links after its own flags, whatever
// their order: switch-over and the stand-in's records.
const std::string kHelpers = " " VORLAP_MAPPING_SUPPORT " " VORLAP_FAKE_ENV " " VORLAP_STAND_IN
                             " -Wl,-rpath," VORLAP_STAND_IN_DIR " -Wl,-rpath," VORLAP_STAGE "/lib -lpthread -ldl";

// Asks pkg-config for one kind of flags and strips the trailing blanks and newlines. The result is
// pasted into the middle of shell commands, where a newline left in would end the command early
// and cut off whatever follows. A failed query marks the test as failed but does not stop it: the
// caller goes on with whatever was printed.
std::string pkgConfig(const char* what) {
    int status = -1;
    std::string flags = runCommand(kPkgConfig + what + " vorlap-track", &status);
    EXPECT_EQ(status, 0) << flags;
    while (!flags.empty() && (flags.back() == '\n' || flags.back() == ' ')) flags.pop_back();
    return flags;
}

// The flags a project would get from the package, plus the category the mapping requires and the
// directory of the probes' own headers. Each call runs pkg-config again.
std::string mappingFlags() { return pkgConfig("--cflags") + " -DVORLAP_TRACK_CATEGORY=41 -I" VORLAP_MAPPING_DIR; }

struct CommandResult {
    int status = -1;
    std::string output;
};

// Merges standard error into the output. Compilers write their diagnostics there, so the warning
// comparison and the checks for empty output both depend on it.
CommandResult run(const std::string& command) {
    CommandResult result;
    result.output = runCommand(command + " 2>&1", &result.status);
    return result;
}

// ---- dialects ------------------------------------------------------------

struct Dialect {
    const char* compiler;  // gcc, clang, g++ or clang++
    const char* standard;
};

void PrintTo(const Dialect& d, std::ostream* out) { *out << d.compiler << " " << d.standard; }

// These compilers are looked up on the PATH, unlike the linker, which the build supplies. Each
// pair must be unique, since the test's name is made from it.
const Dialect dialects[] = {
    {"gcc", "-std=c89"},      {"gcc", "-ansi"},         {"gcc", "-std=gnu89"},    {"gcc", "-std=c99"},
    {"gcc", "-std=c11"},      {"gcc", "-std=c17"},      {"gcc", "-std=c2x"},      {"clang", "-std=c89"},
    {"clang", "-ansi"},       {"clang", "-std=gnu89"},  {"clang", "-std=c99"},    {"clang", "-std=c11"},
    {"clang", "-std=c17"},    {"clang", "-std=c2x"},    {"g++", "-std=c++98"},    {"g++", "-std=c++11"},
    {"g++", "-std=c++14"},    {"g++", "-std=c++17"},    {"g++", "-std=c++20"},    {"clang++", "-std=c++98"},
    {"clang++", "-std=c++11"}, {"clang++", "-std=c++14"}, {"clang++", "-std=c++17"}, {"clang++", "-std=c++20"},
};

class MappedDialect : public testing::TestWithParam<Dialect> {};

// Takes one probe through compile, link and run at two optimisation levels. Compile and link use
// ASSERT because each later step needs the file the earlier one wrote; both rounds reuse the same
// file names, so going on after a failure could test the previous round's object or program.
TEST_P(MappedDialect, CompilesPedanticallyAndTracks) {
    const Dialect& dialect = GetParam();
    // True for "g++" and "clang++", false for "gcc" and "clang"; it selects the probe's source
    // file.
    const bool cxx = std::string(dialect.compiler).find("++") != std::string::npos;
    vorlap_test::ScratchDirectory dir("vorlap-dialect");
    ASSERT_FALSE(dir.path.empty());
    // -g too: clang++ then fixes a function's symbol early.
    for (const char* level : {"-O0", "-O2 -g"}) {
        const std::string object = dir.path + "/probe.o";
        const std::string compile = std::string(dialect.compiler) + " " + dialect.standard + " " + level +
                                    " -pedantic-errors -Wall -Wextra -Werror " + mappingFlags() + " -c " + kBuilds +
                                    (cxx ? "probe.cpp" : "probe.c") + " -o " + object;
        const CommandResult compiled = run(compile);
        ASSERT_EQ(compiled.status, 0) << compile << "\n" << compiled.output;
        EXPECT_EQ(compiled.output, "") << compile;
        const std::string program = dir.path + "/probe";
        // One C++ driver links every probe, C ones included. The object comes before the mapping's
        // libraries, the usual order, and the helpers come last. The sanitizer flags are given to
        // the link only, not to the compile above.
        const std::string link = VORLAP_CXX_LINKER " " VORLAP_SANITIZE_FLAGS " " + object + " " + pkgConfig("--libs") +
                                 kHelpers + " -o " + program;
        const CommandResult linked = run(link);
        ASSERT_EQ(linked.status, 0) << link << "\n" << linked.output;
        const CommandResult ran = run(program);
        EXPECT_EQ(ran.status, 0) << ran.output;
        EXPECT_NE(ran.output.find("MAPPING-CASE probe: PASS"), std::string::npos) << level << "\n" << ran.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Dialects, MappedDialect, testing::ValuesIn(dialects),
                         [](const testing::TestParamInfo<Dialect>& info) {
                             std::string name = std::string(info.param.compiler) + info.param.standard;
                             for (char& c : name) {
                                 // A plus becomes an x and other punctuation an underscore: "g++"
                                 // with "-std=c++17" is named "gxx_std_cxx17".
                                 if (c == '+') c = 'x';
                                 else if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// ---- diagnostics ---------------------------------------------------------

// The warnings a compile reports in the file itself, as "line:column
// [-Wflag]": the message text names the callee, which the mapping changes.
std::multiset<std::string> diagnosticsOf(const std::string& output, const std::string& file) {
    // A multiset, because one position can report the same flag more than once and the comparison
    // must notice when only one of the copies disappears.
    std::multiset<std::string> found;
    // "/src/noisy.c:12:5: warning: text [-Wshadow]" yields "12:5 [-Wshadow]". The directory is
    // optional, and the colon after the file name keeps "noisy.c" from matching "noisy.cpp".
    // Notes, and warnings that name no flag, are passed over.
    const std::regex line("^(?:.*/)?" + file + ":([0-9]+):([0-9]+): (?:warning|error): .*\\[(-W[^\\],]+)");
    std::istringstream in(output);
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_search(text, match, line)) found.insert(match[1].str() + ":" + match[2].str() + " [" +
                                                               match[3].str() + "]");
    }
    return found;
}

// Diagnostics located in the mapping's own headers.
std::string ownDiagnostics(const std::string& output) {
    std::string own;
    std::istringstream in(output);
    // Matches anything under vorlap/track/ or one of the three named headers, when a position and
    // a severity follow. It is searched for anywhere in the line, so the directory in front does
    // not matter.
    const std::regex line("vorlap/(track/|track_map\\.h|track_unmap\\.h|track\\.h|dbgmalloc\\.h)[^ ]*:[0-9]+:[0-9]+: "
                          "(warning|error)");
    for (std::string text; std::getline(in, text);) {
        if (std::regex_search(text, line)) own += text + "\n";
    }
    return own;
}

// One compiler, one noisy source and one set of flags, compiled with and without the mapping. The
// two allowance fields are lists of flags separated by "|".
struct WarningSet {
    const char* name;
    const char* compiler;
    const char* source;
    const char* flags;
    // Where clang sees the mapped call's arguments inside a macro of a
    // system header: the conversion warnings it drops there, and the
    // expansion of stdin it reports there. Empty: the two must match.
    const char* may_drop;
    const char* may_add;
};

void PrintTo(const WarningSet& w, std::ostream* out) { *out << w.name; }

// Macros rather than constants, so that the table can join them to another literal such as
// "-std=c89 " at compile time.
#define VORLAP_GCC_STRICT                                                                                  \
    "-Wall -Wextra -Wpedantic -Wconversion -Wshadow -Wcast-qual -Wundef -Wstrict-prototypes -Wmissing-prototypes " \
    "-Wold-style-definition -Wc++-compat -Wunused-macros"
#define VORLAP_GXX_STRICT "-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wcast-qual -Wundef -Wunused-macros"

// The GCC rows allow no difference at all; only the clang rows carry allowances. An allowance
// covers its flag at every position in the source, so each one added weakens the comparison.
const WarningSet warning_sets[] = {
    {"GccStrictC", "gcc", "noisy.c", VORLAP_GCC_STRICT, "", ""},
    {"GccStrictC89", "gcc", "noisy.c", "-std=c89 " VORLAP_GCC_STRICT, "", ""},
    {"GccStrictCxx", "g++", "noisy.cpp", VORLAP_GXX_STRICT, "", ""},
    {"ClangEverythingC", "clang", "noisy.c", "-Weverything", "-Wsign-conversion|-Wshorten-64-to-32",
     "-Wdisabled-macro-expansion"},
    {"ClangEverythingC89", "clang", "noisy.c", "-std=c89 -Weverything", "-Wsign-conversion|-Wshorten-64-to-32",
     "-Wdisabled-macro-expansion"},
    {"ClangEverythingCxx", "clang++", "noisy.cpp", "-Weverything", "-Wsign-conversion|-Wshorten-64-to-32",
     "-Wdisabled-macro-expansion"},
};

// Tells whether the diagnostic's flag is on a list separated by "|". The brackets force a whole
// match: "12:5 [-Wsign-conversion]" is covered by "-Wsign-conversion|-Wshorten-64-to-32", but an
// entry "-Wsign" would not cover it.
bool flagIn(const std::string& diagnostic, const std::string& flags) {
    if (flags.empty()) return false;
    std::istringstream in(flags);
    for (std::string flag; std::getline(in, flag, '|');) {
        if (diagnostic.find("[" + flag + "]") != std::string::npos) return true;
    }
    return false;
}

class MappedWarnings : public testing::TestWithParam<WarningSet> {};

TEST_P(MappedWarnings, SameAsTheUnmappedCompile) {
    const WarningSet& set = GetParam();
    // Without -Werror, the fixture's warnings leave the exit status at 0, so a non-zero status
    // means a real error. The object file is thrown away.
    const std::string base = std::string(set.compiler) + " " + set.flags + " -c " + kBuilds + set.source + " -o /dev/null";
    const CommandResult unmapped = run(base);
    // The mapping's flags are appended to the very same command, so every difference in the output
    // comes from them.
    const CommandResult mapped = run(base + " " + mappingFlags());
    EXPECT_EQ(unmapped.status, 0) << unmapped.output;
    EXPECT_EQ(mapped.status, 0) << mapped.output;
    EXPECT_EQ(ownDiagnostics(mapped.output), "");
    const auto before = diagnosticsOf(unmapped.output, set.source);
    const auto after = diagnosticsOf(mapped.output, set.source);
    // The fixture warns; a comparison of two empty sets would prove nothing.
    ASSERT_GT(before.size(), 5u) << unmapped.output;
    std::string dropped, added;
    for (const auto& d : before) {
        // Compares counts, not mere presence: a warning reported twice before and once after is
        // still a loss. The loop visits both copies, so such a warning is listed twice in the
        // message.
        if (after.count(d) < before.count(d) && !flagIn(d, set.may_drop)) dropped += d + "\n";
    }
    for (const auto& d : after) {
        // The same comparison the other way round, with the other allowance: a warning that is new
        // or more frequent under the mapping.
        if (before.count(d) < after.count(d) && !flagIn(d, set.may_add)) added += d + "\n";
    }
    EXPECT_EQ(dropped, "") << "reported unmapped only:\n" << unmapped.output << "\n----\n" << mapped.output;
    EXPECT_EQ(added, "") << "reported mapped only:\n" << mapped.output;
}

INSTANTIATE_TEST_SUITE_P(WarningSets, MappedWarnings, testing::ValuesIn(warning_sets),
                         [](const testing::TestParamInfo<WarningSet>& info) { return std::string(info.param.name); });

// ---- link orders ---------------------------------------------------------

enum class Layout { objects, shared_library, static_library };

struct LinkOrder {
    const char* name;
    Layout layout;
    // The program's link: {flags} is the mapping's link flags, {objects}
    // probe.o with the library's object or file.
    const char* link;
};

void PrintTo(const LinkOrder& l, std::ostream* out) { *out << l.name; }

// Under --as-needed the linker may drop a shared library that nothing read so far refers to. The
// rows that put {flags} before {objects} are therefore the hard ones: when the linker reaches the
// flags, no object has asked for anything yet.
const LinkOrder link_orders[] = {
    {"LdflagsBeforeObjects", Layout::objects, "{flags} {objects}"},
    {"LibsAfterObjects", Layout::objects, "{objects} {flags}"},
    {"FlagsTwice", Layout::objects, "{flags} {objects} {flags}"},
    {"AsNeededBeforeObjects", Layout::objects, "-Wl,--as-needed {flags} {objects}"},
    {"AsNeededAfterObjects", Layout::objects, "-Wl,--as-needed {objects} {flags}"},
    {"StaticLibraryAfterFlags", Layout::static_library, "{flags} {objects}"},
    {"StaticLibraryAsNeeded", Layout::static_library, "-Wl,--as-needed {flags} {objects}"},
    {"SharedLibraryAsNeeded", Layout::shared_library, "-Wl,--as-needed {flags} {objects}"},
};

// Replaces every occurrence, as FlagsTwice needs for its two {flags}. Each search starts again at
// the beginning, so the value must not contain the key, or the loop would never end.
std::string substitute(std::string text, const std::string& key, const std::string& value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

class MappedLink : public testing::TestWithParam<LinkOrder> {};

TEST_P(MappedLink, LinksAndRunsInAnyOrder) {
    const LinkOrder& order = GetParam();
    vorlap_test::ScratchDirectory dir("vorlap-link");
    ASSERT_FALSE(dir.path.empty());
    const std::string flags = pkgConfig("--libs");
    // Position-independent code lets the same library object go into a shared library, an archive
    // or the program itself. The macro is defined for both sources, so the two sides agree that a
    // library is present.
    const std::string compile = "gcc -O2 -Wall -Wextra -Werror -fPIC -DPROBE_WITH_LIBRARY " + mappingFlags() + " -c ";
    for (const char* source : {"probe", "probe_library"}) {
        const CommandResult compiled = run(compile + kBuilds + source + ".c -o " + dir.path + "/" + source + ".o");
        ASSERT_EQ(compiled.status, 0) << compiled.output;
    }
    std::string library = dir.path + "/probe_library.o";
    if (order.layout == Layout::static_library) {
        library = dir.path + "/libprobe.a";
        // The linker takes a member out of an archive only to satisfy a symbol that is still
        // undefined, so the archive has to follow probe.o.
        ASSERT_EQ(run("ar rcs " + library + " " + dir.path + "/probe_library.o").status, 0);
    } else if (order.layout == Layout::shared_library) {
        // The library is linked with its flags before its objects, as a
        // project's LDFLAGS puts them, and under --as-needed.
        library = dir.path + "/libprobe.so";
        const CommandResult shared = run(VORLAP_CXX_LINKER " " VORLAP_SANITIZE_FLAGS " -shared -Wl,--as-needed " + flags + " " +
                               dir.path + "/probe_library.o -o " + library);
        ASSERT_EQ(shared.status, 0) << shared.output;
        // From here on the string is a file name plus a linker option, fit only for pasting into
        // the link below. The option adds the scratch directory to the program's run path.
        library += " -Wl,-rpath," + dir.path;
    }
    const std::string objects = dir.path + "/probe.o " + library;
    const std::string program = dir.path + "/probe";
    // Flags go in first, then objects, wherever the row placed them. The helpers always follow,
    // outside the order under test, but an --as-needed from the row still applies to them.
    const std::string link = VORLAP_CXX_LINKER " " VORLAP_SANITIZE_FLAGS " " +
                             substitute(substitute(order.link, "{flags}", flags), "{objects}", objects) + kHelpers +
                             " -o " + program;
    const CommandResult linked = run(link);
    ASSERT_EQ(linked.status, 0) << link << "\n" << linked.output;
    const CommandResult ran = run(program);
    EXPECT_EQ(ran.status, 0) << ran.output;
    // A link that succeeds proves little by itself: a dropped library may show only when the probe
    // runs and checks its own blocks.
    EXPECT_NE(ran.output.find("MAPPING-CASE probe: PASS"), std::string::npos) << ran.output;
}

INSTANTIATE_TEST_SUITE_P(LinkOrders, MappedLink, testing::ValuesIn(link_orders),
                         [](const testing::TestParamInfo<LinkOrder>& info) { return std::string(info.param.name); });

}  // namespace
