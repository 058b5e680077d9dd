// Named libraries tracked through their imports in the real JVM: every JDK
// found runs TrackedLibraries with the agent and the stand-in allocator,
// once with tracking off and once on. The program's output must be the
// same; with tracking on, each named library's requests arrive under its
// category with tags in its own file, and the stand-in (which aborts on a
// misrouted block) sees no misroute; with tracking off nothing is
// redirected.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vorlap_test::Jdk;
using vorlap_test::readFile;
using vorlap_test::splitLines;

struct Named {
    const char* file;
    int category;
};
const Named named[] = {{"libvorlap_tracked_jni.so", 55}, {"libz.so.1", 56}, {"libsqlite3.so.0", 57}};

struct JavaRun {
    int status = -1;
    std::string out, err;
};

JavaRun runJava(const Jdk& jdk, bool tracking) {
    const vorlap_test::ScratchDirectory scratch("vorlap-tracked");
    std::string agent = std::string("-agentpath:") + VORLAP_AGENT_PATH + "=verbose";
    for (const Named& n : named) agent += ",track=" + std::string(n.file) + ":" + std::to_string(n.category);
    std::vector<std::string> command{"env", std::string("LD_PRELOAD=") + VORLAP_STAND_IN_PATH};
    const std::vector<std::string> java = vorlap_test::javaWithJni(jdk, VORLAP_TRACKED_LIBRARY_DIR, VORLAP_TRACKED_CLASSES);
    command.insert(command.end(), java.begin(), java.end());
    command.insert(command.end(), {agent, std::string("-Dcom.orvex.dbgmalloc=") + (tracking ? "true" : "false"),
                                   "TrackedLibraries", "report"});
    JavaRun run;
    const pid_t pid = vorlap_test::spawnProcess(command, {}, scratch.path + "/out", scratch.path + "/err");
    if (pid <= 0) return run;
    run.status = vorlap_test::waitProcess(pid);
    run.out = readFile(scratch.path + "/out");
    run.err = readFile(scratch.path + "/err");
    return run;
}

std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : splitLines(text))
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

// "TRACKED-REPORT: category <n> <total>" and "... callsite <tag> <total>".
std::map<std::string, long> reported(const std::string& out, const std::string& kind) {
    std::map<std::string, long> totals;
    const std::string prefix = "TRACKED-REPORT: " + kind + " ";
    for (const std::string& line : linesStarting(out, prefix)) {
        const std::string rest = line.substr(prefix.size());
        const size_t space = rest.rfind(' ');
        totals[rest.substr(0, space)] = atol(rest.c_str() + space + 1);
    }
    return totals;
}

class TrackedLibrariesInRealJvm : public ::testing::TestWithParam<Jdk> {};

TEST_P(TrackedLibrariesInRealJvm, SameOutputEachLibraryUnderItsCategoryAndTags) {
    const Jdk& jdk = GetParam();
    const JavaRun off = runJava(jdk, false);
    const JavaRun on = runJava(jdk, true);
    SCOPED_TRACE("tracking off, stderr:\n" + off.err + "tracking on, stderr:\n" + on.err);
    ASSERT_EQ(off.status, 0) << off.out;
    ASSERT_EQ(on.status, 0) << on.out;
    const std::vector<std::string> computed = linesStarting(off.out, "TRACKED-JNI: ");
    ASSERT_EQ(computed.size(), 7u) << off.out;
    EXPECT_EQ(linesStarting(on.out, "TRACKED-JNI: "), computed);
    for (const JavaRun* run : {&off, &on}) {
        EXPECT_EQ(run->err.find("WARNING in native method"), std::string::npos);
        EXPECT_EQ(run->err.find("FATAL ERROR"), std::string::npos);
    }

    // Off: nothing redirected, nothing said of the libraries, no JVM block.
    EXPECT_EQ(linesStarting(off.err, "vorlap: "), std::vector<std::string>{
                                                      "vorlap: tracking off: the system property com.orvex.dbgmalloc "
                                                      "is \"false\", not \"true\""});
    EXPECT_TRUE(reported(off.out, "category").empty());

    // On: one line per library, then its requests under its category.
    const std::map<std::string, long> categories = reported(on.out, "category");
    const std::map<std::string, long> callsites = reported(on.out, "callsite");
    for (const Named& n : named) {
        SCOPED_TRACE(n.file);
        const std::vector<std::string> said = linesStarting(on.err, std::string("vorlap: tracking ") + n.file + " ");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].rfind(std::string("vorlap: tracking ") + n.file + " under category " +
                                    std::to_string(n.category),
                                0),
                  0u);
        const auto category = categories.find(std::to_string(n.category));
        ASSERT_NE(category, categories.end());
        EXPECT_GT(category->second, 0);
        long tagged = 0;
        for (const auto& [tag, total] : callsites)
            if (tag.rfind(std::string(n.file) + "+0x", 0) == 0) tagged += total;
        EXPECT_GT(tagged, 0) << "no request tagged <file>+0x<offset>";
    }
    // Every tag is one of the named files', the library's own bookkeeping,
    // or a routed resize.
    for (const auto& [tag, total] : callsites) {
        bool known = tag.rfind("vorlap/", 0) == 0;
        for (const Named& n : named) known = known || tag.rfind(n.file, 0) == 0;
        EXPECT_TRUE(known) << tag;
    }
}

INSTANTIATE_TEST_SUITE_P(Jdks, TrackedLibrariesInRealJvm, ::testing::ValuesIn(vorlap_test::jdksFrom(VORLAP_JDKS)),
                         [](const ::testing::TestParamInfo<Jdk>& info) {
                             return "Jdk" + std::to_string(info.param.major);
                         });

}  // namespace
