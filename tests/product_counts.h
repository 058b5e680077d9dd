// A real JNI product's requests seen two ways: the development allocator's
// report of a tracked run, and the audit module's count of an untracked
// one (each request under the library whose import slot it came through).
#ifndef VORLAP_TESTS_PRODUCT_COUNTS_H
#define VORLAP_TESTS_PRODUCT_COUNTS_H

#include <stdlib.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorlap_test {

// The report: requests by category and by callsite, and the library that
// each tracked category stands for.
struct Report {
    bool complete = false; /* "<n> of <n> callsites": none left out */
    std::map<std::string, long> categories, callsites;
    std::map<std::string, std::string> library_of; /* category -> file name */
};

// Category rows: category, live blocks, live bytes, peak bytes, requests,
// requested bytes, freed bytes. Callsite rows: the same numbers but the
// category, then the tag and its symbol. Only the first callsite table
// (by live bytes) is read: the second (by bytes requested) shows the same
// callsites again.
inline Report parseReport(const std::string& text) {
    Report report;
    enum { none, libraries, categories, callsites, other } section = none;
    const std::regex callsites_line("vorlap report: ([0-9]+) of ([0-9]+) callsites, by live bytes");
    for (const std::string& line : splitLines(text)) {
        std::smatch match;
        if (line == "vorlap report: the libraries of the tracked categories") {
            section = libraries;
        } else if (line == "vorlap report: by category") {
            section = categories;
        } else if (std::regex_match(line, match, callsites_line)) {
            section = callsites;
            report.complete = match[1] == match[2];
        } else if (line.rfind("vorlap report: ", 0) == 0) {
            section = other;
        } else {
            const std::vector<std::string> words = splitWords(line);
            if (section == libraries && words.size() >= 2 && words[0] != "category")
                report.library_of[words[0]] = words[1];
            if (section == categories && words.size() == 7 && words[0] != "category")
                report.categories[words[0]] = atol(words[4].c_str());
            if (section == callsites && words.size() >= 7 && words[0] != "live")
                report.callsites[words[6]] = atol(words[3].c_str());
        }
    }
    return report;
}

// The audit module's lines, "<library> <function> <caller> <count>", as
// the agent's tags: a return address inside the library is
// "<library>+0x<offset>"; in another object, "<library>!<function><" and
// its place; in none (Java code), "<library>!<function><java:" and the
// method, which only the JVM names, so such tags are summed by that prefix.
struct Count {
    std::map<std::string, long> by_library, by_tag, java_by_prefix;
    long lost = 0;
    bool tail_calls = false; /* some request returned outside its library */
};

inline Count parseCount(const std::string& text) {
    Count count;
    for (const std::string& line : splitLines(text)) {
        const std::vector<std::string> words = splitWords(line);
        if (words.size() == 2 && words[0] == "lost") count.lost = atol(words[1].c_str());
        if (words.size() != 4) continue;
        const std::string &library = words[0], &function = words[1], &caller = words[2];
        const long requests = atol(words[3].c_str());
        count.by_library[library] += requests;
        if (caller == "-") {
            count.java_by_prefix[library + "!" + function + "<java:"] += requests;
        } else if (caller.rfind(library + "+0x", 0) == 0) {
            count.by_tag[caller] += requests;
        } else {
            count.by_tag[library + "!" + function + "<" + caller] += requests;
            count.tail_calls = true;
        }
    }
    return count;
}

inline long countedFor(const Count& count, const std::string& library) {
    const auto found = count.by_library.find(library);
    return found == count.by_library.end() ? 0 : found->second;
}

struct JavaRun {
    int status = -1;
    std::string out, err;
};

// A product's Java program: its JNI directory, class path, main class and
// arguments.
struct ProductProgram {
    std::string jni_dir, classpath, main_class;
    std::vector<std::string> arguments;
};

// Runs `prefix` (env and its settings), the JDK's java with the program,
// `java_options` before the main class; output into stem.out and stem.err.
inline JavaRun runProgram(const Jdk& jdk, const ProductProgram& p, std::vector<std::string> command,
                          const std::vector<std::string>& java_options, const std::string& stem) {
    const std::vector<std::string> java = javaWithJni(jdk, p.jni_dir, p.classpath);
    command.insert(command.end(), java.begin(), java.end());
    command.insert(command.end(), java_options.begin(), java_options.end());
    command.push_back(p.main_class);
    command.insert(command.end(), p.arguments.begin(), p.arguments.end());
    JavaRun run;
    const pid_t pid = spawnProcess(command, {}, stem + ".out", stem + ".err");
    if (pid <= 0) return run;
    run.status = waitProcess(pid);
    run.out = readFile(stem + ".out");
    run.err = readFile(stem + ".err");
    return run;
}

// Untracked, the audit module counting the named libraries' requests.
inline JavaRun runCounted(const Jdk& jdk, const ProductProgram& p, const std::string& counter,
                          const std::vector<std::string>& libraries, const std::string& count_path,
                          const std::string& stem) {
    std::string names;
    for (const std::string& library : libraries) names += (names.empty() ? "" : ":") + library;
    return runProgram(jdk, p,
                      {"env", "LD_AUDIT=" + counter, "VORLAP_COUNT_LIBRARIES=" + names, "VORLAP_COUNT_FILE=" + count_path},
                      {}, stem);
}

// Tracked: the agent with its options, the development allocator preloaded.
inline JavaRun runTracked(const Jdk& jdk, const ProductProgram& p, const std::string& devjvm, const std::string& agent,
                          const std::string& options, const std::string& stem) {
    return runProgram(jdk, p, {"env", "LD_PRELOAD=" + devjvm},
                      {"-agentpath:" + agent + "=" + options, "-Dcom.orvex.dbgmalloc=true"}, stem);
}

}  // namespace vorlap_test

#endif
