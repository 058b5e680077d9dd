// Real programs as clients: unmodified multi-threaded programs, and a whole
// JVM, with every heap call of the process going through libvorlap.so by
// way of the preload shim. Each runs once plainly and once through the
// library; the output must be the same, nothing may be misrouted, and
// blocks of both owners must have been freed after the switch-over.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vorlap_test::readFile;

// One row of the test table. The two kinds of row switch over differently: a JVM row leaves
// switch_after null, and the test body reads that field only when jvm is false, because adding a
// null pointer to a std::string is undefined.
struct Client {
    std::string name;
    std::vector<std::string> command;  // {dir} stands for the scratch directory
    bool jvm;                          // started with the agent, which switches at VMInit
    const char* switch_after;          // otherwise the shim switches after this many allocations
    bool aligned = false;              // it makes aligned allocations
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const Client& c, std::ostream* out) { *out << c.name; }

// Called while the tests are registered. The names become test names, so they must be unique and
// hold only letters, digits and underscores; a JDK major version may therefore appear only once.
std::vector<Client> clients() {
    std::vector<Client> all;
    for (const vorlap_test::Jdk& jdk : vorlap_test::jdksFrom(VORLAP_JDKS)) {
        std::vector<std::string> command{jdk.java, "-Xmx64m", "-cp", VORLAP_CLIENT_CLASSES, "HeapWorkout", "12", "400"};
        // A null switch_after is right here, as the agent does the switching.
        all.push_back({"Jdk" + std::to_string(jdk.major) + "HeapWorkout", command, true, nullptr});
    }
    // Compression in blocks on four threads, over several inputs, so that
    // coders are set up and torn down on both sides of the switch-over.
    all.push_back({"XzFourThreads",
                   {"xz", "-T4", "--block-size=131072", "-c", "{dir}/a.txt", "{dir}/b.txt", "{dir}/c.txt"},
                   false, "30"});
    all.push_back({"ZstdFourThreads",
                   {"zstd", "-q", "-T4", "-B131072", "-c", "{dir}/a.txt", "{dir}/b.txt", "{dir}/c.txt"},
                   false, "30"});
    // The final true sets aligned, which makes the test also demand a nonzero aligned_blocks
    // figure.
    all.push_back({"LibcSurfaceFourThreads", {VORLAP_LIBC_SURFACE}, false, "200", true});
    return all;
}

// Replaces the first placeholder only; 5 is the length of "{dir}". With dir "/tmp/x",
// "{dir}/a.txt" becomes "/tmp/x/a.txt", and text without a placeholder comes back unchanged.
std::string replaceDir(std::string text, const std::string& dir) {
    const size_t at = text.find("{dir}");
    if (at != std::string::npos) text.replace(at, 5, dir);
    return text;
}

// Text that compresses somewhat: words from a small vocabulary, numbered.
void writeInputs(const std::string& dir) {
    static const char* const words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
    // A fixed seed and plain remainders, not a library distribution, give the same text on every
    // platform, so a failure can be repeated.
    std::mt19937 random(12345);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        std::string text;
        // A line averages about 43 bytes, so each file is roughly 1.7 MB, or some 13 blocks of
        // 131072 bytes: enough to keep four threads busy.
        for (int line = 0; line < 40000; ++line) {
            text += std::to_string(random() % 100000);
            for (int w = 0; w < 6; ++w) text += std::string(" ") + words[random() % 8];
            text += '\n';
        }
        FILE* out = fopen((dir + "/" + name).c_str(), "w");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(fwrite(text.data(), 1, text.size(), out), text.size());
        fclose(out);
    }
}

// Turns key=value lines into numbers: "switched=yes" is stored as 1 and "threads=5" as 5. Lines
// without an equals sign are skipped.
std::map<std::string, unsigned long> readReport(const std::string& path) {
    std::map<std::string, unsigned long> values;
    for (const std::string& line : vorlap_test::splitLines(readFile(path))) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string value = line.substr(equals + 1);
        values[line.substr(0, equals)] = value == "yes" ? 1 : value == "no" ? 0 : strtoul(value.c_str(), nullptr, 10);
    }
    return values;
}

// A name with a slash is tested as a file; a bare name is looked up by the shell, inside single
// quotes, so it must not hold one itself. The status starts at -1 so that only a reported 0 counts
// as found.
bool onPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
    int status = -1;
    vorlap_test::runCommand("command -v '" + program + "' >/dev/null 2>&1", &status);
    return status == 0;
}

class RealClients : public ::testing::TestWithParam<Client> {};

TEST_P(RealClients, SameOutputThroughTheLibraryWithNothingMisrouted) {
    const Client& client = GetParam();
    if (!onPath(client.command[0])) GTEST_SKIP() << client.command[0] << " is not installed";
    const vorlap_test::ScratchDirectory scratch("vorlap-client");
    const std::string& dir = scratch.path;
    ASSERT_FALSE(dir.empty());
    writeInputs(dir);

    std::vector<std::string> plain;
    for (const std::string& arg : client.command) plain.push_back(replaceDir(arg, dir));
    std::vector<std::string> shimmed = plain;
    // These variables go to the second run only; the plain run gets an empty list.
    std::vector<std::string> environment{std::string("LD_PRELOAD=") + VORLAP_SHIM_PATH,
                                          "VORLAP_SHIM_REPORT=" + dir + "/report"};
    if (client.jvm) {
        // JVM options must stand after the java program and before the main class, or they would
        // reach HeapWorkout as arguments.
        shimmed.insert(shimmed.begin() + 1, {std::string("-agentpath:") + VORLAP_AGENT_PATH + "=verbose",
                                             "-Dcom.orvex.dbgmalloc=true"});
    } else {
        environment.push_back(std::string("VORLAP_SHIM_SWITCH_AFTER=") + client.switch_after);
    }

    const pid_t plain_pid = vorlap_test::spawnProcess(plain, {}, dir + "/plain.out", dir + "/plain.err");
    ASSERT_GT(plain_pid, 0);
    // The plain run must succeed first, since its output is the reference for everything below.
    ASSERT_EQ(vorlap_test::waitProcess(plain_pid), 0) << readFile(dir + "/plain.err");
    const pid_t pid = vorlap_test::spawnProcess(shimmed, environment, dir + "/shim.out", dir + "/shim.err");
    ASSERT_GT(pid, 0);
    const int status = vorlap_test::waitProcess(pid);
    const std::string plain_out = readFile(dir + "/plain.out");
    const std::string out = readFile(dir + "/shim.out");
    const std::string err = readFile(dir + "/shim.err");
    const std::map<std::string, unsigned long> report = readReport(dir + "/report");
    SCOPED_TRACE("stderr through the library:\n" + err + "report:\n" + readFile(dir + "/report"));

    EXPECT_EQ(status, 0);
    // Two empty outputs would compare equal and prove nothing.
    ASSERT_FALSE(plain_out.empty());
    // EXPECT_TRUE on the comparison keeps a mismatch from printing whole compressed streams; the
    // sizes are shown instead.
    EXPECT_TRUE(out == plain_out) << "the output differs from a plain run (" << out.size() << " bytes against "
                                  << plain_out.size() << ")";
    // The agent runs with verbose, so a JVM client must add exactly this one line; other clients
    // must match their plain stderr.
    EXPECT_EQ(err, client.jvm ? "vorlap: tracking on\n" : readFile(dir + "/plain.err"));
    // This stops the test before the at() calls below, which throw on a missing key.
    ASSERT_FALSE(report.empty()) << "the shim wrote no report";
    EXPECT_EQ(report.at("switched"), 1u);
    EXPECT_EQ(report.at("misroutes"), 0u);
    EXPECT_GT(report.at("allocations_after_switch"), 0u);
    EXPECT_GT(report.at("libc_frees_after_switch"), 0u) << "no block from before the switch-over was freed after it";
    EXPECT_GT(report.at("jvm_frees"), 0u) << "no block from the JVM allocator was freed";
    EXPECT_GT(report.at("threads"), 2u);
    if (client.aligned) {
        EXPECT_GT(report.at("aligned_blocks"), 0u);
    }
    RecordProperty("allocations", std::to_string(report.at("allocations")));
    printf("client figures: %s allocations=%lu threads=%lu libc_frees_after_switch=%lu jvm_frees=%lu misroutes=%lu\n",
           client.name.c_str(), report.at("allocations"), report.at("threads"), report.at("libc_frees_after_switch"),
           report.at("jvm_frees"), report.at("misroutes"));
}

INSTANTIATE_TEST_SUITE_P(Programs, RealClients, ::testing::ValuesIn(clients()),
                         [](const ::testing::TestParamInfo<Client>& info) { return info.param.name; });

}  // namespace
