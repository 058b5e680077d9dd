// A real JNI product whose libraries request while they load: Debian's
// Java ATK wrapper (C, over GLib, ATK, AT-SPI, D-Bus and X11), loaded as
// its Java code loads it and tracked by one name (track-product=), with
// the development allocator preloaded. GLib's and X11's constructors make
// their requests inside System.loadLibrary, before dlopen answers; the
// tracked run's report must hold each of them, library by library and
// callsite by callsite, against an audit module's count of an untracked
// run.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "product_counts.h"
#include "test_support.h"

namespace {

using vorlap_test::Jdk;
using vorlap_test::readFile;

constexpr int first_category = 70;

class AtkWrapperInRealJvm : public ::testing::TestWithParam<Jdk> {};

TEST_P(AtkWrapperInRealJvm, RequestsWhileItLoadsMatchAnIndependentCount) {
    if (std::string(VORLAP_ATK_WRAPPER_CLASSES).empty())
        GTEST_SKIP() << "Debian's Java ATK wrapper is not installed (package libatk-wrapper-java-jni: "
                        "libatk-wrapper.so under /usr/lib/<multiarch>/jni); install it and configure again";
    const Jdk& jdk = GetParam();
    const vorlap_test::ScratchDirectory scratch("vorlap-atk-wrapper");
    ASSERT_FALSE(scratch.path.empty());
    const vorlap_test::ProductProgram program{VORLAP_ATK_WRAPPER_JNI_DIR, VORLAP_ATK_WRAPPER_CLASSES,
                                              "AtkWrapperLoad", {}};

    const vorlap_test::JavaRun tracked = vorlap_test::runTracked(
        jdk, program, VORLAP_DEVJVM_PATH, VORLAP_AGENT_PATH,
        "verbose,track-product=libatk-wrapper.so:" + std::to_string(first_category) + ",report=" + scratch.path +
            "/report",
        scratch.path + "/tracked");
    SCOPED_TRACE("tracked, stderr:\n" + tracked.err);
    ASSERT_EQ(tracked.status, 0) << tracked.out;
    EXPECT_NE(tracked.out.find("ATK-WRAPPER: loaded"), std::string::npos);
    for (const char* fault : {"FATAL ERROR", "A fatal error has been detected", "WARNING in native method"})
        EXPECT_EQ(tracked.err.find(fault), std::string::npos) << fault;
    EXPECT_EQ(tracked.err.find(" only after its load"), std::string::npos);
    const std::string report_text = readFile(scratch.path + "/report");
    const vorlap_test::Report report = vorlap_test::parseReport(report_text);
    SCOPED_TRACE("report:\n" + report_text);
    ASSERT_TRUE(report.complete) << "the report left callsites out";
    ASSERT_EQ(report.library_of.count(std::to_string(first_category)), 1u);
    EXPECT_EQ(report.library_of.at(std::to_string(first_category)), "libatk-wrapper.so");

    // The product's libraries as the agent reached them, counted untracked.
    std::vector<std::string> libraries;
    std::set<std::string> products;
    for (const auto& [category, library] : report.library_of) {
        libraries.push_back(library);
        products.insert(library);
    }
    ASSERT_LE(libraries.size(), 32u) << "more libraries than the audit module counts";
    ASSERT_EQ(products.count("libglib-2.0.so.0"), 1u) << "GLib is no longer part of the product";
    const vorlap_test::JavaRun counted = vorlap_test::runCounted(jdk, program, VORLAP_SLOT_REQUEST_COUNTER, libraries,
                                                                 scratch.path + "/count", scratch.path + "/counted");
    ASSERT_EQ(counted.status, 0) << counted.out << counted.err;
    const vorlap_test::Count count = vorlap_test::parseCount(readFile(scratch.path + "/count"));
    EXPECT_EQ(count.lost, 0) << "the audit module's table of places overflowed";
    ASSERT_GT(vorlap_test::countedFor(count, "libglib-2.0.so.0"), 0) << "GLib requested nothing while it loaded";

    // Library by library: every request the count saw, and no other.
    long requests = 0;
    for (const auto& [category, library] : report.library_of) {
        SCOPED_TRACE(library);
        const long expected = vorlap_test::countedFor(count, library);
        const auto found = report.categories.find(category);
        EXPECT_EQ(found == report.categories.end() ? 0 : found->second, expected);
        requests += expected;
    }

    // Callsite by callsite.
    std::map<std::string, long> tagged;
    long tracked_requests = 0;
    for (const auto& [tag, total] : report.callsites) {
        const std::string file = tag.substr(0, tag.find_first_of("+!<"));
        if (products.count(file) == 0) {
            EXPECT_EQ(tag.rfind("vorlap/", 0), 0u) << "a callsite of no product library: " << tag;
            continue;
        }
        tagged[tag] += total;
        tracked_requests += total;
    }
    EXPECT_EQ(tagged, count.by_tag);
    EXPECT_TRUE(count.java_by_prefix.empty());
    std::cout << "atk-wrapper on JDK " << jdk.major << ": " << requests << " requests counted while it loads, "
              << tracked_requests << " tracked, over " << libraries.size() << " libraries\n";
}

INSTANTIATE_TEST_SUITE_P(Jdks, AtkWrapperInRealJvm, ::testing::ValuesIn(vorlap_test::jdksFrom(VORLAP_JDKS)),
                         [](const ::testing::TestParamInfo<Jdk>& info) {
                             return "Jdk" + std::to_string(info.param.major);
                         });

}  // namespace
