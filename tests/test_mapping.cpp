// The heap mapping for unmodified sources: one small program per rule, each
// built with the mapping and run in a process of its own, and the mapping's
// compile-time refusals, compiled here by the build's own compilers.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vorlap_test::runCommand;

// One program from the build's list. The name serves twice: gtest shows it, and its part before
// the first dot is the case name the program must report. The path is what gets run.
struct MappingCase {
    std::string name;
    std::string path;
};

// gtest finds this overload through the argument's namespace, so it must stay beside the type;
// without it, reports would show the parameter as raw bytes.
void PrintTo(const MappingCase& c, std::ostream* out) { *out << c.name; }

// The build's list "name=path|...".
std::vector<MappingCase> mappingCases() {
    std::vector<MappingCase> cases;
    for (const auto& [name, path] : vorlap_test::namedEntries(VORLAP_MAPPING_CASES)) cases.push_back({name, path});
    return cases;
}

class MappedProgram : public testing::TestWithParam<MappingCase> {};

TEST_P(MappedProgram, RoutesEveryBlockToItsOwner) {
    // Starts at a failing value, so a run that never sets it cannot look like exit code 0.
    int status = -1;
    // The emulator prefix is joined straight to the path, so a prefix that isn't empty must bring
    // its own trailing space. Standard error is merged in, so a failure shows all that the program
    // printed.
    const std::string output = runCommand(VORLAP_TARGET_EMULATOR + GetParam().path + " 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    // Exit code 0 alone is not enough; the program must also report its own case. A name such as
    // "realloc.O2" looks for "MAPPING-CASE realloc: PASS", so one program can be listed in several
    // variants. Without a dot, find() gives npos and substr() keeps the whole name.
    EXPECT_NE(output.find("MAPPING-CASE " + GetParam().name.substr(0, GetParam().name.find('.')) + ": PASS"),
              std::string::npos)
        << output;
}

INSTANTIATE_TEST_SUITE_P(Cases, MappedProgram, testing::ValuesIn(mappingCases()),
                         [](const testing::TestParamInfo<MappingCase>& info) {
                             std::string name = info.param.name;
                             // gtest takes only letters, digits and underscores here, so
                             // "realloc.O2" becomes "realloc_O2". Names must stay distinct after
                             // this step, as gtest rejects duplicates. The cast matters because
                             // isalnum() is undefined for negative char values.
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

struct Snippet {
    const char* name;
    bool cxx;
    const char* flags;     // besides the mapping's
    const char* source;
    const char* refusal;   // the text the compiler must print; null: must compile clean
};

void PrintTo(const Snippet& s, std::ostream* out) { *out << s.name; }

// UsableSizeAsValue takes the function's address without a call, so a refusal that catches calls
// alone would miss it. StrictC11 defines its own strdup and getline, names that strict C11 headers
// leave free, and StrictCxx17 uses getline both as a std function and as a stream member: the
// mapping must disturb none of them.
const Snippet snippets[] = {
    {"UsableSizeCalled", false, "-DVORLAP_TRACK_CATEGORY=5",
     "#include <stdlib.h>\n#include <malloc.h>\n"
     "size_t f(void) { void* p = malloc(8); size_t n = malloc_usable_size(p); free(p); return n; }\n",
     "malloc_usable_size() cannot be mapped"},
    {"UsableSizeAsValue", false, "-DVORLAP_TRACK_CATEGORY=5",
     "#include <malloc.h>\nsize_t (*f)(void*) = malloc_usable_size;\n", "malloc_usable_size() cannot be mapped"},
    {"UsableSizeInCxx", true, "-DVORLAP_TRACK_CATEGORY=5",
     "#include <cstdlib>\n#include <malloc.h>\n"
     "size_t f(void* p) { return malloc_usable_size(p); }\n",
     "malloc_usable_size() cannot be mapped"},
    {"NoCategory", false, "", "#include <stdlib.h>\nvoid* f(void) { return malloc(1); }\n",
     "define VORLAP_TRACK_CATEGORY"},
    // GCC knows dbgFree as a deallocator: the mapped free of a libc block
    // must not look like a mismatch, at any level.
    {"LibcBlocksToTheMappedFreeO2", false, "-DVORLAP_TRACK_CATEGORY=5 -O2",
     "#define _GNU_SOURCE\n#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n"
     "void f(void) { void* a = aligned_alloc(64, 64); free(a); char* s; if (asprintf(&s, \"%d\", 1) > 0) free(s);\n"
     "  void* b = malloc(4); b = realloc(b, 8); free(b); char* d = strdup(\"x\"); free(d); }\n",
     nullptr},
    {"FortifiedO2", false, "-DVORLAP_TRACK_CATEGORY=5 -O2 -D_FORTIFY_SOURCE=2",
     "#define _GNU_SOURCE\n#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n#include <limits.h>\n"
     "void f(FILE* in) { char* line = NULL; size_t n = 0; while (getline(&line, &n, in) > 0) {}\n"
     "  char buf[16]; snprintf(buf, sizeof buf, \"%s\", line ? line : \"\"); char* c = strndup(buf, 4);\n"
     "  char path[PATH_MAX]; if (realpath(\".\", path)) free(c); else free(c); free(line); }\n",
     nullptr},
    {"StrictC11", false, "-DVORLAP_TRACK_CATEGORY=5 -std=c11 -O2",
     "#include <stdlib.h>\n#include <string.h>\n#include <stdio.h>\n"
     "static char* strdup(const char* s) { char* c = malloc(strlen(s) + 1); return c ? strcpy(c, s) : c; }\n"
     "static int getline(void) { return 0; }\n"
     "void f(void) { char* c = strdup(\"x\"); free(c); (void)getline(); }\n",
     nullptr},
    {"StrictCxx17", true, "-DVORLAP_TRACK_CATEGORY=5 -std=c++17 -O2",
     "#include <cstdio>\n#include <cstdlib>\n#include <cstring>\n#include <iostream>\n#include <string>\n"
     "#include <memory_resource>\n#include <map>\n"
     "void f() { std::string s; std::getline(std::cin, s); char b[8]; std::cin.getline(b, 8);\n"
     "  void* p = std::malloc(1); std::free(p); std::map<int, std::string> m; m[1] = s; }\n",
     nullptr},
};

class MappingCompiles : public testing::TestWithParam<Snippet> {};

TEST_P(MappingCompiles, RefusesOrCompilesClean) {
    const Snippet& snippet = GetParam();
    vorlap_test::ScratchDirectory dir("vorlap-mapping");
    // Stops here, since with an empty path the source would be written to the root directory.
    ASSERT_FALSE(dir.path.empty());
    // The compiler driver picks the language by the suffix, so it must agree with the compiler
    // chosen below.
    const std::string source = dir.path + (snippet.cxx ? "/snippet.cpp" : "/snippet.c");
    FILE* file = fopen(source.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs(snippet.source, file);
    fclose(file);
    const std::string compiler = snippet.cxx ? VORLAP_CXX_COMPILER : VORLAP_C_COMPILER;
    // An -isystem directory is searched before the standard ones, so a header there can answer the
    // snippet's <stdlib.h> first, and warnings inside it are dropped. Headers found through -I get
    // no such pardon: -Werror makes their warnings fatal.
    const std::string command = compiler + " -Wall -Wextra -Werror -isystem " VORLAP_TRACK_WRAPPERS " -I" VORLAP_INCLUDE_DIR
                                " " + snippet.flags + " -c " + source + " -o " + dir.path + "/snippet.o 2>&1";
    int status = -1;
    const std::string output = runCommand(command, &status);
    if (snippet.refusal == nullptr) {
        EXPECT_EQ(status, 0) << command << "\n" << output;
        // Checked besides the status, because a compiler can print a notice and still exit with 0.
        EXPECT_EQ(output, "") << command;
    } else {
        EXPECT_NE(status, 0) << command;
        // Any broken snippet would fail to compile; only the expected text shows that the mapping
        // refused it.
        EXPECT_NE(output.find(snippet.refusal), std::string::npos) << command << "\n" << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Snippets, MappingCompiles, testing::ValuesIn(snippets),
                         [](const testing::TestParamInfo<Snippet>& info) { return std::string(info.param.name); });

}  // namespace
