// libvorlapagent.so in the real JVM: every JDK found on this machine runs
// AgentClient with the agent, with and without the stand-in allocator
// preloaded. The agent's verdict must match where a block obtained after
// VMInit actually came from.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vorlap_test::occurrences;
using vorlap_test::readFile;
using vorlap_test::splitLines;
using vorlap_test::waitForText;

using vorlap_test::Jdk;

// Starts java as a child process with stdout and stderr sent to files in a scratch directory, then
// judges the agent by the exit status and those two texts. jdks() feeds all three suites, and
// allParams crosses it with the agent_cases table for the first of them. javaCommand builds the
// shared front of each command; a test then appends its JVM options, the class AgentClient and
// that class's arguments, in the order the java launcher needs. vorlapLines separates the agent's
// own lines from the rest of stderr so that they can be counted. The attach suite also acts on its
// child while it runs, so it holds the client on a "go" file until jcmd has ended.
std::vector<Jdk> jdks() { return vorlap_test::jdksFrom(VORLAP_JDKS); }

// A refusal means a non-zero exit, no AGENT-CLIENT output and a single "vorlap:" line. A run means
// exit status 0 and the client's "done" line.
enum class Outcome { runs, refuses_to_start };

// One row of agent_cases. Rows are filled by position, so a new field belongs at the end with a
// default, or the existing rows shift.
struct AgentCase {
    // Becomes the tail of the gtest name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    bool stand_in;              // the stand-in libjvm.so preloaded
    const char* agent_options;  // null: the bare -agentpath
    // Placed before the class name on the command line. Empty means the system property is not set
    // at all, which is a different case from setting it to "".
    std::vector<std::string> java_options;
    Outcome outcome;
    // Left "" in the rows that refuse to start, since the test returns before it reads this field.
    const char* owner;  // who serves a block after VMInit: "jvm" or "libc"
    // Each text must occur exactly once in stderr, as a substring. A text that ends in "\n" also
    // pins the end of its line, and one without it, such as "unwind tables of ", leaves the
    // changing rest of the line open.
    std::vector<std::string> stderr_has;
    // Also lets the word "Exception" appear in stderr, because the denied lookup makes the JVM
    // print one.
    bool security_manager;  // needs a JDK that still installs one
    bool by_name = false;   // -agentlib:vorlapagent, found on the loader's path
    // Leaves the verdict itself out of the count: with 2 here the test wants 1 + 2 = 3 "vorlap:"
    // lines. It is read only for rows that run with agent options. A row that sets it has to spell
    // out by_name as well, hence endings such as "false, false, 2".
    size_t later_lines = 0; // lines after the verdict (at VM death)
};

// Rows append the ending, for example "is \"yes\", not \"true\"\n". This string and the other
// namespace-scope ones below must stay above agent_cases: they are initialised at run time in the
// order of their definitions, and the table reads them while it is being built.
const std::string property_reason = "vorlap: tracking off: the system property com.orvex.dbgmalloc ";

// The "malformed" wording goes with text that does not parse: a missing library or category, a
// non-number, an extra field, or 2147483648, one past the largest int. Values that parse but are
// out of range, such as category -3 or frames 5, get a "refused" line instead, which the rows
// write out in full.
std::string track_refusal(const std::string& option, const std::string& form = "track=<library>:<category>[:<frames>]") {
    return "vorlap: malformed agent option '" + option + "'; expected " + form + ", a category and frames that are ints\n";
}
// Differs from the track form in its "first category": track_refusal's second argument replaces
// the default form, while the rest of the sentence stays shared.
std::string product_refusal(const std::string& option) {
    return track_refusal(option, "track-product=<library>:<first category>[:<frames>]");
}
// This form has no library field, so "track-all=libz.so.1:56" is malformed: the library's name
// stands where the category is expected.
std::string all_refusal(const std::string& option) {
    return track_refusal(option, "track-all=<first category>[:<frames>]");
}
// Follows the "unknown agent option" message on the same line, so that a refusal still counts as
// one "vorlap:" line. A new agent option has to be added here too, or the unknown-option rows
// fail.
const std::string accepted_options =
    "accepted options: verbose, track=<library>:<category>[:<frames>], track-product=<library>:<first "
    "category>[:<frames>], track-all=<first category>[:<frames>], report=<file>, report-format=text|json, "
    "interval=<seconds>\n";
// Zero and negative intervals share this wording with non-numbers, unlike categories and frames,
// whose out-of-range values are "refused" rather than malformed.
std::string interval_refusal(const std::string& option) {
    return "vorlap: malformed agent option '" + option + "'; expected interval=<seconds>, a whole number from 1 up\n";
}
// Used for a percent sign followed by an unlisted letter, as in "vorlap.%x", and for one that ends
// the pattern, as in "vorlap.%n.%".
std::string pattern_refusal(const std::string& option) {
    return "vorlap: malformed agent option '" + option +
           "'; expected report=<file>, where %p is the pid, %n the dump's number, %t the time and %% a percent sign\n";
}

// Builds a list one entry past the limit of 64.
std::string oneLibraryTooMany() {
    std::string options = "verbose";
    // The bound is inclusive: i runs from 0 to 64, which makes 65 entries. The first 64 fit, and
    // the last, libvorlap_listed64.so, is the one the expected refusal names. Each entry has its
    // own library name, because a repeated identical entry is accepted and would not reach the
    // limit.
    for (int i = 0; i <= 64; ++i) options += ",track=libvorlap_listed" + std::to_string(i) + ".so:5";
    return options;
}
// Kept as a named object because the table stores only its c_str() pointer; a temporary string
// would be gone before the test read it.
const std::string one_library_too_many = oneLibraryTooMany();

const AgentCase agent_cases[] = {
    {"StockJvmPropertyTrue", false, "verbose", {"-Dcom.orvex.dbgmalloc=true"}, Outcome::runs, "libc",
     {"vorlap: tracking off: libjvm.so lacks the category allocator (missing JVM_RawAllocateInCategory, "
      "JVM_RawReallocInCategory, JVM_RawCallocInCategory, JVM_RawFree)\n"},
     false},
    {"StandInPropertyTrue", true, "verbose", {"-Dcom.orvex.dbgmalloc=true"}, Outcome::runs, "jvm",
     {"vorlap: tracking on\n"}, false},
    {"StandInPropertyTrueInCapitals", true, "verbose", {"-Dcom.orvex.dbgmalloc=TRUE"}, Outcome::runs, "jvm",
     {"vorlap: tracking on\n"}, false},
    {"StandInPropertyFalse", true, "verbose", {"-Dcom.orvex.dbgmalloc=false"}, Outcome::runs, "libc",
     {property_reason + "is \"false\", not \"true\"\n"}, false},
    {"StandInPropertyYes", true, "verbose", {"-Dcom.orvex.dbgmalloc=yes"}, Outcome::runs, "libc",
     {property_reason + "is \"yes\", not \"true\"\n"}, false},
    {"StandInPropertyEmpty", true, "verbose", {"-Dcom.orvex.dbgmalloc="}, Outcome::runs, "libc",
     {property_reason + "is \"\", not \"true\"\n"}, false},
    {"StandInPropertyAbsent", true, "verbose", {}, Outcome::runs, "libc",
     {property_reason + "is not set (-Dcom.orvex.dbgmalloc=true turns tracking on)\n"}, false},
    {"StandInLookupDenied", true, "verbose",
     {"-Djava.security.manager=DenyTrackingProperty", "-Dcom.orvex.dbgmalloc=true"}, Outcome::runs, "libc",
     {"java.lang.SecurityException: reading com.orvex.dbgmalloc is denied",
      "vorlap: tracking off: the lookup of the system property com.orvex.dbgmalloc threw (the JVM printed "
      "it above)\n"},
     true},
    {"StandInQuietWithoutOptions", true, nullptr, {"-Dcom.orvex.dbgmalloc=true"}, Outcome::runs, "jvm", {}, false},
    {"StockJvmQuietWithoutOptions", false, nullptr, {"-Dcom.orvex.dbgmalloc=true"}, Outcome::runs, "libc", {},
     false},
    {"EmptyOptionsAreIgnored", true, ",verbose,", {"-Dcom.orvex.dbgmalloc=true"}, Outcome::runs, "jvm",
     {"vorlap: tracking on\n"}, false},
    {"AgentlibOnTheLoaderPath", true, "verbose", {"-Dcom.orvex.dbgmalloc=true"}, Outcome::runs, "jvm",
     {"vorlap: tracking on\n"}, false, true},
    {"UnknownOption", true, "verbose,colour", {"-Dcom.orvex.dbgmalloc=true"}, Outcome::refuses_to_start, "",
     {"vorlap: unknown agent option 'colour'; " + accepted_options}, false},
    {"TrackWithoutCategory", true, "verbose,track=libz.so.1", {}, Outcome::refuses_to_start, "",
     {track_refusal("track=libz.so.1")}, false},
    {"TrackCategoryNotAnInt", true, "track=libz.so.1:five", {}, Outcome::refuses_to_start, "",
     {track_refusal("track=libz.so.1:five")}, false},
    {"TrackCategoryBeyondInt", true, "track=libz.so.1:2147483648", {}, Outcome::refuses_to_start, "",
     {track_refusal("track=libz.so.1:2147483648")}, false},
    {"TrackWithoutLibrary", true, "track=:5", {}, Outcome::refuses_to_start, "", {track_refusal("track=:5")}, false},
    {"TrackCategoryNegative", true, "verbose,track=libz.so.1:-3", {}, Outcome::refuses_to_start, "",
     {"vorlap: refused agent option 'track=libz.so.1:-3'; a category is 0 or more\n"}, false},
    {"TrackBookkeepingCategory", true, "verbose,track=libz.so.1:24", {}, Outcome::refuses_to_start, "",
     {"vorlap: refused agent option 'track=libz.so.1:24'; category 24 is the library's own bookkeeping memory\n"},
     false},
    {"TrackOneLibraryUnderTwoCategories", true, "track=libz.so.1:56,track=libz.so.1:57", {},
     Outcome::refuses_to_start, "",
     {"vorlap: refused agent option 'track=libz.so.1:57'; libz.so.1 is named already, under category 56\n"}, false},
    {"TrackFramesNotAnInt", true, "track=libz.so.1:56:two", {}, Outcome::refuses_to_start, "",
     {track_refusal("track=libz.so.1:56:two")}, false},
    {"TrackFramesEmpty", true, "track=libz.so.1:56:", {}, Outcome::refuses_to_start, "",
     {track_refusal("track=libz.so.1:56:")}, false},
    {"TrackFramesZero", true, "track=libz.so.1:56:0", {}, Outcome::refuses_to_start, "",
     {"vorlap: refused agent option 'track=libz.so.1:56:0'; frames is 1 to 4\n"}, false},
    {"TrackFramesFive", true, "track=libz.so.1:56:5", {}, Outcome::refuses_to_start, "",
     {"vorlap: refused agent option 'track=libz.so.1:56:5'; frames is 1 to 4\n"}, false},
    {"TrackWithAFieldAfterTheFrames", true, "track=libz.so.1:62:4:4", {}, Outcome::refuses_to_start, "",
     {track_refusal("track=libz.so.1:62:4:4")}, false},
    {"TrackOneLibraryWithTwoFrames", true, "track=libz.so.1:56:2,track=libz.so.1:56:3", {},
     Outcome::refuses_to_start, "",
     {"vorlap: refused agent option 'track=libz.so.1:56:3'; libz.so.1 is named already, with frames 2\n"}, false},
    {"TrackWithFramesSaysWhatTheChainsCameTo", true, "verbose,track=libvorlap_never_loaded.so:5:3",
     {"-Dcom.orvex.dbgmalloc=true"}, Outcome::runs, "jvm",
     {"vorlap: tracking on\n", "vorlap: track=libvorlap_never_loaded.so:5 matched no loaded library\n",
      "vorlap: 0 call chains tagged; 0 requests fell back to their first frame's tag; unwind tables of "},
     false, false, 2},
    {"TrackOneLibraryTooMany", true, one_library_too_many.c_str(), {}, Outcome::refuses_to_start, "",
     {"vorlap: refused agent option 'track=libvorlap_listed64.so:5'; at most 64 libraries are tracked\n"}, false},
    {"TrackTheSameEntryTwice", true, "verbose,track=libvorlap_never_loaded.so:5,track=libvorlap_never_loaded.so:5",
     {"-Dcom.orvex.dbgmalloc=true"}, Outcome::runs, "jvm",
     {"vorlap: tracking on\n", "vorlap: track=libvorlap_never_loaded.so:5 matched no loaded library\n"}, false,
     false, 1},
    {"TrackedLibraryNeverLoadedSaysSoAtExit", true, "verbose,track=libvorlap_never_loaded.so:5",
     {"-Dcom.orvex.dbgmalloc=true"}, Outcome::runs, "jvm",
     {"vorlap: tracking on\n", "vorlap: track=libvorlap_never_loaded.so:5 matched no loaded library\n"}, false,
     false, 1},
    {"TrackedNameThatComesClose", true, "verbose,track=libjava.so.1:56", {"-Dcom.orvex.dbgmalloc=true"}, Outcome::runs,
     "jvm",
     {"vorlap: tracking on\n",
      "vorlap: track=libjava.so.1:56 matched no loaded library; loaded, with a name that comes close: libjava.so\n"},
     false, false, 1},
    {"UntrackedRunSaysNothingOfItsEntries", true, "verbose,track=libvorlap_never_loaded.so:5",
     {"-Dcom.orvex.dbgmalloc=false"}, Outcome::runs, "libc",
     {property_reason + "is \"false\", not \"true\"\n"}, false},
    // A product by one name, and every object: the same numbers as track=.
    {"TrackProductWithoutCategory", true, "track-product=libz.so.1", {}, Outcome::refuses_to_start, "",
     {product_refusal("track-product=libz.so.1")}, false},
    {"TrackProductWithoutLibrary", true, "track-product=:5", {}, Outcome::refuses_to_start, "",
     {product_refusal("track-product=:5")}, false},
    {"TrackProductWithAFieldAfterTheFrames", true, "track-product=libz.so.1:62:4:4", {}, Outcome::refuses_to_start,
     "", {product_refusal("track-product=libz.so.1:62:4:4")}, false},
    {"TrackProductBookkeepingCategory", true, "track-product=libz.so.1:24", {}, Outcome::refuses_to_start, "",
     {"vorlap: refused agent option 'track-product=libz.so.1:24'; category 24 is the library's own bookkeeping "
      "memory\n"},
     false},
    {"TrackProductFramesFive", true, "track-product=libz.so.1:56:5", {}, Outcome::refuses_to_start, "",
     {"vorlap: refused agent option 'track-product=libz.so.1:56:5'; frames is 1 to 4\n"}, false},
    {"TrackProductOfALibraryNamedByTrack", true, "track=libz.so.1:56,track-product=libz.so.1:60", {},
     Outcome::refuses_to_start, "",
     {"vorlap: refused agent option 'track-product=libz.so.1:60'; libz.so.1 is named already, by "
      "track=libz.so.1:56\n"},
     false},
    {"TrackOfALibraryNamedByTrackProduct", true, "track-product=libz.so.1:60:2,track=libz.so.1:60:2", {},
     Outcome::refuses_to_start, "",
     {"vorlap: refused agent option 'track=libz.so.1:60:2'; libz.so.1 is named already, by "
      "track-product=libz.so.1:60:2\n"},
     false},
    {"TrackProductNeverLoadedSaysSoAtExit", true, "verbose,track-product=libvorlap_never_loaded.so:5",
     {"-Dcom.orvex.dbgmalloc=true"}, Outcome::runs, "jvm",
     {"vorlap: tracking on\n", "vorlap: track-product=libvorlap_never_loaded.so:5 matched no loaded library\n"},
     false, false, 1},
    {"TrackAllEmpty", true, "track-all=", {}, Outcome::refuses_to_start, "", {all_refusal("track-all=")}, false},
    {"TrackAllNotAnInt", true, "track-all=five", {}, Outcome::refuses_to_start, "", {all_refusal("track-all=five")},
     false},
    {"TrackAllWithALibrary", true, "track-all=libz.so.1:56", {}, Outcome::refuses_to_start, "",
     {all_refusal("track-all=libz.so.1:56")}, false},
    {"TrackAllWithAFieldAfterTheFrames", true, "track-all=80:2:2", {}, Outcome::refuses_to_start, "",
     {all_refusal("track-all=80:2:2")}, false},
    {"TrackAllNegative", true, "track-all=-1", {}, Outcome::refuses_to_start, "",
     {"vorlap: refused agent option 'track-all=-1'; a category is 0 or more\n"}, false},
    {"TrackAllFramesZero", true, "track-all=80:0", {}, Outcome::refuses_to_start, "",
     {"vorlap: refused agent option 'track-all=80:0'; frames is 1 to 4\n"}, false},
    {"TrackAllTwice", true, "track-all=80,track-all=90", {}, Outcome::refuses_to_start, "",
     {"vorlap: refused agent option 'track-all=90'; every object is tracked already, by track-all=80\n"}, false},
    // The report's pattern and its interval.
    {"IntervalZero", true, "interval=0", {}, Outcome::refuses_to_start, "", {interval_refusal("interval=0")}, false},
    {"IntervalNegative", true, "interval=-5", {}, Outcome::refuses_to_start, "", {interval_refusal("interval=-5")},
     false},
    {"IntervalNotANumber", true, "interval=5s", {}, Outcome::refuses_to_start, "", {interval_refusal("interval=5s")},
     false},
    {"IntervalEmpty", true, "interval=", {}, Outcome::refuses_to_start, "", {interval_refusal("interval=")}, false},
    {"IntervalBeyondInt", true, "interval=2147483648", {}, Outcome::refuses_to_start, "",
     {interval_refusal("interval=2147483648")}, false},
    {"ReportFormatUnknown", true, "report-format=xml", {}, Outcome::refuses_to_start, "",
     {"vorlap: malformed agent option 'report-format=xml'; expected report-format=text or report-format=json\n"},
     false},
    {"ReportFormatEmpty", true, "report-format=", {}, Outcome::refuses_to_start, "",
     {"vorlap: malformed agent option 'report-format='; expected report-format=text or report-format=json\n"},
     false},
    {"ReportPatternUnknownPercent", true, "report=/tmp/vorlap.%x", {}, Outcome::refuses_to_start, "",
     {pattern_refusal("report=/tmp/vorlap.%x")}, false},
    {"ReportPatternEndsInPercent", true, "report=/tmp/vorlap.%n.%", {}, Outcome::refuses_to_start, "",
     {pattern_refusal("report=/tmp/vorlap.%n.%")}, false},
    {"UnknownOptionIsShownEscaped", true, "a\tb", {}, Outcome::refuses_to_start, "",
     {"vorlap: unknown agent option 'a\\x09b'; " + accepted_options}, false},
};

// Holds a copy of the Jdk but a pointer to the case. jdks() returns a temporary vector that is
// gone once allParams returns, whereas agent_cases lives as long as the program.
struct Param {
    Jdk jdk;
    const AgentCase* agent_case;
};

// gtest finds this overload through the parameter's type and uses it in failure messages; without
// it, it would fall back to a dump of the object's bytes.
void PrintTo(const Param& p, std::ostream* out) { *out << "JDK " << p.jdk.major << " " << p.agent_case->name; }

// Every JDK paired with every row, so 2 JDKs run the whole table twice. The inner loop must take
// its row by reference, as the address it stores has to be that of the table's element and not of
// a loop copy.
std::vector<Param> allParams() {
    std::vector<Param> params;
    for (const Jdk& jdk : jdks())
        for (const AgentCase& c : agent_cases) params.push_back({jdk, &c});
    return params;
}

// The java command line shared by every run: checked JNI, the test classes
// and the client's JNI library.
std::vector<std::string> javaCommand(const Jdk& jdk, bool stand_in, bool agent_by_name = false) {
    // Going through env sets the variables for the child alone, so the test process and the other
    // programs it starts do not get the preload. The assignments must come before the java path,
    // since env takes the first word without "=" as the program to run.
    std::vector<std::string> command{"env"};
    if (stand_in) command.push_back(std::string("LD_PRELOAD=") + VORLAP_STAND_IN_PATH);
    if (agent_by_name) {
        const std::string agent = VORLAP_AGENT_PATH;
        // Cuts the path at its last slash: "/build/libvorlapagent.so" gives "/build". The loader
        // then finds the library by name in that directory. The value replaces any LD_LIBRARY_PATH
        // inherited from the test's environment.
        command.push_back("LD_LIBRARY_PATH=" + agent.substr(0, agent.rfind('/')));
    }
    const std::vector<std::string> java = vorlap_test::javaWithJni(jdk, VORLAP_CLIENT_LIBRARY_DIR, VORLAP_CLIENT_CLASSES);
    command.insert(command.end(), java.begin(), java.end());
    return command;
}

std::vector<std::string> vorlapLines(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(text))
        if (line.rfind("vorlap:", 0) == 0) lines.push_back(line);
    return lines;
}

// Checked JNI found nothing. An exception that reached Java would end main
// early, which the callers see as a missing "done".
void expectCleanJni(const std::string& err, bool exception_described) {
    // Checked JNI reports misuse under these two headings: the first lets the program go on, the
    // second aborts the JVM.
    EXPECT_EQ(err.find("WARNING in native method"), std::string::npos) << err;
    EXPECT_EQ(err.find("FATAL ERROR"), std::string::npos) << err;
    // Where a lookup is meant to throw, the JVM's description of the exception is expected on
    // stderr, so the word is searched for only in the other runs.
    if (!exception_described) {
        EXPECT_EQ(err.find("Exception"), std::string::npos) << err;
    }
}

class AgentInRealJvm : public ::testing::TestWithParam<Param> {};

// Common checks come first, then the refusals return early, then the silent runs, and only verbose
// runs reach the comparison of the verdict with the block's owner.
TEST_P(AgentInRealJvm, VerdictMatchesTheAllocatorThatServedTheBlock) {
    const Jdk& jdk = GetParam().jdk;
    const AgentCase& c = *GetParam().agent_case;
    // JDK 24 and later cannot install a security manager, so the denied lookup cannot be staged
    // there. Skipping keeps the case visible in the results instead of dropping it from the
    // parameters.
    if (c.security_manager && jdk.major >= 24) GTEST_SKIP() << "JDK " << jdk.major << " has no security manager";

    const vorlap_test::ScratchDirectory scratch("vorlap-agent");
    const std::string& dir = scratch.path;
    ASSERT_FALSE(dir.empty());
    std::vector<std::string> command = javaCommand(jdk, c.stand_in, c.by_name);
    // -agentlib takes the bare name, from which the JVM forms libvorlapagent.so; -agentpath takes
    // the file's full path. The by-name form therefore depends on the LD_LIBRARY_PATH that
    // javaCommand set from the same flag.
    std::string agent = c.by_name ? std::string("-agentlib:vorlapagent") : std::string("-agentpath:") + VORLAP_AGENT_PATH;
    // Null adds no "=" at all, so the agent is loaded without options.
    if (c.agent_options != nullptr) agent += std::string("=") + c.agent_options;
    command.push_back(agent);
    // These have to precede the class name; anything after it would reach AgentClient as a program
    // argument instead of the JVM.
    command.insert(command.end(), c.java_options.begin(), c.java_options.end());
    command.push_back("AgentClient");
    const pid_t pid = vorlap_test::spawnProcess(command, {}, dir + "/out", dir + "/err");
    ASSERT_GT(pid, 0);
    const int status = vorlap_test::waitProcess(pid);
    const std::string out = readFile(dir + "/out");
    const std::string err = readFile(dir + "/err");
    // Attaches both texts to every failure reported below, as the scratch files do not outlast the
    // test.
    SCOPED_TRACE("stdout:\n" + out + "stderr:\n" + err);

    // Each expected text exactly once: the verdict's second call looks
    // nothing up again and prints no exception of its own.
    for (const std::string& expected : c.stderr_has) EXPECT_EQ(occurrences(err, expected), 1u) << expected;
    // Counted as well as searched, so an extra or repeated message fails even when every expected
    // text is there.
    const std::vector<std::string> lines = vorlapLines(err);
    if (c.outcome == Outcome::refuses_to_start) {
        EXPECT_NE(status, 0);
        EXPECT_EQ(out.find("AGENT-CLIENT"), std::string::npos) << "the program ran";
        // One line even when "verbose" came first in the options: a refused start must print
        // neither a verdict nor a second complaint.
        EXPECT_EQ(lines.size(), 1u);
        return;
    }

    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("AGENT-CLIENT: done"), std::string::npos);
    // The client states who served its block and that it was released; both must match in one
    // piece, so the right owner with a failed release does not pass.
    EXPECT_NE(out.find(std::string("AGENT-CLIENT: owner=") + c.owner + " released=yes"), std::string::npos);
    expectCleanJni(err, c.security_manager);
    if (c.agent_options == nullptr) {
        // Compares the whole of stderr rather than the "vorlap:" lines alone, so output under any
        // other prefix fails too.
        EXPECT_EQ(err, "") << "the agent must print nothing without verbose";
        return;
    }
    // The verdict first, and it says on exactly when the JVM allocator served.
    ASSERT_EQ(lines.size(), 1u + c.later_lines);
    // Compared with the entire line, so "vorlap: tracking off: ..." and any longer line count as
    // not on.
    const bool says_on = lines[0] == "vorlap: tracking on";
    // Sets the agent's claim against the client's own observation; the next check sets it against
    // the table. With both, a wrong table row and a wrong verdict cannot hide each other.
    EXPECT_EQ(says_on, out.find("owner=jvm") != std::string::npos);
    EXPECT_EQ(says_on, std::string(c.owner) == "jvm");
}

// Names come out as "Jdk17_StandInPropertyTrue". gtest requires them to be unique within a suite,
// so the list must not hold two JDKs of the same major version. The same holds for the two suites
// below.
INSTANTIATE_TEST_SUITE_P(Jdks, AgentInRealJvm, ::testing::ValuesIn(allParams()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             return "Jdk" + std::to_string(info.param.jdk.major) + "_" +
                                    info.param.agent_case->name;
                         });

// track-all in the real JVM: whatever it tracks lies outside the JDK's own
// directory (the launcher loads libjli.so through bin/../lib), numbered
// from the first category in the order reached.
class TrackAllInRealJvm : public ::testing::TestWithParam<Jdk> {};

// Takes the library names out of the verbose output and looks each one up by file name under the
// JDK's own library directories.
TEST_P(TrackAllInRealJvm, LeavesTheJdksOwnLibrariesOut) {
    const Jdk& jdk = GetParam();
    const vorlap_test::ScratchDirectory scratch("vorlap-track-all");
    ASSERT_FALSE(scratch.path.empty());
    std::vector<std::string> command = javaCommand(jdk, true);
    command.insert(command.end(), {std::string("-agentpath:") + VORLAP_AGENT_PATH + "=verbose,track-all=100",
                                   "-Dcom.orvex.dbgmalloc=true", "AgentClient"});
    const pid_t pid = vorlap_test::spawnProcess(command, {}, scratch.path + "/out", scratch.path + "/err");
    ASSERT_GT(pid, 0);
    const int status = vorlap_test::waitProcess(pid);
    const std::string out = readFile(scratch.path + "/out");
    const std::string err = readFile(scratch.path + "/err");
    SCOPED_TRACE("stdout:\n" + out + "stderr:\n" + err);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("AGENT-CLIENT: owner=jvm released=yes"), std::string::npos);
    // The JDK's root: "/opt/jdk/bin/java" becomes "/opt/jdk".
    const std::string home = jdk.java.substr(0, jdk.java.rfind("/bin/java"));
    const std::string opening = "vorlap: tracking ";
    int next = 100;
    for (const std::string& line : vorlapLines(err)) {
        // The verdict shares the opening words with the per-library lines, so it is left out by
        // its full text. A "tracking off" line is not skipped and would fail the category check
        // below.
        if (line.rfind(opening, 0) != 0 || line == "vorlap: tracking on") continue;
        // The word between the opening and the next space: "vorlap: tracking libfoo.so under
        // category 100 ..." gives "libfoo.so".
        const std::string library = line.substr(opening.size(), line.find(' ', opening.size()) - opening.size());
        for (const char* directory : {"/lib/", "/lib/server/"}) {
            struct stat in_jdk;
            // stat must fail, meaning that no file of that name exists there. Both directories are
            // tried because libjvm.so lies in lib/server and the other JDK libraries in lib.
            EXPECT_NE(stat((home + directory + library).c_str(), &in_jdk), 0) << library << " is the JDK's";
        }
        // The first library must be under 100, the second under 101, and so on without a gap. The
        // space after the number keeps 100 from matching 1000. gtest evaluates a macro argument
        // once, so the increment happens once per line.
        EXPECT_NE(line.find(" under category " + std::to_string(next++) + " "), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Jdks, TrackAllInRealJvm, ::testing::ValuesIn(jdks()),
                         [](const ::testing::TestParamInfo<Jdk>& info) {
                             return "Jdk" + std::to_string(info.param.major);
                         });

class AgentAttach : public ::testing::TestWithParam<Jdk> {};

// jcmd JVMTI.agent_load is refused with one line on the target's stderr,
// and the target goes on untouched: tracking stays off there.
TEST_P(AgentAttach, IsRefusedAndTheTargetRunsOn) {
    const Jdk& jdk = GetParam();
    const vorlap_test::ScratchDirectory scratch("vorlap-attach");
    const std::string& dir = scratch.path;
    ASSERT_FALSE(dir.empty());
    std::vector<std::string> command = javaCommand(jdk, true);
    // No agent option here: the JVM starts without the agent, which jcmd then tries to load.
    // "wait" and the path follow the class name and so go to the client, which holds until that
    // file exists.
    command.insert(command.end(), {"-Dcom.orvex.dbgmalloc=true", "AgentClient", "wait", dir + "/go"});
    const pid_t pid = vorlap_test::spawnProcess(command, {}, dir + "/out", dir + "/err");
    ASSERT_GT(pid, 0);
    if (!waitForText(dir + "/out", "AGENT-CLIENT: ready", 60)) {
        // A client that is still waiting would outlive the test, so it is killed and reaped before
        // FAIL returns from the function.
        kill(pid, SIGKILL);
        vorlap_test::waitProcess(pid);
        FAIL() << "the target did not start:\n" << readFile(dir + "/err");
    }

    // Drops the 4 letters of "java" and appends the sibling tool: "/opt/jdk/bin/java" gives
    // "/opt/jdk/bin/jcmd". Using the same JDK's jcmd keeps the tool and the target at one version.
    const std::string jcmd = jdk.java.substr(0, jdk.java.size() - 4) + "jcmd";
    const pid_t attach = vorlap_test::spawnProcess(
        {jcmd, std::to_string(pid), "JVMTI.agent_load", VORLAP_AGENT_PATH, "verbose"}, {}, dir + "/jcmd.out",
        dir + "/jcmd.err");
    ASSERT_GT(attach, 0);
    // The exit status is not used; the refusal is read from jcmd's printed return code further
    // down.
    vorlap_test::waitProcess(attach);
    const std::string jcmd_out = readFile(dir + "/jcmd.out") + readFile(dir + "/jcmd.err");
    // Kept as a value and checked only after the target has ended: an ASSERT here would leave the
    // client waiting for its "go" file.
    const bool refusal_printed =
        waitForText(dir + "/err", "vorlap: attaching to a running JVM is refused; load the agent at start-up", 30);

    // Releases the client. This has to come after the attach attempt, or the target could end
    // before jcmd reached it.
    ASSERT_EQ(vorlap_test::spawnProcess({"touch", dir + "/go"}, {}, "/dev/null", "/dev/null") > 0, true);
    const int status = vorlap_test::waitProcess(pid);
    const std::string out = readFile(dir + "/out");
    const std::string err = readFile(dir + "/err");
    SCOPED_TRACE("jcmd:\n" + jcmd_out + "stdout:\n" + out + "stderr:\n" + err);

    EXPECT_TRUE(refusal_printed);
    EXPECT_NE(jcmd_out.find("return code: -1"), std::string::npos) << "jcmd must report the refusal";
    // The refusal alone: a second line would mean that the agent had gone on to give a verdict.
    EXPECT_EQ(vorlapLines(err).size(), 1u);
    EXPECT_NE(err.find("dbgRawMalloc before a late switch-over"), std::string::npos);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("AGENT-CLIENT: owner=libc released=yes"), std::string::npos);
    EXPECT_NE(out.find("AGENT-CLIENT: done"), std::string::npos);
    expectCleanJni(err, false);
}

INSTANTIATE_TEST_SUITE_P(Jdks, AgentAttach, ::testing::ValuesIn(jdks()),
                         [](const ::testing::TestParamInfo<Jdk>& info) {
                             return "Jdk" + std::to_string(info.param.major);
                         });

}  // namespace
