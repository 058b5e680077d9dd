// A real JNI product that nobody recompiles: Debian's lz4-java, driven
// through its Java API (Lz4JavaWork) in every JDK found, with its JNI
// library, libxxhash and liblz4 tracked and the development allocator
// preloaded (no stand-in: a misrouted block would crash the JVM). An
// untracked run under an audit module counts each of the product's
// requests under the library whose import slot it came through, with its
// return address; the tracked run's report must hold the same requests,
// category by category and callsite by callsite, and tag none of them
// with a file name alone. libxxhash's state constructors tail-call malloc,
// so their requests return into liblz4-java.so.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "product_counts.h"
#include "test_support.h"

namespace {

using vorlap_test::Count;
using vorlap_test::JavaRun;
using vorlap_test::Jdk;
using vorlap_test::Report;
using vorlap_test::parseCount;
using vorlap_test::parseReport;
using vorlap_test::countedFor;
using vorlap_test::readFile;
using vorlap_test::splitLines;
using vorlap_test::splitWords;

struct ProductLibrary {
    const char* file;
    int category;
};
const ProductLibrary product[] = {{"liblz4-java.so", 60}, {"libxxhash.so.0", 61}, {"liblz4.so.1", 62}};

enum class Mode { counted, tracked };

JavaRun runLz4Java(const Jdk& jdk, Mode mode, const std::string& scratch) {
    const vorlap_test::ProductProgram program{VORLAP_LZ4_JNI_DIR,
                                              std::string(VORLAP_LZ4_JAVA_JAR) + ":" + VORLAP_LZ4_JAVA_CLASSES,
                                              "Lz4JavaWork", {}};
    std::string tracks;
    std::vector<std::string> names;
    for (const ProductLibrary& library : product) {
        tracks += ",track=" + std::string(library.file) + ":" + std::to_string(library.category);
        names.emplace_back(library.file);
    }
    if (mode == Mode::counted)
        return vorlap_test::runCounted(jdk, program, VORLAP_SLOT_REQUEST_COUNTER, names, scratch + "/count",
                                       scratch + "/counted");
    return vorlap_test::runTracked(jdk, program, VORLAP_DEVJVM_PATH, VORLAP_AGENT_PATH,
                                   "verbose" + tracks + ",report=" + scratch + "/report", scratch + "/tracked");
}

std::string workLine(const std::string& out) {
    for (const std::string& line : splitLines(out))
        if (line.rfind("LZ4-JAVA: ", 0) == 0) return line;
    return "";
}

bool isProducts(const std::string& tag) {
    for (const ProductLibrary& library : product)
        if (tag.rfind(library.file, 0) == 0) return true;
    return false;
}

class Lz4JavaInRealJvm : public ::testing::TestWithParam<Jdk> {};

TEST_P(Lz4JavaInRealJvm, RequestsMatchAnIndependentCountCallsiteByCallsite) {
    if (std::string(VORLAP_LZ4_JAVA_CLASSES).empty())
        GTEST_SKIP() << "Debian's lz4-java is not installed (packages liblz4-java and liblz4-jni: "
                        "/usr/share/java/lz4-java.jar and liblz4-java.so under /usr/lib/<multiarch>/jni); "
                        "install them and configure again";
    const Jdk& jdk = GetParam();
    const vorlap_test::ScratchDirectory scratch("vorlap-lz4-java");
    ASSERT_FALSE(scratch.path.empty());

    const JavaRun counted = runLz4Java(jdk, Mode::counted, scratch.path);
    ASSERT_EQ(counted.status, 0) << counted.out << counted.err;
    const Count count = parseCount(readFile(scratch.path + "/count"));
    EXPECT_EQ(count.lost, 0) << "the audit module's table of places overflowed";
    ASSERT_GT(countedFor(count, "libxxhash.so.0"), 0) << "no request through libxxhash's slots";
    ASSERT_GT(countedFor(count, "liblz4.so.1"), 0) << "no request through liblz4's slots";
    ASSERT_TRUE(count.tail_calls) << "no request returned outside the library it came through; "
                                     "the product no longer shows a tail call";

    const JavaRun tracked = runLz4Java(jdk, Mode::tracked, scratch.path);
    SCOPED_TRACE("tracked, stderr:\n" + tracked.err);
    ASSERT_EQ(tracked.status, 0) << tracked.out;
    EXPECT_NE(workLine(tracked.out), "");
    EXPECT_EQ(workLine(tracked.out), workLine(counted.out));
    for (const char* fault : {"FATAL ERROR", "A fatal error has been detected", "WARNING in native method"})
        EXPECT_EQ(tracked.err.find(fault), std::string::npos) << fault;
    EXPECT_NE(tracked.err.find("vorlap: tracking on\n"), std::string::npos);
    for (const ProductLibrary& library : product)
        EXPECT_NE(tracked.err.find(std::string("vorlap: tracking ") + library.file + " under category " +
                                   std::to_string(library.category)),
                  std::string::npos)
            << library.file;

    const std::string report_text = readFile(scratch.path + "/report");
    const Report report = parseReport(report_text);
    SCOPED_TRACE("report:\n" + report_text);
    ASSERT_TRUE(report.complete) << "the report left callsites out";

    // Category by category: every request the count saw, and no other.
    long requests = 0;
    for (const ProductLibrary& library : product) {
        SCOPED_TRACE(library.file);
        const long expected = countedFor(count, library.file);
        const auto category = report.categories.find(std::to_string(library.category));
        EXPECT_EQ(category == report.categories.end() ? 0 : category->second, expected);
        requests += expected;
    }

    // Callsite by callsite; each tag names an offset or a caller.
    const std::regex offset_tag("[^!<]+\\+0x[0-9a-f]+");
    const std::regex caller_tag("[^!<]+![A-Za-z_][A-Za-z0-9_]*<([^!<]+\\+0x[0-9a-f]+|java:[^<]+)");
    std::map<std::string, long> tagged, java_by_prefix;
    long product_requests = 0, formed_requests = 0;
    for (const auto& [tag, total] : report.callsites) {
        if (!isProducts(tag)) {
            EXPECT_EQ(tag.rfind("vorlap/", 0), 0u) << "a callsite of no product library: " << tag;
            continue;
        }
        const bool formed = std::regex_match(tag, offset_tag) || std::regex_match(tag, caller_tag);
        EXPECT_TRUE(formed) << "neither <file>+0x<offset> nor <file>!<function><caller>: " << tag;
        product_requests += total;
        if (formed) formed_requests += total;
        const size_t java = tag.find("<java:");
        if (java != std::string::npos)
            java_by_prefix[tag.substr(0, java + 6)] += total;
        else
            tagged[tag] += total;
    }
    EXPECT_EQ(tagged, count.by_tag);
    EXPECT_EQ(java_by_prefix, count.java_by_prefix);
    std::cout << "lz4-java on JDK " << jdk.major << ": " << requests << " requests counted; of "
              << product_requests << " tracked, " << formed_requests << " tagged with an offset or a caller\n";
}

INSTANTIATE_TEST_SUITE_P(Jdks, Lz4JavaInRealJvm, ::testing::ValuesIn(vorlap_test::jdksFrom(VORLAP_JDKS)),
                         [](const ::testing::TestParamInfo<Jdk>& info) {
                             return "Jdk" + std::to_string(info.param.major);
                         });

}  // namespace
