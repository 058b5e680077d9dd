// vorlap-report: reads what the agent and the development allocator write.
//   vorlap-report symbolize [options] [FILE]      every tag in a text, named
//   vorlap-report text [options] DUMP             a dump as a report
//   vorlap-report diff [options] DUMP DUMP        what changed between two dumps
//   vorlap-report collapsed [options] DUMP        stacks for flame graphs
//   vorlap-report pprof [options] -o OUT DUMP     pprof's profile.proto, gzipped
//   vorlap-report html [options] -o OUT DUMP...   a page: ledger, flame graph, timeline
// Options: --debug-dir DIR, --lib-dir DIR, --drop REGEX, --keep REGEX (each
// again and again), --top N (text, diff), --value inuse_space |
// inuse_objects | alloc_space | alloc_objects (collapsed).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "dump_model.h"
#include "pprof_writer.h"
#include "profile_views.h"
#include "report_page.h"
#include "symbolizer.h"
#include "tag_names.h"

namespace {

// Returns 2, so that a caller can end with return usage(). A bad command line exits with 2, and a
// file that cannot be read or written with 1.
int usage() {
    std::fprintf(stderr,
                 "usage: vorlap-report symbolize [options] [FILE]\n"
                 "       vorlap-report text [options] DUMP\n"
                 "       vorlap-report diff [options] DUMP DUMP\n"
                 "       vorlap-report collapsed [options] DUMP\n"
                 "       vorlap-report pprof [options] -o OUT DUMP\n"
                 "       vorlap-report html [options] -o OUT DUMP...\n"
                 "options: --debug-dir DIR  --lib-dir DIR  --drop REGEX  --keep REGEX (each may repeat)\n"
                 "         --top N (text, diff)  --value inuse_space|inuse_objects|alloc_space|alloc_objects (collapsed)\n"
                 "symbolize names every <file>+0x<offset> tag of FILE (standard input when none); --drop and\n"
                 "--keep: functions taken for allocation wrappers, or never\n");
    return 2;
}

// What the command line asked for, shared by all commands: an option that a command does not use
// is accepted and has no effect. inputs keeps the order given, which diff and html rely on.
struct Options {
    std::vector<std::string> debug_dirs, library_dirs, drop, keep, inputs;
    size_t top = 20;
    vorlap_tool::Value value = vorlap_tool::Value::inuse_space;
    std::string output;
};

// 0 when parsed; else the exit status.
int parse(int argc, char** argv, Options* o) {
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        // An option in last place has no value, so it fails its own branch and reaches the usage
        // message further down.
        const bool has_value = i + 1 < argc;
        if ((word == "--debug-dir" || word == "--lib-dir") && has_value) {
            (word == "--debug-dir" ? o->debug_dirs : o->library_dirs).emplace_back(argv[++i]);
        } else if ((word == "--drop" || word == "--keep") && has_value) {
            const std::string pattern = argv[++i];
            try {
                // Compiled here just to test it, so that the message can name the option.
                // WrapperRule compiles the pattern again in main, where nothing catches
                // std::regex_error.
                std::regex check(pattern);
            } catch (const std::regex_error& e) {
                std::fprintf(stderr, "vorlap-report: %s %s: not a regular expression (%s)\n", word.c_str(),
                             pattern.c_str(), e.what());
                return 2;
            }
            (word == "--drop" ? o->drop : o->keep).push_back(pattern);
        } else if (word == "--top" && has_value) {
            char* end = nullptr;
            const long top = std::strtol(argv[++i], &end, 10);
            // i has already moved to the value, so end == argv[i] means that no digits were read.
            // "12x" and "-1" are refused, while "0" is accepted.
            if (end == argv[i] || *end != '\0' || top < 0) return usage();
            o->top = static_cast<size_t>(top);
        } else if (word == "--value" && has_value) {
            if (!vorlap_tool::valueOf(argv[++i], &o->value)) return usage();
        } else if (word == "-o" && has_value) {
            o->output = argv[++i];
        } else if (word.rfind("--", 0) == 0 || word == "-o") {
            // Catches unknown options and known ones without a value. Other words with a single
            // dash, "-" among them, go on to become inputs.
            return usage();
        } else {
            o->inputs.push_back(word);
        }
    }
    return 0;
}

bool readAll(const std::string& path, std::string* text) {
    // "-" stands for standard input, for dumps as well as for the text to symbolize.
    if (path == "-") {
        text->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    // Binary mode hands the bytes over unchanged.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "vorlap-report: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    text->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

// Reports a failure itself, whether in reading or in parsing, so callers only have to return 1.
bool load(const std::string& path, vorlap_tool::Dump* dump) {
    std::string text, error;
    if (!readAll(path, &text)) return false;
    if (!vorlap_tool::readDump(text, dump, &error)) {
        std::fprintf(stderr, "vorlap-report: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

bool writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test because buffered bytes may be written only now; a full disk would
    // otherwise go unnoticed until the destructor, which reports nothing.
    out.close();
    if (!out) {
        std::fprintf(stderr, "vorlap-report: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    Options o;
    // The command has to be the first argument: parsing starts after it, and argc - 2 is at least
    // 0 thanks to the test above.
    if (const int status = parse(argc - 2, argv + 2, &o)) return status;
    vorlap_tool::Symbolizer symbolizer(o.debug_dirs, o.library_dirs);
    const vorlap_tool::WrapperRule rule(o.drop, o.keep);
    vorlap_tool::DebianPackages packages;
    // Holds pointers to the three objects above, so they have to outlive every use of it. All
    // reports share the one symbolizer, and with it the names already looked up.
    const vorlap_tool::Naming naming{&symbolizer, &rule, &packages};
    if (command == "symbolize") {
        if (o.inputs.size() > 1) return usage();
        std::string text;
        if (!readAll(o.inputs.empty() ? "-" : o.inputs[0], &text)) return 1;
        std::cout << vorlap_tool::symbolizeText(text, symbolizer, rule, &packages);
    } else if (command == "text" || command == "collapsed" || command == "pprof") {
        // The profile is gzipped binary data, so pprof insists on -o and never writes to standard
        // output.
        if (o.inputs.size() != 1 || (command == "pprof" && o.output.empty())) return usage();
        vorlap_tool::Dump dump;
        if (!load(o.inputs[0], &dump)) return 1;
        if (command == "text") {
            std::cout << vorlap_tool::textReport(dump, naming, o.top);
        } else if (command == "collapsed") {
            std::cout << vorlap_tool::collapsedStacks(dump, naming, o.value);
        } else {
            std::string error;
            const std::string profile = vorlap_tool::pprofProfile(dump, naming, &error);
            // An empty profile signals failure, with the reason in error; the output file has not
            // been opened at that point.
            if (profile.empty()) {
                std::fprintf(stderr, "vorlap-report: %s\n", error.c_str());
                return 1;
            }
            if (!writeAll(o.output, profile)) return 1;
        }
    } else if (command == "html") {
        // reportPage needs at least one dump, which this test ensures.
        if (o.inputs.empty() || o.output.empty()) return usage();
        // Sized in advance, so each dump sits at its input's index. All are loaded before the
        // output is opened, and one that fails leaves an existing page untouched.
        std::vector<vorlap_tool::Dump> dumps(o.inputs.size());
        for (size_t i = 0; i < o.inputs.size(); ++i)
            if (!load(o.inputs[i], &dumps[i])) return 1;
        if (!writeAll(o.output, vorlap_tool::reportPage(dumps, naming))) return 1;
    } else if (command == "diff") {
        if (o.inputs.size() != 2) return usage();
        vorlap_tool::Dump before, after;
        // The first dump named is the earlier side of the comparison; the second is not read when
        // the first fails.
        if (!load(o.inputs[0], &before) || !load(o.inputs[1], &after)) return 1;
        std::cout << vorlap_tool::diffReport(before, after, naming, o.top);
    } else {
        return usage();
    }
    // Flushed before the state is tested, so that a failed write to standard output gives exit
    // status 1 instead of passing unseen at exit.
    std::cout.flush();
    return std::cout.good() ? 0 : 1;
}
