// The public header pairs every allocating function with the functions that
// may release or resize its block. GCC then reports a misrouted block at
// compile time; correct use, and clang, see nothing. Each case is compiled
// as C and as C++ by the real compilers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// What GCC must do with a snippet: `misuse` has to fail with the mismatched-dealloc error, `clean`
// has to compile without printing anything. The clang test ignores the verdict.
enum class Verdict { misuse, clean };

// The same body is compiled as C and as C++, so it must be valid in both. The name becomes part of
// a gtest test name, so it must be unique and hold only letters, digits and underscores.
struct Snippet {
    const char* name;
    Verdict verdict;
    const char* body;  // the body of a function returning void
};

// Under -Wall -Wextra -Werror a clean body must raise no warning of another kind either, such as
// one for an unused variable.
const Snippet snippets[] = {
    // Blocks of the untracked pair stay with it.
    {"RawBlockToDbgFree", Verdict::misuse,
     "void* p = dbgRawMalloc(16, \"t:1\", 3); dbgFree(p);"},
    {"RawBlockToLibcFree", Verdict::misuse,
     "void* p = dbgRawMalloc(16, \"t:1\", 3); free(p);"},
    {"RawBlockToDbgRealloc", Verdict::misuse,
     "void* p = dbgRawMalloc(16, \"t:1\", 3); void* q = dbgRealloc(p, 64, \"t:2\", 3); dbgFree(q);"},
    // Tracked blocks never reach libc or the raw release.
    {"MallocToLibcFree", Verdict::misuse, "void* p = dbgMalloc(16, \"t:1\", 3); free(p);"},
    {"CallocToLibcFree", Verdict::misuse, "void* p = dbgCalloc(4, 4, \"t:1\", 3); free(p);"},
    {"ReallocResultToLibcFree", Verdict::misuse,
     "void* p = dbgRealloc(NULL, 16, \"t:1\", 3); free(p);"},
    {"StrdupToLibcFree", Verdict::misuse, "char* s = dbgStrdup(\"x\", \"t:1\", 3); free(s);"},
    {"StrndupToLibcFree", Verdict::misuse, "char* s = dbgStrndup(\"xyz\", 2, \"t:1\", 3); free(s);"},
    {"MallocToLibcRealloc", Verdict::misuse,
     "void* p = dbgMalloc(16, \"t:1\", 3); void* q = realloc(p, 64); free(q);"},
    {"MallocToDbgRawFree", Verdict::misuse, "void* p = dbgMalloc(16, \"t:1\", 3); dbgRawFree(p);"},
    {"StrdupToDbgRawFree", Verdict::misuse, "char* s = dbgStrdup(\"x\", \"t:1\", 3); dbgRawFree(s);"},
    // Correct use, and what is harmless in fact.
    {"TrackedBlocksToDbgFree", Verdict::clean,
     "void* a = dbgMalloc(16, \"t:1\", 3); void* b = dbgCalloc(4, 4, \"t:2\", 3);"
     " char* c = dbgStrdup(\"x\", \"t:3\", 3); char* d = dbgStrndup(\"xyz\", 2, \"t:4\", 3);"
     " dbgFree(d); dbgFree(c); dbgFree(b); dbgFree(a);"},
    {"TrackedBlockResizedThenFreed", Verdict::clean,
     "void* p = dbgMalloc(16, \"t:1\", 3); void* q = dbgRealloc(p, 64, \"t:2\", 3);"
     " if (q != NULL) p = q; q = dbgRealloc(p, 128, \"t:3\", 3); dbgFree(q != NULL ? q : p);"},
    {"RawPair", Verdict::clean, "void* p = dbgRawMalloc(16, \"t:1\", 3); dbgRawFree(p);"},
    {"MallocOsToDbgFree", Verdict::clean, "void* p = malloc_OS(16); dbgFree(p);"},
    {"MallocOsResizedByDbgRealloc", Verdict::clean,
     "void* p = malloc_OS(16); void* q = dbgRealloc(p, 64, \"t:1\", 3); dbgFree(q != NULL ? q : p);"},
    {"MallocOsToLibcFree", Verdict::clean, "void* p = malloc_OS(16); free(p);"},
    {"CallsiteMacros", Verdict::clean,
     "char* s = VORLAP_STRDUP(\"x\", 3); void* r = VORLAP_RAW_MALLOC(8, 3);"
     " VORLAP_RAW_FREE(r); VORLAP_FREE(s);"},
};

enum class Language { c, cxx };

struct Case {
    const Snippet* snippet;
    Language language;
};

// gtest finds this overload by argument-dependent lookup and uses it to describe the parameter of
// a failed test; without it the struct would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.snippet->name << (c.language == Language::c ? " as C" : " as C++");
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    // Iterating by reference matters: the cases keep the address of the element in the static
    // table, and the address of a loop copy would dangle.
    for (const Snippet& snippet : snippets) {
        cases.push_back({&snippet, Language::c});
        cases.push_back({&snippet, Language::cxx});
    }
    return cases;
}

// Makes the text one shell word. The text must not itself contain a single quote, which would end
// the word early.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Compiles the snippet with -Wall -Wextra -Werror; the compiler's messages,
// and whether it succeeded.
std::string compile(const std::string& compiler, const std::string& options, const Case& c,
                    bool* succeeded) {
    const bool is_c = c.language == Language::c;
    // mkstemp writes the chosen name over the X's, so this must be a writable array. The name has
    // no extension, which is why the command states the language with -x.
    char path[] = "/tmp/vorlap-header-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        *succeeded = false;
        return "mkstemp failed";
    }
    // stdlib.h supplies free, realloc and NULL to the bodies. External linkage keeps the otherwise
    // uncalled function from being dropped or reported as unused.
    const std::string source = std::string("#include <stdlib.h>\n#include <vorlap/dbgmalloc.h>\n") +
                               "void snippet(void);\nvoid snippet(void) {\n" + c.snippet->body + "\n}\n";
    // A short or failed write counts as failure below, so a truncated source that happens to
    // compile cannot pass as clean.
    const bool written = write(fd, source.data(), source.size()) == static_cast<ssize_t>(source.size());
    close(fd);
    int status = -1;
    // With -c nothing is linked, so the dbg functions need no definitions here. The redirection
    // puts the compiler's messages into the returned output.
    const std::string command = quoted(compiler) + " -x " + (is_c ? "c -std=c11" : "c++ -std=c++17") +
                                " -Wall -Wextra -Werror " + options + " -I" + quoted(VORLAP_INCLUDE_DIR) +
                                " -c -o /dev/null " + quoted(path) + " 2>&1";
    const std::string output = vorlap_test::runCommand(command, &status);
    unlink(path);
    *succeeded = written && status == 0;
    return output;
}

class HeaderDiagnostics : public ::testing::TestWithParam<Case> {};

TEST_P(HeaderDiagnostics, GccReportsExactlyTheMisuse) {
    const std::string gcc = GetParam().language == Language::c ? VORLAP_GCC : VORLAP_GXX;
    if (gcc.empty()) GTEST_SKIP() << "no GCC 11 or later on this machine";
    // The check lives in the middle end: it must hold unoptimised and optimised.
    for (const char* level : {"-O0", "-O2"}) {
        bool succeeded = false;
        const std::string output = compile(gcc, level, GetParam(), &succeeded);
        if (GetParam().snippet->verdict == Verdict::misuse) {
            // Failure alone proves little, since a syntax error fails too; the option's name in
            // the output shows that the intended diagnostic caused it.
            EXPECT_FALSE(succeeded) << level;
            EXPECT_NE(output.find("-Werror=mismatched-dealloc"), std::string::npos) << level << "\n" << output;
        } else {
            EXPECT_TRUE(succeeded) << level << "\n" << output;
            // Success still allows output that is not an error, so silence is checked separately.
            EXPECT_EQ(output, "") << level;
        }
    }
}

TEST_P(HeaderDiagnostics, ClangSeesTheHeaderWarningFree) {
    const std::string clang = GetParam().language == Language::c ? VORLAP_CLANG : VORLAP_CLANGXX;
    if (clang.empty()) GTEST_SKIP() << "no clang on this machine";
    bool succeeded = false;
    // Misuse snippets are compiled here too and must succeed.
    const std::string output = compile(clang, "-O2", GetParam(), &succeeded);
    EXPECT_TRUE(succeeded) << output;
    EXPECT_EQ(output, "");
}

// Test names cannot contain "+", hence the suffix Cxx: the RawPair snippet yields RawPair_C and
// RawPair_Cxx.
INSTANTIATE_TEST_SUITE_P(Snippets, HeaderDiagnostics, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.snippet->name) +
                                    (info.param.language == Language::c ? "_C" : "_Cxx");
                         });

}  // namespace
