// The shared object's face: what it exports, under which version, what it
// needs and where it looks for libjvm.so.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

using vorlap_test::runCommand;
using vorlap_test::splitLines;

const char* const library = VORLAP_LIBRARY_PATH;

// Compared as a whole set, so an added export fails just as a missing one does. Its size also
// serves as the expected count in the version test.
const std::set<std::string> expected_exports = {
    "dbgMalloc",  "dbgCalloc",    "dbgRealloc", "dbgFree",   "dbgStrdup",
    "dbgStrndup", "dbgRawMalloc", "dbgRawFree", "malloc_OS", "setInitialisationCompleteForWrappers"};

struct DynamicSymbol {
    std::string name;
    std::string version;  // after @ or @@; empty when unversioned
    // True for a name with @@, the version that the linker binds new references to. A single @
    // marks another version or an import.
    bool default_version;
    bool defined;
    bool weak;
    bool local;  // not visible to other objects (aarch64's linker lists section symbols)
    // The section column as text: an index, or a word such as UND or ABS.
    std::string section;
};

// Reads the eight columns of readelf's symbol table. A line ending in "FUNC GLOBAL DEFAULT 14
// dbgFree@@ZAKTprivate_1.1" gives the name dbgFree, that version, default_version and defined both
// true, and section "14". The path is put in single quotes for the shell, so it must not contain
// one.
std::vector<DynamicSymbol> dynamicSymbols(const std::string& path) {
    std::vector<DynamicSymbol> symbols;
    for (const std::string& line : splitLines(runCommand(VORLAP_READELF " -W --dyn-syms '" + path + "'"))) {
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        // Drops titles, blank lines and the nameless first entry, which all have fewer than eight
        // fields. Anything after the name, such as the version index printed for imports, stays
        // unread.
        if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
        // Entry numbers end in a colon, but so does the heading "Num:", which therefore needs its
        // own test.
        if (num.empty() || num.back() != ':' || num == "Num:") continue;
        if (name.empty()) continue;
        DynamicSymbol symbol;
        const size_t at = name.find('@');
        // Without an @ the position is npos, and substr then keeps the whole name.
        symbol.name = name.substr(0, at);
        symbol.default_version = name.find("@@") != std::string::npos;
        // Cutting after the last @ handles both the @ and the @@ form.
        if (at != std::string::npos) symbol.version = name.substr(name.find_last_of('@') + 1);
        symbol.defined = ndx != "UND";
        symbol.weak = bind == "WEAK";
        symbol.local = bind == "LOCAL";
        symbol.section = ndx;
        symbols.push_back(symbol);
    }
    return symbols;
}

// Returns the bracketed values of one tag in the order of the dynamic section. A line with
// "(RUNPATH)" and "[$ORIGIN]" yields "$ORIGIN". Entries without brackets are dropped, and an
// absent tag gives an empty list.
std::vector<std::string> dynamicEntries(const std::string& path, const std::string& tag) {
    std::vector<std::string> values;
    for (const std::string& line : splitLines(runCommand(VORLAP_READELF " -W -d '" + path + "'"))) {
        if (line.find("(" + tag + ")") == std::string::npos) continue;
        const size_t open = line.find('[');
        const size_t close = line.rfind(']');
        if (open != std::string::npos && close != std::string::npos)
            values.push_back(line.substr(open + 1, close - open - 1));
    }
    return values;
}

// The object's own exports: defined global dynamic symbols other than the
// version definition itself.
std::set<std::string> exportedNames(const std::string& path) {
    std::set<std::string> names;
    for (const DynamicSymbol& symbol : dynamicSymbols(path))
        if (symbol.defined && !symbol.local && !(symbol.section == "ABS" && symbol.name == "ZAKTprivate_1.1"))
            names.insert(symbol.name);
    return names;
}

TEST(SharedObject, ExportsExactlyTheTenFunctions) {
    EXPECT_EQ(exportedNames(library), expected_exports);
}

TEST(SharedObject, EveryExportCarriesTheDefaultVersion) {
    int exported = 0;
    for (const DynamicSymbol& symbol : dynamicSymbols(library)) {
        if (!symbol.defined || symbol.local || symbol.section == "ABS") continue;
        ++exported;
        EXPECT_EQ(symbol.version, "ZAKTprivate_1.1") << symbol.name;
        EXPECT_TRUE(symbol.default_version) << symbol.name;
    }
    // Keeps the loop from passing on an empty symbol list, and counts repeated names, which the
    // set in the test above would merge.
    EXPECT_EQ(exported, static_cast<int>(expected_exports.size()));
}

// The loader searches a RUNPATH after LD_LIBRARY_PATH but an RPATH before it, so with RUNPATH
// alone a user can still point the library at another directory.
TEST(SharedObject, RunpathIsOriginAndNoRpath) {
    EXPECT_EQ(dynamicEntries(library, "RUNPATH"), std::vector<std::string>{"$ORIGIN"});
    EXPECT_TRUE(dynamicEntries(library, "RPATH").empty());
    EXPECT_EQ(dynamicEntries(library, "SONAME"), std::vector<std::string>{"libvorlap.so"});
}

// In every build: a sanitizer's runtime is linked into the program, not
// into a shared object.
TEST(SharedObject, NeedsOnlyLibc) {
    EXPECT_EQ(dynamicEntries(library, "NEEDED"), std::vector<std::string>{"libc.so.6"});
}

TEST(SharedObject, ImportsComeFromGlibcOnly) {
#ifdef VORLAP_SANITIZED
    GTEST_SKIP() << "sanitizer runtimes add their own imports";
#endif
    for (const DynamicSymbol& symbol : dynamicSymbols(library)) {
        if (symbol.defined) continue;
        // Weak references from the C start files resolve to nothing harmlessly.
        if (symbol.weak) continue;
        // rfind with position 0 is a prefix test. An import without a version has an empty string
        // here and fails as well.
        EXPECT_EQ(symbol.version.rfind("GLIBC_", 0), 0u) << symbol.name << "@" << symbol.version;
    }
}

void expectNoStaticConstructorsOrCxxRuntime(const std::string& path) {
    const std::string symbols = runCommand(VORLAP_NM " -a '" + path + "'");
    // If nm failed, its empty output would contain none of the forbidden names and the loop would
    // pass without having looked at anything.
    ASSERT_FALSE(symbols.empty());
    for (const char* forbidden :
         {"_GLOBAL__sub_I", "__cxa_atexit", "__cxa_guard", "__gxx_personality", "_Unwind_Resume",
          "_Znwm", "_ZdlPv", "__cxa_throw", "_ZTI"}) {
        // A substring search, so "_ZTI" catches the type information of any class and "_ZdlPv"
        // also the sized form of operator delete.
        EXPECT_EQ(symbols.find(forbidden), std::string::npos) << path << ": " << forbidden;
    }
}

TEST(SharedObject, HasNoStaticConstructorsOrCxxRuntime) {
#ifdef VORLAP_SANITIZED
    GTEST_SKIP() << "sanitizer instrumentation adds constructors and type information";
#endif
    expectNoStaticConstructorsOrCxxRuntime(library);
}

// The agent: its two entry points, libvorlap.so found beside it, and libc.
const char* const agent = VORLAP_AGENT_PATH;

// Besides the JVM's entry points, the hook that each later object's _init
// calls before its constructors.
TEST(AgentObject, ExportsOnlyTheAgentEntryPointsAndTheLoadHook) {
    // exportedNames leaves out local and undefined symbols, so the hook has to be defined by the
    // agent itself to appear here, not just referenced as the C start files do.
    EXPECT_EQ(exportedNames(agent), (std::set<std::string>{"Agent_OnLoad", "Agent_OnAttach", "__gmon_start__"}));
}

TEST(AgentObject, RunpathIsOrigin) {
    EXPECT_EQ(dynamicEntries(agent, "RUNPATH"), std::vector<std::string>{"$ORIGIN"});
    EXPECT_TRUE(dynamicEntries(agent, "RPATH").empty());
}

TEST(AgentObject, NeedsOnlyTheLibraryAndLibc) {
    // The vector comparison also fixes the order: the library comes before libc. It stands ahead
    // of the skip, so it holds in sanitized builds too.
    EXPECT_EQ(dynamicEntries(agent, "NEEDED"), (std::vector<std::string>{"libvorlap.so", "libc.so.6"}));
#ifdef VORLAP_SANITIZED
    GTEST_SKIP() << "sanitizer runtimes add their own imports and constructors";
#endif
    expectNoStaticConstructorsOrCxxRuntime(agent);
    for (const DynamicSymbol& symbol : dynamicSymbols(agent)) {
        if (symbol.defined || symbol.weak) continue;
        const bool from_glibc = symbol.version.rfind("GLIBC_", 0) == 0;
        // Imports from the library carry its own version, so anything else, including an
        // unversioned name, fails.
        const bool from_library = symbol.version == "ZAKTprivate_1.1";
        EXPECT_TRUE(from_glibc || from_library) << symbol.name << "@" << symbol.version;
    }
}

TEST(SharedObject, FindsTheStandInBesideItThroughItsRunpath) {
#ifdef VORLAP_SANITIZED
    GTEST_SKIP() << "a sanitizer's dlopen interceptor opens libraries from its own object, "
                    "so the caller's runpath does not apply";
#endif
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vorlap-runpath-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string directory = pattern;
    int status = 0;
    runCommand("cp '" + std::string(library) + "' '" + VORLAP_STAND_IN_PATH + "' '" + directory + "/'",
               &status);
    ASSERT_EQ(status, 0);
    // No LD_LIBRARY_PATH: only the runpath can lead to the stand-in.
    const std::string output = runCommand(
        "env -u LD_LIBRARY_PATH " VORLAP_TARGET_EMULATOR "'" + std::string(VORLAP_FAKE_ENV_HOST) + "' '" + directory +
            "' 2>&1",
        &status);
    // Removed before the checks below. The command's status is not collected, so status still
    // holds the result of the host program.
    runCommand("rm -rf '" + directory + "'");
    EXPECT_EQ(status, 0) << output;
    // A zero status alone would not show which libjvm.so was found; the reported directory proves
    // that it was the copy.
    EXPECT_NE(output.find("libjvm.so loaded from " + directory), std::string::npos) << output;
}

}  // namespace
