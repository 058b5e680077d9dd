// Tracking on changes nothing else: the deployments that a JVM product
// meets (an allocator preloaded for the whole process, a pool's operators
// new and delete, heap functions looked up at run time, RTLD_DEEPBIND, a
// neighbour opened by bare name, a library closed and another loaded, two
// copies of the agent, libstdc++ itself named, Native Memory Tracking),
// each run in the real JVM with the agent and the stand-in allocator. Each
// must end normally, within its time, with the answer it gives untracked.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vorlap_test::Jdk;
using vorlap_test::readFile;
using vorlap_test::splitLines;

// What the rows refer to by name: the build's libraries and Debian's
// allocators (empty when not installed).
std::string pathOf(const std::string& key) {
    // An unknown key makes at() throw, so a misspelt row is an error, while an allocator that is
    // not installed gives an empty string and leads to a skip.
    static const std::map<std::string, std::string> paths = {
        {"named", VORLAP_NAMED_LIBRARY},          {"named_second", VORLAP_NAMED_SECOND_LIBRARY},
        {"lookup", VORLAP_LOOKUP_LIBRARY},        {"deep", VORLAP_DEEP_LIBRARY},
        {"opener", VORLAP_OPENER_LIBRARY},        {"pool", VORLAP_POOL_OPERATORS_LIBRARY},
        {"constructing", VORLAP_CONSTRUCTING_LIBRARY},
        {"jemalloc", VORLAP_JEMALLOC},            {"tcmalloc", VORLAP_TCMALLOC},
    };
    return paths.at(key);
}

const char named_track[] = "track=libvorlap_named.so:55";
// Rows with this option check only the answer line and look for no 57 in the output.
const char never_track[] = "track=libvorlap_never_loaded.so:57";

// The rows fill these fields by position, so a new field belongs at the end with a default. In
// ForeignFunctionFree, for example, the trailing "true, false, false, 22" sets same_untracked,
// bare, two_agents and min_jdk.
struct Deployment {
    const char* name;
    std::vector<std::string> preload;    // besides the stand-in
    std::string tracks;                  // the agent's track= options
    std::vector<std::string> java_options;
    std::string mode;                    // Deployments' mode; "foreign": ForeignFree
    std::vector<std::string> libraries;  // passed to the mode
    std::vector<std::string> out_has;
    // False where the answer itself depends on tracking, such as rows that print tags; the
    // untracked run is then left out.
    bool same_untracked = true;          // the answer is the untracked run's
    bool bare = false;                   // the stand-in without its call log
    bool two_agents = false;
    int min_jdk = 0;
    // With the development allocator in place of the stand-in: lines its
    // report (written at exit) must hold, each line given by words it holds.
    std::vector<std::vector<std::string>> report_lines = {};
};

// Returns a reference to a function-local static because each Param keeps a pointer to its row;
// returning a copy would leave those pointers dangling.
const std::vector<Deployment>& deployments() {
    static const std::vector<Deployment> rows = {
        // Failed before: the redirection changed what happened.
        {"PoolOperatorsPreloaded", {"pool"}, never_track, {}, "pool", {}, {"DEPLOY: pool ok 10000"}},
        {"FreeLookedUpAtRunTime", {}, named_track, {}, "lookup", {"named", "lookup"}, {"DEPLOY: lookup ok 10221"}},
        {"ForeignFunctionFree", {}, named_track, {}, "foreign", {"named"}, {"DEPLOY: foreign ok 890"}, true, false,
         false, 22},
        {"DeepbindWithJemallocPreloaded", {"jemalloc"}, never_track, {}, "deepbind", {"deep"},
         {"DEPLOY: deepbind ok 50000"}},
        {"NeighbourByBareName", {}, never_track, {}, "neighbour", {"opener"}, {"DEPLOY: neighbour ok 42"}},
        {"JavaCallerOfATailCall", {}, "track=libvorlap_deploy_jni.so:58", {}, "java-caller", {},
         {"DEPLOY: java-caller ok libvorlap_deploy_jni.so!malloc<java:Deployments.tailMalloc\n"}, false},
        {"StaticDestructorsRequestBeforeTheReport", {}, "track=libvorlap_deploy_jni.so:59", {}, "exit", {},
         {"DEPLOY: exit ok"}, true, false, false, 0, {{"libvorlap_deploy_jni.so+0x", " 40961 "}, {" 59 ", " 40961 "}}},
        // System.load of a product that requests only in its constructors
        // (and gives it all back in its destructors, before the report).
        {"ConstructorsRequestWhileTheProductLoads", {}, "track-product=libvorlap_constructing.so:64", {}, "load",
         {"constructing"}, {"DEPLOY: load ok"}, true, false, false, 0,
         {{"libvorlap_constructing.so+0x"}, {"libvorlap_constructing_dependency.so+0x"}}},
        {"ClosedLibraryKeepsItsTags", {}, std::string(named_track) + ",track=libvorlap_named_second.so:56", {},
         "reload", {"named", "named_second"},
         {"DEPLOY: reload ok libvorlap_named.so+0x", " libvorlap_named.so!malloc<libvorlap_deploy_jni.so+0x",
          " libvorlap_named_second.so+0x", " libvorlap_named_second.so!malloc<libvorlap_deploy_jni.so+0x"},
         false},
        {"TwoCopiesOfTheAgent", {}, named_track, {}, "lookup", {"named", "lookup"}, {"DEPLOY: lookup ok 10221"},
         true, false, true},
        {"LibstdcxxTracked", {}, "track=libstdc++.so.6:54", {}, "work", {}, {"DEPLOY: work ok", " 54"}, false},
        // Sound before, and must stay so.
        {"JemallocPreloaded", {"jemalloc"}, named_track, {}, "work", {"named"}, {"DEPLOY: work ok", " 55"}, false},
        {"JemallocPreloadedBareStandIn", {"jemalloc"}, named_track, {}, "work", {"named"}, {"DEPLOY: work ok"}, false,
         true},
        {"TcmallocPreloaded", {"tcmalloc"}, named_track, {}, "work", {"named"}, {"DEPLOY: work ok", " 55"}, false},
        {"NativeMemoryTrackingDetail", {}, named_track, {"-XX:NativeMemoryTracking=detail"}, "work", {"named"},
         {"DEPLOY: work ok", " 55"}, false},
        {"DeepbindTracked", {}, named_track, {}, "deepbind-tracked", {"named"}, {"DEPLOY: deepbind-tracked ok 5000"}},
    };
    return rows;
}

struct JavaRun {
    // Stays -1 when the process could not be started, which fails the test's check for 0.
    int status = -1;
    std::string out, err, report;
};

// Builds one command line, runs it and collects its files. The agent is loaded whether tracking is
// on or off; apart from file names, only the com.orvex.dbgmalloc property differs, so a difference
// in the answer comes from tracking.
JavaRun runDeployment(const Jdk& jdk, const Deployment& d, bool tracking, const std::string& scratch) {
    // Separate file names let both runs share one scratch directory without overwriting each
    // other.
    const std::string tag = tracking ? "/on" : "/off";
    const bool reports = !d.report_lines.empty();
    // Rows that expect report lines need the development allocator, since it is what writes the
    // report.
    std::string preload = reports ? VORLAP_DEVJVM_PATH : VORLAP_STAND_IN_PATH;
    for (const std::string& key : d.preload) preload += ":" + pathOf(key);
    // env takes leading NAME=value words as variables and the first other word as the program, so
    // each variable must be added before java.
    std::vector<std::string> command{"env", "LD_PRELOAD=" + preload};
    if (d.bare) command.push_back("TESTJVM_BARE=1");
    // This mode starts a single source file through the java launcher, which compiles it in
    // memory. The native-access option lets its code call restricted foreign-function methods.
    if (d.mode == "foreign") {
        command.insert(command.end(), {jdk.java, "--enable-native-access=ALL-UNNAMED"});
    } else {
        const std::vector<std::string> java = vorlap_test::javaWithJni(jdk, VORLAP_DEPLOY_LIBRARY_DIR, VORLAP_DEPLOY_CLASSES);
        command.insert(command.end(), java.begin(), java.end());
    }
    // Options are joined by commas, for example "=verbose,track=libvorlap_named.so:55", with
    // report= added only for rows that check a report.
    const std::string options = "=verbose," + d.tracks + (reports ? ",report=" + scratch + tag + ".report" : "");
    command.push_back(std::string("-agentpath:") + VORLAP_AGENT_PATH + options);
    if (d.two_agents) {
        // A real copy is needed: the dynamic loader recognises a file by device and inode, so a
        // link to the first agent would not count as a second library. Overwriting is allowed
        // because the untracked run uses the same directory and finds the copy already there.
        const std::string copy = scratch + "/copy/libvorlapagent.so";
        std::filesystem::create_directories(scratch + "/copy");
        std::filesystem::copy_file(VORLAP_AGENT_PATH, copy, std::filesystem::copy_options::overwrite_existing);
        command.push_back("-agentpath:" + copy + options);
    }
    command.push_back(std::string("-Dcom.orvex.dbgmalloc=") + (tracking ? "true" : "false"));
    // These must come before the main class or source file; whatever follows that is an argument
    // of the program.
    command.insert(command.end(), d.java_options.begin(), d.java_options.end());
    if (d.mode == "foreign")
        command.push_back(std::string(VORLAP_DEPLOY_SOURCE_DIR) + "/ForeignFree.java");
    else
        command.insert(command.end(), {"Deployments", d.mode});
    for (const std::string& key : d.libraries) command.push_back(pathOf(key));
    JavaRun run;
    const pid_t pid = vorlap_test::spawnProcess(command, {}, scratch + tag + ".out", scratch + tag + ".err");
    if (pid <= 0) return run;
    run.status = vorlap_test::waitWithin(pid, 120);
    run.out = readFile(scratch + tag + ".out");
    run.err = readFile(scratch + tag + ".err");
    // Read only after the wait, because the report is written at exit.
    if (reports) run.report = readFile(scratch + tag + ".report");
    return run;
}

// Finds the first answer line and cuts it at " categories", so that the tracking details after
// that word don't enter the comparison: "DEPLOY: x ok 7 categories ..." becomes "DEPLOY: x ok 7".
// Without that word find gives npos and the whole line is kept; with no answer line the result is
// empty.
std::string deployLine(const std::string& out) {
    for (const std::string& line : splitLines(out))
        if (line.rfind("DEPLOY: ", 0) == 0 && line != "DEPLOY: done") return line.substr(0, line.find(" categories"));
    return "";
}

struct Param {
    Jdk jdk;
    // Points into the static rows of deployments(), which outlive the tests.
    const Deployment* deployment;
};

void PrintTo(const Param& p, std::ostream* out) { *out << "JDK " << p.jdk.major << " " << p.deployment->name; }

// Pairs each JDK with each row. JDKs that are too old and allocators that are absent are skipped
// in the test body, so they show up as skipped and don't vanish.
std::vector<Param> allParams() {
    std::vector<Param> params;
    // The row must be bound by reference; a copy in the loop would leave its address dangling.
    for (const Jdk& jdk : vorlap_test::jdksFrom(VORLAP_JDKS))
        for (const Deployment& d : deployments()) params.push_back({jdk, &d});
    return params;
}

class DeploymentsInRealJvm : public ::testing::TestWithParam<Param> {};

TEST_P(DeploymentsInRealJvm, TrackingOnChangesNothingElse) {
    const Jdk& jdk = GetParam().jdk;
    const Deployment& d = *GetParam().deployment;
    if (jdk.major < d.min_jdk) GTEST_SKIP() << "needs JDK " << d.min_jdk << " or later";
    // Checked before anything runs, as an empty path in LD_PRELOAD would let the test pass without
    // the allocator it is about.
    for (const std::string& key : d.preload)
        if (pathOf(key).empty()) GTEST_SKIP() << key << " is not installed";
    const vorlap_test::ScratchDirectory scratch("vorlap-deploy");
    ASSERT_FALSE(scratch.path.empty());

    const JavaRun on = runDeployment(jdk, d, true, scratch.path);
    SCOPED_TRACE("tracking on, stdout:\n" + on.out + "stderr:\n" + on.err);
    // A status of -2 marks a run that exceeded the limit given to waitWithin.
    EXPECT_EQ(on.status, 0) << (on.status == -2 ? "it did not end within its time" : "");
    EXPECT_NE(on.out.find("DEPLOY: done"), std::string::npos);
    for (const std::string& expected : d.out_has) EXPECT_NE(on.out.find(expected), std::string::npos) << expected;
    // Each group of words must occur together on a single line, in any order. The spaces in " 59 "
    // keep it from matching inside a longer number such as 1590.
    for (const std::vector<std::string>& words : d.report_lines) {
        bool found = false;
        for (const std::string& line : splitLines(on.report)) {
            bool all = true;
            for (const std::string& word : words) all = all && line.find(word) != std::string::npos;
            found = found || all;
        }
        EXPECT_TRUE(found) << "no line of the report holds " << ::testing::PrintToString(words) << ":\n" << on.report;
    }
    for (const char* fault : {"FATAL ERROR", "A fatal error has been detected", "WARNING in native method"})
        EXPECT_EQ(on.err.find(fault), std::string::npos) << fault;
    EXPECT_NE(on.err.find("vorlap: tracking on\n"), std::string::npos);
    if (d.two_agents) {
        const std::string copy = scratch.path + "/copy/libvorlapagent.so";
        // The original agent comes first on the command line, so the copy is the one expected to
        // stand aside and to name both paths.
        EXPECT_NE(on.err.find(std::string("vorlap: the agent is loaded already from ") + VORLAP_AGENT_PATH +
                              "; this copy (" + copy + ") redirects nothing and switches nothing\n"),
                  std::string::npos);
    }
    if (d.same_untracked) {
        const JavaRun off = runDeployment(jdk, d, false, scratch.path);
        SCOPED_TRACE("tracking off, stdout:\n" + off.out + "stderr:\n" + off.err);
        EXPECT_EQ(off.status, 0);
        // Only the answer lines are compared, not the whole stdout, so other output may differ
        // between the runs.
        EXPECT_EQ(deployLine(on.out), deployLine(off.out));
    }
}

INSTANTIATE_TEST_SUITE_P(Jdks, DeploymentsInRealJvm, ::testing::ValuesIn(allParams()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             // Gives names such as Jdk22_ForeignFunctionFree; the major version
                             // keeps the same row distinct across JDKs.
                             return "Jdk" + std::to_string(info.param.jdk.major) + "_" + info.param.deployment->name;
                         });

}  // namespace
