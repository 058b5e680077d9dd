// Named libraries tracked through their imports in the real JVM: every JDK
// found runs TrackedLibraries with the agent and the stand-in allocator,
// once with tracking off and once on. The program's output must be the
// same; with tracking on, each named library's requests arrive under its
// category with tags in its own file, and the stand-in (which aborts on a
// misrouted block) sees no misroute; with tracking off nothing is
// redirected. Then what call chains and libstdc++'s own allocations give:
// SQLite at four frames, and the C++ library's bytes against a count of
// its operator new requests made in an untracked run.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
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

std::string everyNamed() {
    std::string tracks;
    for (const Named& n : named) tracks += ",track=" + std::string(n.file) + ":" + std::to_string(n.category);
    return tracks;
}

struct RunOptions {
    std::string tracks = everyNamed();
    std::string mode = "report"; /* "report cxx": the C++ work alone */
    std::string preload;         /* besides the stand-in */
    std::vector<std::string> environment;
};

JavaRun runJava(const Jdk& jdk, bool tracking, const RunOptions& options = RunOptions()) {
    const vorlap_test::ScratchDirectory scratch("vorlap-tracked");
    const std::string agent = std::string("-agentpath:") + VORLAP_AGENT_PATH + "=verbose" + options.tracks;
    std::string preload = VORLAP_STAND_IN_PATH;
    if (!options.preload.empty()) preload += ":" + options.preload;
    std::vector<std::string> command{"env", "LD_PRELOAD=" + preload};
    command.insert(command.end(), options.environment.begin(), options.environment.end());
    const std::vector<std::string> java = vorlap_test::javaWithJni(jdk, VORLAP_TRACKED_LIBRARY_DIR, VORLAP_TRACKED_CLASSES);
    command.insert(command.end(), java.begin(), java.end());
    command.insert(command.end(), {agent, std::string("-Dcom.orvex.dbgmalloc=") + (tracking ? "true" : "false"),
                                   "TrackedLibraries"});
    for (const std::string& word : vorlap_test::splitWords(options.mode)) command.push_back(word);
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

size_t framesIn(const std::string& tag) { return static_cast<size_t>(std::count(tag.begin(), tag.end(), '<')) + 1; }

// SQLite allocates through its wrapper: at one frame, a couple of tags;
// at four, the callers of the wrapper, each chain a tag of its own.
TEST_P(TrackedLibrariesInRealJvm, SqliteAtFourFramesNamesTheCallersOfItsWrapper) {
    const Jdk& jdk = GetParam();
    RunOptions four;
    four.tracks = ",track=libvorlap_tracked_jni.so:55,track=libz.so.1:56,track=libsqlite3.so.0:57:4";
    const JavaRun off = runJava(jdk, false, four);
    const JavaRun one = runJava(jdk, true);
    const JavaRun on = runJava(jdk, true, four);
    SCOPED_TRACE("frames 4, stderr:\n" + on.err);
    ASSERT_EQ(off.status, 0) << off.out;
    ASSERT_EQ(one.status, 0) << one.out;
    ASSERT_EQ(on.status, 0) << on.out;
    EXPECT_EQ(linesStarting(on.out, "TRACKED-JNI: "), linesStarting(off.out, "TRACKED-JNI: "));
    EXPECT_EQ(on.err.find("FATAL ERROR"), std::string::npos);

    std::map<size_t, long> by_frames;
    size_t four_frame_tags = 0;
    for (const auto& [tag, total] : reported(on.out, "callsite")) {
        if (tag.rfind("libsqlite3.so.0", 0) != 0) continue;
        by_frames[framesIn(tag)] += total;
        if (framesIn(tag) == 4) ++four_frame_tags;
    }
    size_t one_frame_tags = 0;
    for (const auto& [tag, total] : reported(one.out, "callsite"))
        if (tag.rfind("libsqlite3.so.0", 0) == 0) {
            EXPECT_EQ(framesIn(tag), 1u) << tag;
            ++one_frame_tags;
        }
    ASSERT_GT(one_frame_tags, 0u);
    std::cout << "SQLite: " << one_frame_tags << " tags at one frame, " << four_frame_tags << " at four\n";
    EXPECT_GE(four_frame_tags, 5 * one_frame_tags) << "far more distinct chains than calling lines";
    long requests = 0;
    for (const auto& [frames, total] : by_frames) requests += total;
    ASSERT_GT(requests, 0);
    EXPECT_GE(by_frames[4], requests * 9 / 10) << "most of SQLite's requests have their four frames";
    // The chains summed: every request of the category is under one of
    // them. (Within the run: SQLite's own count of requests on six threads
    // differs from run to run by a few.)
    EXPECT_EQ(requests, reported(on.out, "category")["57"]);
    const std::vector<std::string> said = linesStarting(on.err, "vorlap: ");
    bool chains_said = false;
    for (const std::string& line : said)
        chains_said = chains_said || (line.find(" call chains tagged; 0 requests fell back to their first frame's tag; "
                                                "unwind tables of ") != std::string::npos);
    EXPECT_TRUE(chains_said) << "verbose says what the chains came to";
}

// libstdc++'s own code allocates most of a C++ library's memory: its
// bytes arrive under the library's category, against what an untracked
// run counts at operator new; an untracked library's strings stay libc's.
TEST_P(TrackedLibrariesInRealJvm, CxxLibraryBytesArriveUnderItsCategory) {
    const Jdk& jdk = GetParam();
    const vorlap_test::ScratchDirectory scratch("vorlap-counted");
    RunOptions counting;
    counting.mode = "report cxx";
    counting.preload = VORLAP_CXX_REQUEST_COUNTER;
    counting.environment = {"VORLAP_COUNT_LIBRARY=libvorlap_tracked_jni.so", "VORLAP_COUNT_FILE=" + scratch.path + "/count"};
    const JavaRun counted = runJava(jdk, false, counting);
    RunOptions cxx;
    cxx.mode = "report cxx";
    const JavaRun on = runJava(jdk, true, cxx);
    SCOPED_TRACE("tracked, stderr:\n" + on.err);
    ASSERT_EQ(counted.status, 0) << counted.out << counted.err;
    ASSERT_EQ(on.status, 0) << on.out;
    EXPECT_EQ(linesStarting(on.out, "TRACKED-JNI: "), linesStarting(counted.out, "TRACKED-JNI: "));
    const std::vector<std::string> count = vorlap_test::splitWords(readFile(scratch.path + "/count"));
    ASSERT_EQ(count.size(), 2u);
    const double counted_bytes = atof(count[1].c_str());
    ASSERT_GT(counted_bytes, 1e6) << "the workload is C++ allocation, and plenty of it";
    const long tracked_bytes = reported(on.out, "bytes")["55"];
    std::cout << "tracked " << tracked_bytes << " of " << counted_bytes << " counted C++ bytes ("
              << 100.0 * tracked_bytes / counted_bytes << "%)\n";
    EXPECT_GE(tracked_bytes, 0.95 * counted_bytes) << tracked_bytes << " of " << counted_bytes << " bytes tracked";
    EXPECT_EQ(linesStarting(on.out, "TRACKED-UNTRACKED: "),
              std::vector<std::string>{"TRACKED-UNTRACKED: jvm-owned strings 0"});
}

INSTANTIATE_TEST_SUITE_P(Jdks, TrackedLibrariesInRealJvm, ::testing::ValuesIn(vorlap_test::jdksFrom(VORLAP_JDKS)),
                         [](const ::testing::TestParamInfo<Jdk>& info) {
                             return "Jdk" + std::to_string(info.param.major);
                         });

}  // namespace
