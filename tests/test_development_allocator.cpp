// The development allocator: its counters by category and callsite as the
// report prints them, its answers in the odd cases, threads, and the
// library switched over onto it.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "development_allocator.h"
#include "fake_jni_env.h"
#include "vorlap/dbgmalloc.h"

namespace {

struct Row {
    long long live_blocks = -1, live_bytes = -1, peak_bytes = -1, requests = -1;
};

struct Report {
    std::string text;
    std::map<std::string, Row> categories;
    std::map<std::string, Row> callsites;  // by the callsite column, symbol included
};

Report report(int top = 0) {
    const int fd = memfd_create("report", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(vorlap_allocator_report(fd, top), 0);
    Report r;
    char buffer[65536];
    const ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    close(fd);
    r.text.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    std::istringstream lines(r.text);
    bool in_callsites = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("vorlap report: ", 0) == 0) {
            in_callsites = line.find("callsites") != std::string::npos;
            continue;
        }
        std::istringstream words(line);
        Row row;
        if (!in_callsites) {
            std::string category;
            if (words >> category >> row.live_blocks >> row.live_bytes >> row.peak_bytes >> row.requests)
                r.categories[category] = row;
        } else if (words >> row.live_blocks >> row.live_bytes >> row.peak_bytes >> row.requests) {
            std::string callsite;
            std::getline(words >> std::ws, callsite);
            r.callsites[callsite] = row;
        }
    }
    return r;
}

// The peak is taken where a thread's live bytes meet, in batches of up to
// 64 KiB: never below the live bytes, never above the true peak, and exact
// when the blocks are larger than a batch.

void expectRow(const Row& row, long long blocks, long long bytes, long long peak_at_least, long long peak_at_most,
               long long requests) {
    EXPECT_EQ(row.live_blocks, blocks);
    EXPECT_EQ(row.live_bytes, bytes);
    EXPECT_GE(row.peak_bytes, peak_at_least);
    EXPECT_LE(row.peak_bytes, peak_at_most);
    EXPECT_EQ(row.requests, requests);
}

TEST(DevelopmentAllocator, CountsEachCategoryAndCallsite) {
    static const char first[] = "first.c:1";
    static const char second[] = "second.c:2";
    // Larger than a batch, but for c's first 50,000 bytes.
    void* a = JVM_RawAllocateInCategory(100000, first, 81);
    void* b = JVM_RawCallocInCategory(10, 30000, second, 81);
    void* c = JVM_RawAllocateInCategory(50000, second, 82);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u) << "malloc's alignment is kept";
    EXPECT_EQ(static_cast<char*>(b)[299999], 0);
    JVM_RawFree(a);
    c = JVM_RawReallocInCategory(c, 500000, first, 82);  // moves to the new callsite's count
    ASSERT_NE(c, nullptr);
    const Report r = report();
    SCOPED_TRACE(r.text);
    expectRow(r.categories.at("81"), 1, 300000, 400000, 400000, 2);
    expectRow(r.categories.at("82"), 1, 500000, 500000, 500000, 2);
    expectRow(r.callsites.at(first), 1, 500000, 500000, 500000, 2);
    expectRow(r.callsites.at(second), 1, 300000, 300000, 350000, 2);
    JVM_RawFree(b);
    JVM_RawFree(c);
    expectRow(report().categories.at("81"), 0, 0, 400000, 400000, 2);
}

TEST(DevelopmentAllocator, OddCases) {
    JVM_RawFree(nullptr);
    errno = 0;
    EXPECT_EQ(JVM_RawCallocInCategory(SIZE_MAX / 2, 3, "odd.c:1", 83), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(JVM_RawAllocateInCategory(SIZE_MAX - 4, "odd.c:2", 83), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    void* grown = JVM_RawReallocInCategory(nullptr, 40, "odd.c:3", 83);  // null: an allocation
    ASSERT_NE(grown, nullptr);
    void* kept = JVM_RawReallocInCategory(grown, 0, "odd.c:3", 83);  // 0 keeps a block
    ASSERT_NE(kept, nullptr);
    errno = 0;
    EXPECT_EQ(JVM_RawReallocInCategory(kept, SIZE_MAX - 4, "odd.c:3", 83), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    expectRow(report().categories.at("83"), 1, 0, 0, 40, 2);  // a refused resize leaves the block and its counts
    JVM_RawFree(kept);
    EXPECT_GE(JVM_ActiveProcessorCount(), 1);
}

// A tag of the form <file>+0x<offset> is shown with the nearest symbol of
// the loaded file: here a place inside libc's getpid (which no sanitizer
// intercepts), named by one of the names at its address.
TEST(DevelopmentAllocator, NamesTheSymbolOfAFileOffsetTag) {
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    void* function = dlsym(libc, "getpid");
    Dl_info info{};
    ASSERT_NE(dladdr(function, &info), 0);
    const uintptr_t offset = reinterpret_cast<uintptr_t>(function) - reinterpret_cast<uintptr_t>(info.dli_fbase) + 4;
    const std::string file = strrchr(info.dli_fname, '/') + 1;
    char tag[128];
    snprintf(tag, sizeof tag, "%s+0x%lx", file.c_str(), static_cast<unsigned long>(offset));
    void* block = JVM_RawAllocateInCategory(64, tag, 84);
    const Report r = report();
    SCOPED_TRACE(r.text);
    const size_t at = r.text.find(std::string(tag) + " ");
    ASSERT_NE(at, std::string::npos);
    const size_t name_at = at + strlen(tag) + 1;
    const std::string named = r.text.substr(name_at, r.text.find('\n', name_at) - name_at);
    const size_t plus = named.rfind("+0x");
    ASSERT_NE(plus, std::string::npos) << named;
    EXPECT_EQ(named.substr(plus), "+0x4");
    EXPECT_EQ(dlsym(libc, named.substr(0, plus).c_str()), function) << named;
    JVM_RawFree(block);
    dlclose(libc);
}

TEST(DevelopmentAllocator, ShowsTheTopCallsitesByLiveBytes) {
    static const char small[] = "small.c:1", large[] = "large.c:1", middle[] = "middle.c:1";
    void* blocks[] = {JVM_RawAllocateInCategory(10, small, 85), JVM_RawAllocateInCategory(1000, large, 85),
                      JVM_RawAllocateInCategory(100, middle, 85)};
    const Report r = report(2);
    SCOPED_TRACE(r.text);
    EXPECT_NE(r.text.find("vorlap report: 2 of "), std::string::npos);
    EXPECT_LT(r.text.find(large), r.text.find(middle));
    EXPECT_EQ(r.text.find(small), std::string::npos);
    for (void* b : blocks) JVM_RawFree(b);
}

TEST(DevelopmentAllocator, CountsStayExactAcrossThreads) {
    static const char tags[4][16] = {"thread.c:0", "thread.c:1", "thread.c:2", "thread.c:3"};
    std::vector<std::thread> threads;
    std::vector<std::vector<void*>> kept(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &kept] {
            for (int i = 0; i < 20000; ++i) {
                void* p = JVM_RawAllocateInCategory(16 + i % 64, tags[i % 4], 86);
                if (i % 100 == 0)
                    kept[t].push_back(p);
                else
                    JVM_RawFree(p);
            }
        });
    for (std::thread& t : threads) t.join();
    // Released on another thread than the one that allocated.
    std::thread releaser([&kept] {
        for (auto& list : kept)
            for (void* p : list) JVM_RawFree(p);
    });
    releaser.join();
    const Report r = report();
    SCOPED_TRACE(r.text);
    // The threads ended before the release: their ledgers passed on, counts kept.
    expectRow(r.categories.at("86"), 0, 0, 0, 4 * 20000 * 80, 80000);
}

// libvorlap switched over onto it, as a stock JDK with it preloaded does.
TEST(DevelopmentAllocator, ServesTheLibraryAfterTheSwitchOver) {
    vorlap_test::FakeJniEnv env(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(env.env());
    static const char tag[] = "served.c:7";
    char* copy = dbgStrdup("served", tag, 87);
    void* block = dbgMalloc(200, tag, 87);
    ASSERT_TRUE(copy && block);
    const Report r = report();
    SCOPED_TRACE(r.text);
    expectRow(r.categories.at("87"), 2, 207, 207, 207, 2);
    EXPECT_GT(r.categories.at("24").live_blocks, 0) << "the registry's own memory";
    dbgFree(copy);
    dbgFree(block);
    expectRow(report().categories.at("87"), 0, 0, 0, 207, 2);
}

}  // namespace
