// The allocator's report over a run, in the real JVM with the development
// allocator preloaded: each dump at exit, on jcmd's data dump request and
// every interval, to a file named by a pattern or to one that each dump
// replaces, each with its header; and a destination that cannot take it
// costs one line and never holds the JVM.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#ifdef VORLAP_REPORT_TOOL
#include <nlohmann/json.hpp>
#endif

#include "product_counts.h"
#include "test_support.h"

namespace {

using vorlap_test::Jdk;
using vorlap_test::occurrences;
using vorlap_test::readFile;
using vorlap_test::splitLines;
using vorlap_test::waitForText;

std::vector<Jdk> jdks() { return vorlap_test::jdksFrom(VORLAP_JDKS); }

std::string nameOf(const ::testing::TestParamInfo<Jdk>& info) { return "Jdk" + std::to_string(info.param.major); }

std::vector<std::string> vorlapLines(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(text))
        if (line.rfind("vorlap:", 0) == 0) lines.push_back(line);
    return lines;
}

// AgentClient, idle, with the agent and the development allocator, tracking
// on. With `waits` it holds until <dir>/go exists, so that jcmd can reach
// it; without, it ends at once.
struct Client {
    Client(const Jdk& jdk, const std::string& options, const std::string& directory, bool waits)
        : dir(directory), jcmd(jdk.java.substr(0, jdk.java.size() - 4) + "jcmd") {
        std::vector<std::string> command{"env", std::string("LD_PRELOAD=") + VORLAP_DEVJVM_PATH};
        const std::vector<std::string> java =
            vorlap_test::javaWithJni(jdk, VORLAP_CLIENT_LIBRARY_DIR, VORLAP_CLIENT_CLASSES);
        command.insert(command.end(), java.begin(), java.end());
        command.insert(command.end(), {std::string("-agentpath:") + VORLAP_AGENT_PATH + "=" + options,
                                       "-Dcom.orvex.dbgmalloc=true", "AgentClient"});
        command.insert(command.end(), {"idle", dir + "/go"});
        if (!waits) std::ofstream(dir + "/go").put('\n');
        pid = vorlap_test::spawnProcess(command, {}, dir + "/out", dir + "/err");
        ready = pid > 0 && waitForText(dir + "/out", "AGENT-CLIENT: ready", 60);
    }
    ~Client() {
        if (status == -1 && pid > 0) status = vorlap_test::waitWithin(pid, 0);
    }

    // jcmd <pid> JVMTI.data_dump: its exit status, -2 when it outlived its time.
    int dataDump() {
        const pid_t command = vorlap_test::spawnProcess({jcmd, std::to_string(pid), "JVMTI.data_dump"}, {},
                                                        dir + "/jcmd.out", dir + "/jcmd.err");
        return command > 0 ? vorlap_test::waitWithin(command, 60) : -1;
    }

    // Lets a waiting client go on, and waits for its end.
    int finish() {
        std::ofstream(dir + "/go").put('\n');
        status = vorlap_test::waitWithin(pid, 60);
        return status;
    }

    std::string err() const { return readFile(dir + "/err"); }
    std::string out() const { return readFile(dir + "/out"); }

    std::string dir, jcmd;
    pid_t pid = -1;
    bool ready = false;
    int status = -1;
};

// "vorlap dump: pid 1234, sequence 2, time 2026-12-25T19:30:00Z, uptime
// 12.345 s, JVM <name> <version>, options <options>"
struct Header {
    bool parsed = false;
    long pid = 0, sequence = 0;
    std::string time; /* as in a file name: 20261225T193000Z */
    double uptime = 0;
    std::string vm_name, vm_version, options;
};

Header headerOf(const std::string& dump) {
    static const std::regex form(
        "vorlap dump: pid ([0-9]+), sequence ([0-9]+), time ([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):"
        "([0-9]{2})Z, uptime ([0-9]+\\.[0-9]{3}) s, JVM (.+) ([^ ]+), options (.*)");
    Header header;
    const std::string first = dump.substr(0, dump.find('\n'));
    std::smatch m;
    if (!std::regex_match(first, m, form)) return header;
    header.parsed = true;
    header.pid = atol(m[1].str().c_str());
    header.sequence = atol(m[2].str().c_str());
    header.time = m[3].str() + m[4].str() + m[5].str() + "T" + m[6].str() + m[7].str() + m[8].str() + "Z";
    header.uptime = atof(m[9].str().c_str());
    header.vm_name = m[10];
    header.vm_version = m[11];
    header.options = m[12];
    return header;
}

// One header, then one report whole: each section once, and as many
// callsite rows after each of the two callsite titles (by live bytes, by
// bytes requested) as it announces.
void expectOneWholeDump(const std::string& dump, const std::string& name) {
    SCOPED_TRACE(name + ":\n" + dump);
    ASSERT_FALSE(dump.empty());
    EXPECT_EQ(dump.back(), '\n');
    const std::vector<std::string> lines = splitLines(dump);
    size_t headers = 0, categories = 0;
    std::vector<std::string> titles;
    std::vector<long> announced, rows;  // per callsite title
    static const std::regex callsites("vorlap report: ([0-9]+) of ([0-9]+) callsites, by (live bytes|bytes requested)");
    for (const std::string& line : lines) {
        std::smatch m;
        if (line.rfind("vorlap dump:", 0) == 0) {
            ++headers;
        } else if (line == "vorlap report: by category") {
            ++categories;
        } else if (std::regex_match(line, m, callsites)) {
            titles.push_back(m[3]);
            announced.push_back(atol(m[1].str().c_str()));
            rows.push_back(0);
        } else if (!rows.empty()) {
            ++rows.back();
        }
    }
    EXPECT_EQ(lines[0].rfind("vorlap dump:", 0), 0u);
    EXPECT_EQ(headers, 1u);
    EXPECT_EQ(categories, 1u);
    EXPECT_EQ(titles, (std::vector<std::string>{"live bytes", "bytes requested"}));
    for (size_t i = 0; i < titles.size(); ++i)
        EXPECT_EQ(rows[i], announced[i] + 1) << titles[i] << ": the column line and the announced rows";
    // The parsers that key on section titles read it as before.
    const vorlap_test::Report report = vorlap_test::parseReport(dump);
    EXPECT_TRUE(report.complete);
    EXPECT_FALSE(report.categories.empty());
    EXPECT_FALSE(report.callsites.empty());
}

// The files of a directory, by name.
std::map<std::string, std::string> filesIn(const std::string& directory) {
    std::map<std::string, std::string> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
        files[entry.path().filename().string()] = readFile(entry.path().string());
    return files;
}

// ------------------------------------------------------------------------
// A destination that cannot take the report: one line per dump, naming
// the path and why, and the JVM neither waits nor fails.
// ------------------------------------------------------------------------
enum class Setup { none, directory, fifo, fifo_with_reader };

struct Destination {
    const char* name;
    Setup setup;
    const char* path; /* under the scratch directory, unless absolute */
    const char* reason;
};

const Destination destinations[] = {
    {"FullDisk", Setup::none, "/dev/full", "No space left on device"},
    {"FifoWithoutReader", Setup::fifo, "fifo", "No such device or address"},
    {"FifoWithAReader", Setup::fifo_with_reader, "fifo",
     "a FIFO; the report goes only to a regular file or a character device"},
    {"Directory", Setup::directory, "directory", "Is a directory"},
    {"MissingDirectory", Setup::none, "absent/report", "No such file or directory"},
    {"PatternInAMissingDirectory", Setup::none, "absent/report-%n", "No such file or directory"},
};

struct DestinationParam {
    Jdk jdk;
    const Destination* destination;
};

void PrintTo(const DestinationParam& p, std::ostream* out) { *out << "JDK " << p.jdk.major << " " << p.destination->name; }

std::vector<DestinationParam> destinationParams() {
    std::vector<DestinationParam> params;
    for (const Jdk& jdk : jdks())
        for (const Destination& d : destinations) params.push_back({jdk, &d});
    return params;
}

class UnwritableReport : public ::testing::TestWithParam<DestinationParam> {};

TEST_P(UnwritableReport, SaysSoInOneLinePerDumpAndNeverHoldsTheJvm) {
    const Jdk& jdk = GetParam().jdk;
    const Destination& d = *GetParam().destination;
    const vorlap_test::ScratchDirectory scratch("vorlap-unwritable");
    ASSERT_FALSE(scratch.path.empty());
    const std::string path = d.path[0] == '/' ? d.path : scratch.path + "/" + d.path;
    if (d.setup == Setup::directory) {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    if (d.setup == Setup::fifo || d.setup == Setup::fifo_with_reader) {
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    // A reader that never reads: a writer fills the pipe and then waits.
    const int reader = d.setup == Setup::fifo_with_reader ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (d.setup == Setup::fifo_with_reader) {
        ASSERT_GE(reader, 0);
    }

    Client client(jdk, "report=" + path, scratch.path, true);
    ASSERT_TRUE(client.ready) << client.err();
    const int jcmd_status = client.dataDump();
    const int status = client.finish();
    if (reader >= 0) close(reader);
    const std::string err = client.err();
    SCOPED_TRACE("stdout:\n" + client.out() + "stderr:\n" + err);

    EXPECT_EQ(jcmd_status, 0) << (jcmd_status == -2 ? "jcmd did not end within its time" : "");
    EXPECT_EQ(status, 0) << (status == -2 ? "the JVM did not end within its time" : "");
    EXPECT_NE(client.out().find("AGENT-CLIENT: done"), std::string::npos);
    // The pattern's "%n" is the dump's number: the first, then the last.
    auto named = [&](const std::string& n) {
        std::string shown = path;
        const size_t at = shown.find("%n");
        if (at != std::string::npos) shown.replace(at, 2, n);
        return "vorlap: the report cannot be written to " + shown + " (" + d.reason + ")";
    };
    EXPECT_EQ(vorlapLines(err), (std::vector<std::string>{named("1"), named("2")}));
}

INSTANTIATE_TEST_SUITE_P(Jdks, UnwritableReport, ::testing::ValuesIn(destinationParams()),
                         [](const ::testing::TestParamInfo<DestinationParam>& info) {
                             return "Jdk" + std::to_string(info.param.jdk.major) + "_" + info.param.destination->name;
                         });

// ------------------------------------------------------------------------
// Dumps over a run.
// ------------------------------------------------------------------------
class ReportDumps : public ::testing::TestWithParam<Jdk> {};

// Two data dump requests and the exit: three files, each named and headed
// with its pid and number, and a line for each saying where it went.
TEST_P(ReportDumps, APatternGivesEachDumpItsOwnFile) {
    const Jdk& jdk = GetParam();
    const vorlap_test::ScratchDirectory scratch("vorlap-dumps");
    ASSERT_FALSE(scratch.path.empty());
    const std::string dumps = scratch.path + "/dumps";
    ASSERT_TRUE(std::filesystem::create_directory(dumps));
    const std::string options = "report=" + dumps + "/r-%p-%n-%t-100%%.txt";

    Client client(jdk, options, scratch.path, true);
    ASSERT_TRUE(client.ready) << client.err();
    EXPECT_EQ(client.dataDump(), 0);
    EXPECT_EQ(client.dataDump(), 0);
    EXPECT_EQ(client.finish(), 0);
    const std::string err = client.err();
    SCOPED_TRACE("stdout:\n" + client.out() + "stderr:\n" + err);

    const std::map<std::string, std::string> files = filesIn(dumps);
    ASSERT_EQ(files.size(), 3u);
    static const std::regex name_form("r-([0-9]+)-([0-9]+)-([0-9]{8}T[0-9]{6}Z)-100%\\.txt");
    std::vector<std::string> said;
    long expected_sequence = 1;
    std::map<long, std::string> by_sequence;
    for (const auto& [name, dump] : files) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, name_form)) << name;
        by_sequence[atol(m[2].str().c_str())] = name;
    }
    for (const auto& [sequence, name] : by_sequence) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sequence, expected_sequence++);
        const std::string& dump = files.at(name);
        expectOneWholeDump(dump, name);
        const Header header = headerOf(dump);
        ASSERT_TRUE(header.parsed) << dump.substr(0, dump.find('\n'));
        EXPECT_EQ(header.pid, client.pid);
        EXPECT_EQ(name, "r-" + std::to_string(client.pid) + "-" + std::to_string(sequence) + "-" + header.time +
                            "-100%.txt");
        EXPECT_EQ(header.sequence, sequence);
        EXPECT_EQ(header.options, options);
        EXPECT_NE(header.vm_name.find("VM"), std::string::npos) << header.vm_name;
        EXPECT_EQ(header.vm_version.rfind(std::to_string(jdk.major), 0), 0u) << header.vm_version;
        said.push_back("vorlap: report " + std::to_string(sequence) + " written to " + dumps + "/" + name);
    }
    EXPECT_EQ(vorlapLines(err), said) << "a pattern's files are named without verbose";
}

// report-format=json: each dump one JSON document, which the report tool
// reads: who wrote it, the process's memory, every loaded object (the
// agent's own with its path, build-id and bias), the categories (the
// library's own bookkeeping among them) and the callsites with their
// frames.
#ifdef VORLAP_REPORT_TOOL
TEST_P(ReportDumps, AJsonDumpIsADocumentTheReportToolReads) {
    const Jdk& jdk = GetParam();
    const vorlap_test::ScratchDirectory scratch("vorlap-dumps");
    ASSERT_FALSE(scratch.path.empty());
    const std::string dumps = scratch.path + "/dumps";
    ASSERT_TRUE(std::filesystem::create_directory(dumps));
    Client client(jdk, "report-format=json,report=" + dumps + "/d-%n.json", scratch.path, true);
    ASSERT_TRUE(client.ready) << client.err();
    EXPECT_EQ(client.dataDump(), 0);
    EXPECT_EQ(client.finish(), 0);
    SCOPED_TRACE("stderr:\n" + client.err());
    for (long sequence : {1L, 2L}) {
        const std::string path = dumps + "/d-" + std::to_string(sequence) + ".json";
        const nlohmann::json dump = nlohmann::json::parse(readFile(path), nullptr, false);
        ASSERT_TRUE(dump.is_object()) << path << ":\n" << readFile(path);
        EXPECT_EQ(dump.value("format", ""), "vorlap-dump");
        EXPECT_EQ(dump.value("version", 0), 1);
        EXPECT_EQ(dump.value("pid", 0L), client.pid);
        EXPECT_EQ(dump.value("sequence", 0L), sequence);
        EXPECT_NE(dump.value("jvm", "").find("VM"), std::string::npos);
        EXPECT_GT(dump["memory"].value("rss_bytes", 0L), 0);
        EXPECT_GT(dump["memory"].value("glibc_in_use_bytes", 0L), 0);
        bool agent = false;
        for (const nlohmann::json& object : dump["objects"])
            if (object.value("path", "") == VORLAP_AGENT_PATH) {
                agent = true;
                EXPECT_EQ(object.value("file", ""), "libvorlapagent.so");
                EXPECT_TRUE(std::regex_match(object.value("build_id", ""), std::regex("[0-9a-f]{40}")))
                    << object.dump();
                EXPECT_NE(object.value("bias", "0x0"), "0x0");
            }
        EXPECT_TRUE(agent) << "the agent among the loaded objects";
        bool bookkeeping = false;
        for (const nlohmann::json& category : dump["categories"])
            bookkeeping = bookkeeping || (category.value("category", 0) == 24 && category.value("requests", 0L) > 0);
        EXPECT_TRUE(bookkeeping);
        ASSERT_FALSE(dump["callsites"].empty());
        for (const nlohmann::json& callsite : dump["callsites"]) {
            ASSERT_TRUE(callsite.contains("tag") && callsite["frames"].is_array()) << callsite.dump();
            EXPECT_GE(callsite.value("requests", 0L), callsite.value("live_blocks", 0L)) << callsite.dump();
        }
    }
    const auto tool = [&](const std::vector<std::string>& words) {
        std::vector<std::string> command{VORLAP_REPORT_TOOL};
        command.insert(command.end(), words.begin(), words.end());
        const pid_t pid = vorlap_test::spawnProcess(command, {}, scratch.path + "/tool.out", scratch.path + "/tool.err");
        EXPECT_EQ(pid > 0 ? vorlap_test::waitProcess(pid) : -1, 0) << readFile(scratch.path + "/tool.err");
        return readFile(scratch.path + "/tool.out");
    };
    const std::string text = tool({"text", dumps + "/d-2.json"});
    EXPECT_EQ(text.rfind("vorlap dump 2 of pid " + std::to_string(client.pid) + " at ", 0), 0u) << text;
    const std::string diff = tool({"diff", dumps + "/d-1.json", dumps + "/d-2.json"});
    EXPECT_EQ(diff.rfind("vorlap diff: pid " + std::to_string(client.pid) + " dump 1 (", 0), 0u) << diff;
}
#endif

// A plain file name: each dump replaces the last, and with verbose each
// says so.
TEST_P(ReportDumps, APlainFileIsReplacedByEachDump) {
    const Jdk& jdk = GetParam();
    const vorlap_test::ScratchDirectory scratch("vorlap-dumps");
    ASSERT_FALSE(scratch.path.empty());
    const std::string path = scratch.path + "/report";

    Client client(jdk, "verbose,report=" + path, scratch.path, true);
    ASSERT_TRUE(client.ready) << client.err();
    ASSERT_TRUE(waitForText(scratch.path + "/err", "vorlap: tracking on\n", 10));
    EXPECT_EQ(client.dataDump(), 0);
    const Header first = headerOf(readFile(path));
    EXPECT_EQ(client.finish(), 0);
    const std::string err = client.err();
    SCOPED_TRACE("stdout:\n" + client.out() + "stderr:\n" + err);

    EXPECT_EQ(first.sequence, 1);
    const std::string dump = readFile(path);
    expectOneWholeDump(dump, path);
    EXPECT_EQ(headerOf(dump).sequence, 2);
    EXPECT_EQ(vorlapLines(err), (std::vector<std::string>{
                                    "vorlap: tracking on",
                                    "vorlap: the allocator's report goes to " + path +
                                        " at exit and on jcmd <pid> JVMTI.data_dump",
                                    "vorlap: report 1 written to " + path,
                                    "vorlap: report 2 written to " + path,
                                }));
}

// Every second while the program runs, a data dump request among them, and
// the final one: numbers without a gap, each file whole, and the uptimes
// in the order of the numbers, so no dump took another's turn.
TEST_P(ReportDumps, AnIntervalDumpsWhileTheProgramRuns) {
    const Jdk& jdk = GetParam();
    const vorlap_test::ScratchDirectory scratch("vorlap-dumps");
    ASSERT_FALSE(scratch.path.empty());
    const std::string dumps = scratch.path + "/dumps";
    ASSERT_TRUE(std::filesystem::create_directory(dumps));
    const std::string pattern = dumps + "/i-%n";

    Client client(jdk, "verbose,interval=1,report=" + pattern, scratch.path, true);
    ASSERT_TRUE(client.ready) << client.err();
    const bool two = waitForText(scratch.path + "/err", "vorlap: report 2 written to " + dumps + "/i-2\n", 60);
    EXPECT_EQ(client.dataDump(), 0);
    EXPECT_EQ(client.finish(), 0);
    const std::string err = client.err();
    SCOPED_TRACE("stdout:\n" + client.out() + "stderr:\n" + err);
    ASSERT_TRUE(two);

    const std::map<std::string, std::string> files = filesIn(dumps);
    ASSERT_GE(files.size(), 4u) << "two by the interval, the request and the final one";
    double uptime = 0;
    for (size_t n = 1; n <= files.size(); ++n) {
        const std::string name = "i-" + std::to_string(n);
        ASSERT_EQ(files.count(name), 1u) << name;
        expectOneWholeDump(files.at(name), name);
        const Header header = headerOf(files.at(name));
        EXPECT_EQ(header.sequence, static_cast<long>(n));
        EXPECT_GT(header.uptime, uptime) << name;
        uptime = header.uptime;
        EXPECT_EQ(occurrences(err, "vorlap: report " + std::to_string(n) + " written to " + dumps + "/" + name + "\n"),
                  1u);
    }
    EXPECT_GE(headerOf(files.at("i-1")).uptime, 1.0) << "the first comes after one interval";
    EXPECT_NE(err.find("vorlap: the allocator's report goes to files named by " + pattern +
                       " at exit, on jcmd <pid> JVMTI.data_dump and every 1 s\n"),
              std::string::npos);
}

// An interval longer than the run: the program ends when it is done, with
// the final dump alone.
TEST_P(ReportDumps, AnIntervalLongerThanTheRunLeavesTheFinalDumpAlone) {
    const Jdk& jdk = GetParam();
    const vorlap_test::ScratchDirectory scratch("vorlap-dumps");
    ASSERT_FALSE(scratch.path.empty());
    const std::string dumps = scratch.path + "/dumps";
    ASSERT_TRUE(std::filesystem::create_directory(dumps));

    Client client(jdk, "interval=3600,report=" + dumps + "/r-%n", scratch.path, false);
    ASSERT_TRUE(client.ready) << client.err();
    EXPECT_EQ(client.finish(), 0);
    const std::string err = client.err();
    SCOPED_TRACE("stdout:\n" + client.out() + "stderr:\n" + err);
    EXPECT_NE(client.out().find("AGENT-CLIENT: done"), std::string::npos);
    const std::map<std::string, std::string> files = filesIn(dumps);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(files.count("r-1"), 1u);
    expectOneWholeDump(files.at("r-1"), "r-1");
    EXPECT_EQ(vorlapLines(err), std::vector<std::string>{"vorlap: report 1 written to " + dumps + "/r-1"});
}

INSTANTIATE_TEST_SUITE_P(Jdks, ReportDumps, ::testing::ValuesIn(jdks()), nameOf);

}  // namespace
