// SQLite, unmodified and mapped onto the library, against the same sources
// built plainly: the same output, every tracked block tagged with a line of
// sqlite3.c or of the workload, nothing lost or misrouted (a misrouted
// block aborts in the stand-in or in libc), and libc blocks from before the
// switch-over freed after it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_support.h"

namespace {

using vorlap_test::readFile;

// Collects the program's figures from its other error output. "VORLAP-SQLITE: switched=1" becomes
// the key "switched" with 1: the prefix is 15 characters and the equals sign stands at 23, leaving
// 8 for the key. A value that is not a number reads as 0, and a repeated key keeps its last value.
std::map<std::string, long> readReport(const std::string& text) {
    std::map<std::string, long> values;
    const std::string prefix = "VORLAP-SQLITE: ";
    for (const std::string& line : vorlap_test::splitLines(text)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        values[line.substr(prefix.size(), equals - prefix.size())] = strtol(line.c_str() + equals + 1, nullptr, 10);
    }
    return values;
}

// Both programs get the same thread and round counts, so their standard output can be compared
// byte for byte. Each has its own database file, and the plain run ends before the mapped one
// starts.
TEST(Sqlite, MappedWorkloadAcrossTheSwitchOverMatchesThePlainBuild) {
    const vorlap_test::ScratchDirectory scratch("vorlap-sqlite");
    const std::string& dir = scratch.path;
    ASSERT_FALSE(dir.empty());
    const char* threads = "4";
    const char* rounds = "16";

    const pid_t plain = vorlap_test::spawnProcess(vorlap_test::targetProgram({VORLAP_SQLITE_PLAIN, dir + "/plain.db", threads, rounds}), {},
                                                  dir + "/plain.out", dir + "/plain.err");
    ASSERT_GT(plain, 0);
    ASSERT_EQ(vorlap_test::waitProcess(plain), 0) << readFile(dir + "/plain.err");
    const pid_t tracked = vorlap_test::spawnProcess(
        vorlap_test::targetProgram({VORLAP_SQLITE_TRACKED, dir + "/tracked.db", threads, rounds}), {}, dir + "/tracked.out", dir + "/tracked.err");
    ASSERT_GT(tracked, 0);
    const int status = vorlap_test::waitProcess(tracked);
    const std::string err = readFile(dir + "/tracked.err");
    SCOPED_TRACE("stderr of the mapped run:\n" + err);
    const std::map<std::string, long> report = readReport(err);

    EXPECT_EQ(status, 0);
    const std::string plain_out = readFile(dir + "/plain.out");
    // Guards the comparison below, which two empty outputs would also pass.
    ASSERT_NE(plain_out.find("database: "), std::string::npos) << plain_out;
    EXPECT_EQ(readFile(dir + "/tracked.out"), plain_out);
    // Needed before the lookups, because at throws for a missing key.
    ASSERT_FALSE(report.empty()) << "no report";
    EXPECT_EQ(report.at("switched"), 1);
    EXPECT_GT(report.at("jvm_blocks"), 1000);
    EXPECT_GT(report.at("jvm_frees"), 1000);
    EXPECT_GT(report.at("libc_frees_after_switch"), 0) << "no block from before the switch-over was freed after it";
    EXPECT_EQ(report.at("live_after_shutdown"), 0) << "tracked blocks outlived SQLite";
    // Without at least one call site, the zero foreign ones below would prove nothing.
    EXPECT_GT(report.at("callsites"), 0);
    EXPECT_EQ(report.at("foreign_callsites"), 0);
    printf("sqlite figures: jvm_blocks=%ld peak_live_blocks=%ld jvm_frees=%ld libc_frees_after_switch=%ld "
           "callsites=%ld\n",
           report.at("jvm_blocks"), report.at("peak_live_blocks"), report.at("jvm_frees"),
           report.at("libc_frees_after_switch"), report.at("callsites"));
}

}  // namespace
