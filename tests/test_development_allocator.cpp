// The development allocator: its counters by category and callsite as the
// report prints them, its answers in the odd cases, threads, and the
// library switched over onto it.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "development_allocator.h"
#include "fake_jni_env.h"
#include "vorlap/dbgmalloc.h"

namespace {

// A row of either table: the numbers in their order, -1 where a column is
// missing.
struct Row {
    long long live_blocks = -1, live_bytes = -1, peak_bytes = -1, requests = -1, requested_bytes = -1,
              freed_bytes = -1;
    bool operator==(const Row& o) const {
        return live_blocks == o.live_blocks && live_bytes == o.live_bytes && peak_bytes == o.peak_bytes &&
               requests == o.requests && requested_bytes == o.requested_bytes && freed_bytes == o.freed_bytes;
    }
};

// GoogleTest finds this by argument-dependent lookup and prints a Row through it when an EXPECT_EQ
// fails; otherwise the failure would show the struct's raw bytes.
void PrintTo(const Row& r, std::ostream* os) {
    *os << "{blocks " << r.live_blocks << ", bytes " << r.live_bytes << ", peak " << r.peak_bytes << ", requests "
        << r.requests << ", requested " << r.requested_bytes << ", freed " << r.freed_bytes << "}";
}

// One report, parsed. The whole text stays beside the tables, for traces of failed checks and for
// searches that the tables cannot answer.
struct Report {
    std::string text;
    // Keyed by the category as printed, so category 81 is found under "81".
    std::map<std::string, Row> categories;
    // By the callsite column, symbol included; each table on its own.
    std::map<std::string, Row> callsites, by_requested;
    // The callsites in the order printed, which the maps lose because they sort by key.
    std::vector<std::string> live_order, requested_order;
};

// The numbers at the start of `words`, into a row; what follows is left.
bool readRow(std::istringstream& words, Row* row) {
    // Columns are told apart by position alone, so this order must match the order in which the
    // report prints them.
    long long* columns[] = {&row->live_blocks,     &row->live_bytes,      &row->peak_bytes,
                            &row->requests,        &row->requested_bytes, &row->freed_bytes};
    int read = 0;
    for (long long* column : columns) {
        // The place before the next word, to return to if that word is no number: it may be the
        // start of the callsite, which the caller still has to read whole.
        const std::streampos at = words.tellg();
        // A failed extraction stores 0 in the column and leaves the stream in a failed state.
        // Hence the state is cleared, the position restored and the -1 put back.
        if (!(words >> *column)) {
            words.clear();
            words.seekg(at);
            *column = -1;
            break;
        }
        ++read;
    }
    // The first four columns are required, the last two may be absent. A line of column headings
    // yields no number at all and is turned down here, which keeps headings out of the tables.
    return read >= 4;
}

// Has the report written to an anonymous file in memory, then parses it line by line. A title line
// selects the table that the following rows belong to. `top` limits the callsites listed per
// table; with 0 all of them are listed.
Report report(int top = 0) {
    const int fd = memfd_create("report", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(vorlap_allocator_report(fd, top), 0);
    Report r;
    // lseek gives the size, and the max keeps its -1 on failure from turning into a huge size_t.
    // It also leaves the file position at the end, which is why the text is read with pread from
    // offset 0.
    std::vector<char> buffer(static_cast<size_t>(std::max<off_t>(lseek(fd, 0, SEEK_END), 0)));
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), 0);
    close(fd);
    // A failed read gives an empty text and so empty tables; a lookup with at() then throws and
    // fails the test.
    r.text.assign(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
    std::istringstream lines(r.text);
    enum { categories, by_live, by_requested } section = categories;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("vorlap report: ", 0) == 0) {
            // Both callsite titles contain "callsites", so the more specific "by bytes requested"
            // has to be tested first.
            section = line.find("by bytes requested") != std::string::npos ? by_requested
                      : line.find("callsites") != std::string::npos    ? by_live
                                                                         : categories;
            continue;
        }
        // The category table has its key in front of the numbers, the callsite tables have it
        // behind them; hence the two ways of reading a row.
        std::istringstream words(line);
        Row row;
        if (section == categories) {
            std::string category;
            if (words >> category && readRow(words, &row)) r.categories[category] = row;
        } else if (readRow(words, &row)) {
            std::string callsite;
            // Takes the rest of the line rather than one word, because a symbol may follow the tag
            // after a space.
            std::getline(words >> std::ws, callsite);
            (section == by_live ? r.callsites : r.by_requested)[callsite] = row;
            (section == by_live ? r.live_order : r.requested_order).push_back(callsite);
        }
    }
    return r;
}

// Expected figures, in the same order as the printed columns.
Row row(long long blocks, long long bytes, long long peak, long long requests, long long requested,
        long long freed) {
    Row r;
    r.live_blocks = blocks;
    r.live_bytes = bytes;
    r.peak_bytes = peak;
    r.requests = requests;
    r.requested_bytes = requested;
    r.freed_bytes = freed;
    return r;
}

// Two callsites and two categories are crossed, so that a count filed under the wrong one shows up
// in the figures.
TEST(DevelopmentAllocator, CountsEachCategoryAndCallsite) {
    static const char first[] = "first.c:1";
    static const char second[] = "second.c:2";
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
    // Category 81 held 100000 + 300000 = 400000 bytes at its peak; freeing the first block leaves
    // 300000 live and 100000 freed.
    EXPECT_EQ(r.categories.at("81"), row(1, 300000, 400000, 2, 400000, 100000));
    // A resize counts as a second request: 50000 + 500000 = 550000 requested, with the old 50000
    // freed. The peak is 500000 and not 550000, so the old size has to go out before the new one
    // comes in.
    EXPECT_EQ(r.categories.at("82"), row(1, 500000, 500000, 2, 550000, 50000));
    // The first callsite had already freed its 100000 bytes when the resized block arrived, so its
    // peak is 500000, though it requested 600000 in all.
    EXPECT_EQ(r.callsites.at(first), row(1, 500000, 500000, 2, 600000, 100000));
    // The second callsite peaked at 300000 + 50000 and lost the 50000 when the block was resized
    // under the other tag.
    EXPECT_EQ(r.callsites.at(second), row(1, 300000, 350000, 2, 350000, 50000));
    EXPECT_EQ(r.by_requested, r.callsites) << "the same callsites, the same figures";
    JVM_RawFree(b);
    JVM_RawFree(c);
    // Frees bring the live figures to zero but leave the peak and the request counts standing.
    EXPECT_EQ(report().categories.at("81"), row(0, 0, 400000, 2, 400000, 400000));
}

// A thread remembers the slots of the pairs it asked for lately, in fewer
// places than a tag asked with twelve categories in turn: two of them
// always share a place. Each pair, and a null tag, must still be counted
// where it belongs.
TEST(DevelopmentAllocator, CountsEachPairOfTagAndCategoryWhereItBelongs) {
    // 20 tags times 12 categories make 240 pairs, asked for twice: 480 blocks.
    constexpr int tag_count = 20, category_count = 12, rounds = 2, first_category = 100;
    static char tags[tag_count][24];
    for (int i = 0; i < tag_count; ++i) snprintf(tags[i], sizeof tags[i], "pairs.c:%d", i);
    // Gives each pair a size of its own, for instance 204 bytes for tag 3 in category 2, so a
    // block counted under the wrong pair changes the byte sums even where the number of blocks
    // still fits.
    auto bytesOf = [](int tag, int category) { return 1 + tag + 100 * category; };
    std::vector<void*> blocks;
    // The categories vary fastest, so one tag is asked with all twelve in a row. The second round
    // comes back to pairs that others have followed since.
    for (int round = 0; round < rounds; ++round)
        for (int i = 0; i < tag_count; ++i)
            for (int c = 0; c < category_count; ++c)
                blocks.push_back(JVM_RawAllocateInCategory(bytesOf(i, c), tags[i], first_category + c));
    for (int round = 0; round < rounds; ++round) blocks.push_back(JVM_RawAllocateInCategory(7, nullptr, 94));
    const Report r = report();
    SCOPED_TRACE(r.text);
    // Nothing has been freed yet, so live, peak and requested bytes agree. A tag has 2 * 12 = 24
    // blocks, a category 2 * 20 = 40.
    for (int i = 0; i < tag_count; ++i) {
        long long bytes = 0;
        for (int c = 0; c < category_count; ++c) bytes += rounds * bytesOf(i, c);
        const long long n = rounds * category_count;
        EXPECT_EQ(r.callsites.at(tags[i]), row(n, bytes, bytes, n, bytes, 0)) << tags[i];
    }
    for (int c = 0; c < category_count; ++c) {
        long long bytes = 0;
        for (int i = 0; i < tag_count; ++i) bytes += rounds * bytesOf(i, c);
        const long long n = rounds * tag_count;
        EXPECT_EQ(r.categories.at(std::to_string(first_category + c)), row(n, bytes, bytes, n, bytes, 0)) << c;
    }
    EXPECT_EQ(r.categories.at("94"), row(rounds, 7 * rounds, 7 * rounds, rounds, 7 * rounds, 0));
    // Holds as long as nothing else in the process has made a request without a tag.
    EXPECT_EQ(r.callsites.at("(no tag)").requests, rounds);
    for (void* b : blocks) JVM_RawFree(b);
}

// Refused requests must return null with ENOMEM and leave no trace in the counts. errno is cleared
// before each of them, so that a value left by the one before cannot pass for an answer.
TEST(DevelopmentAllocator, OddCases) {
    JVM_RawFree(nullptr);
    errno = 0;
    // The product of the two arguments does not fit in size_t, so the multiplication itself has to
    // be checked.
    EXPECT_EQ(JVM_RawCallocInCategory(SIZE_MAX / 2, 3, "odd.c:1", 83), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(JVM_RawAllocateInCategory(SIZE_MAX - 4, "odd.c:2", 83), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    void* grown = JVM_RawReallocInCategory(nullptr, 40, "odd.c:3", 83);  // null: an allocation
    ASSERT_NE(grown, nullptr);
    // After this, category 83 stands at one live block of 0 bytes, two requests, and 40 bytes both
    // requested and freed. The last refusal below must not alter that, and `kept` stays valid
    // after it.
    void* kept = JVM_RawReallocInCategory(grown, 0, "odd.c:3", 83);  // 0 keeps a block
    ASSERT_NE(kept, nullptr);
    errno = 0;
    EXPECT_EQ(JVM_RawReallocInCategory(kept, SIZE_MAX - 4, "odd.c:3", 83), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    // A refused resize leaves the block and its counts.
    EXPECT_EQ(report().categories.at("83"), row(1, 0, 40, 2, 40, 40));
    JVM_RawFree(kept);
    EXPECT_GE(JVM_ActiveProcessorCount(), 1);
}

// A tag of the form <file>+0x<offset> is shown with the nearest symbol of
// the loaded file: here a place inside libc's getpid (which no sanitizer
// intercepts), named by one of the names at its address.
TEST(DevelopmentAllocator, NamesTheSymbolOfAFileOffsetTag) {
    // RTLD_NOLOAD yields a handle to the libc already in the process and loads nothing. It still
    // takes a reference, which the dlclose at the end gives back.
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    void* function = dlsym(libc, "getpid");
    Dl_info info{};
    ASSERT_NE(dladdr(function, &info), 0);
    // The 4 added bytes put the place inside the function and not on its first byte, so an exact
    // match of addresses is not enough to name it. The expected name therefore ends in "+0x4".
    const uintptr_t offset = reinterpret_cast<uintptr_t>(function) - reinterpret_cast<uintptr_t>(info.dli_fbase) + 4;
    const std::string file = strrchr(info.dli_fname, '/') + 1;
    char tag[128];
    snprintf(tag, sizeof tag, "%s+0x%lx", file.c_str(), static_cast<unsigned long>(offset));
    void* block = JVM_RawAllocateInCategory(64, tag, 84);
    const Report r = report();
    SCOPED_TRACE(r.text);
    // The space after the tag shows that something follows it on the line; the symbol runs from
    // there to the line's end.
    const size_t at = r.text.find(std::string(tag) + " ");
    ASSERT_NE(at, std::string::npos);
    const size_t name_at = at + strlen(tag) + 1;
    const std::string named = r.text.substr(name_at, r.text.find('\n', name_at) - name_at);
    const size_t plus = named.rfind("+0x");
    ASSERT_NE(plus, std::string::npos) << named;
    EXPECT_EQ(named.substr(plus), "+0x4");
    // Several names can share one address, so the name shown is looked up again and the addresses
    // are compared, not the spelling.
    EXPECT_EQ(dlsym(libc, named.substr(0, plus).c_str()), function) << named;
    JVM_RawFree(block);
    dlclose(libc);
}

TEST(DevelopmentAllocator, ShowsTheTopCallsitesByLiveBytes) {
    static const char small[] = "small.c:1", large[] = "large.c:1", middle[] = "middle.c:1";
    void* blocks[] = {JVM_RawAllocateInCategory(10, small, 85), JVM_RawAllocateInCategory(1000, large, 85),
                      JVM_RawAllocateInCategory(100, middle, 85)};
    // With one block per callsite, live and requested bytes rank alike. A limit of two therefore
    // drops the smallest from both tables, and its tag must not occur anywhere in the text.
    const Report r = report(2);
    SCOPED_TRACE(r.text);
    EXPECT_NE(r.text.find("vorlap report: 2 of "), std::string::npos);
    EXPECT_LT(r.text.find(large), r.text.find(middle));
    EXPECT_EQ(r.text.find(small), std::string::npos);
    for (void* b : blocks) JVM_RawFree(b);
}

// Four threads make 20000 requests each over the same four tags and one category. Each keeps every
// hundredth block, 200 in all, and frees the others at once.
TEST(DevelopmentAllocator, CountsStayExactAcrossThreads) {
    static const char tags[4][16] = {"thread.c:0", "thread.c:1", "thread.c:2", "thread.c:3"};
    std::vector<std::thread> threads;
    // Sized before the threads start, so each appends to a list of its own and needs no lock; the
    // joins make the lists safe to read afterwards.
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
    long long requested = 0, kept_bytes = 0;
    for (int i = 0; i < 20000; ++i) {
        // The same sizes as in the threads, 16 to 79 bytes, times four threads.
        requested += 4 * (16 + i % 64);
        if (i % 100 == 0) kept_bytes += 4 * (16 + i % 64);
    }
    // Taken while just the kept blocks are live. Its live figure is also a lower bound for the
    // peak in the later report.
    const Report before = report();
    EXPECT_EQ(before.categories.at("86").live_bytes, kept_bytes);
    // Released on another thread than the one that allocated.
    std::thread releaser([&kept] {
        for (auto& list : kept)
            for (void* p : list) JVM_RawFree(p);
    });
    releaser.join();
    const Report r = report();
    SCOPED_TRACE(r.text);
    // The threads ended before the release: their ledgers passed on, counts kept.
    const Row row86 = r.categories.at("86");
    EXPECT_EQ(row86, row(0, 0, row86.peak_bytes, 80000, requested, requested));
    // Each thread held its kept blocks and one more at most: within the
    // bound of four threads of that.
    EXPECT_GE(row86.peak_bytes, kept_bytes) << "below the live bytes of an earlier report";
    // 79 is the largest single request, 16 + 63, one for each of the four threads; 3 * 65536
    // allows one batch for each thread but one.
    EXPECT_LE(row86.peak_bytes, kept_bytes + 4 * 79 + 3 * 65536);
}

// libvorlap switched over onto it, as a stock JDK with it preloaded does.
TEST(DevelopmentAllocator, ServesTheLibraryAfterTheSwitchOver) {
    vorlap_test::FakeJniEnv env(vorlap_test::propertyValue("true"));
    // Has to come before the allocations below: until the switch-over the dbg functions are served
    // by libc, and the counts would miss these blocks.
    setInitialisationCompleteForWrappers(env.env());
    static const char tag[] = "served.c:7";
    char* copy = dbgStrdup("served", tag, 87);
    void* block = dbgMalloc(200, tag, 87);
    ASSERT_TRUE(copy && block);
    const Report r = report();
    SCOPED_TRACE(r.text);
    // "served" takes 7 bytes with its terminator, and 200 + 7 = 207.
    EXPECT_EQ(r.categories.at("87"), row(2, 207, 207, 2, 207, 0));
    EXPECT_GT(r.categories.at("24").live_blocks, 0) << "the registry's own memory";
    dbgFree(copy);
    dbgFree(block);
    EXPECT_EQ(report().categories.at("87"), row(0, 0, 207, 2, 207, 207));
}

// ------------------------------------------------------------------------
// The peak: exact on one thread, and never below what a report showed.
// ------------------------------------------------------------------------

struct Step {
    enum Kind { allocate, callocate, reallocate, release, take_report } kind;
    int block;    // index into the case's blocks
    size_t size;
};

// A script and the figures it must end with. Tag and category belong to one case alone, since
// counts are kept from case to case and a shared one would add up.
struct PeakCase {
    const char* name;
    const char* tag;
    int category;
    std::vector<Step> steps;
    Row expected;  // category and callsite alike, at the end
};

// Gives the copies the block indices 0 to times - 1, whatever index the step came with, so
// repeated allocations fill separate blocks and repeated releases empty the same ones.
std::vector<Step> repeated(Step step, int times) {
    std::vector<Step> steps;
    for (int i = 0; i < times; ++i) {
        steps.push_back(step);
        steps.back().block = i;
    }
    return steps;
}

// Lets a case be written as a sum of step lists, run from left to right.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<PeakCase>& peakCases() {
    using S = Step;
    // In the third case 70000 bytes exceed a batch of 65536, while the 5000 after them come and go
    // inside one; the peak must still reach 75000. In the fourth, a resize from 1000 to 50000
    // peaks at 50000, and 1000 + 50000 + 10 = 51010 are requested. The last rises to 30000, falls
    // to 15000 as blocks 0 to 4 are freed, and ends at 20000 once those five are allocated again
    // at 1000 bytes.
    static const std::vector<PeakCase> cases = {
        {"100 callocs of 48 bytes, then their frees", "peak.c:1", 101,
         repeated({S::callocate, 0, 48}, 100) + repeated({S::release, 0, 0}, 100), row(0, 0, 4800, 100, 4800, 4800)},
        {"one request of 36,871 bytes, then its free", "peak.c:2", 102,
         {{S::allocate, 0, 36871}, {S::release, 0, 0}}, row(0, 0, 36871, 1, 36871, 36871)},
        {"a peak inside the batch after a flush", "peak.c:3", 103,
         {{S::allocate, 0, 70000}, {S::allocate, 1, 5000}, {S::release, 1, 0}, {S::release, 0, 0}},
         row(0, 0, 75000, 2, 75000, 75000)},
        {"a resize out of the old size, into the new", "peak.c:4", 104,
         {{S::allocate, 0, 1000}, {S::reallocate, 0, 50000}, {S::reallocate, 0, 10}, {S::release, 0, 0}},
         row(0, 0, 50000, 3, 51010, 51010)},
        {"a report between the request and its free", "peak.c:5", 105,
         {{S::allocate, 0, 40000}, {S::take_report, 0, 0}, {S::release, 0, 0}, {S::take_report, 0, 0}},
         row(0, 0, 40000, 1, 40000, 40000)},
        {"reports while the live bytes rise and fall", "peak.c:6", 106,
         repeated({S::allocate, 0, 3000}, 10) + std::vector<Step>{{S::take_report, 0, 0}} +
             repeated({S::release, 0, 0}, 5) + std::vector<Step>{{S::take_report, 0, 0}} +
             repeated({S::allocate, 0, 1000}, 5) + std::vector<Step>{{S::take_report, 0, 0}},
         row(10, 20000, 30000, 15, 35000, 15000)},
    };
    return cases;
}

// Holds each report's figures against those of the reports before it:
// the peak never falls, and never below a live figure shown earlier.
class PeakHistory {
  public:
    // Compares a row with the earlier ones first and takes it into the history afterwards. The
    // highest live figure is kept, not the latest, because live bytes may fall while the peak may
    // not.
    void see(const Row& row) {
        EXPECT_GE(row.peak_bytes, live_) << "below a live figure reported earlier";
        EXPECT_GE(row.peak_bytes, peak_) << "below a peak reported earlier";
        EXPECT_GE(row.peak_bytes, row.live_bytes);
        live_ = std::max(live_, row.live_bytes);
        peak_ = std::max(peak_, row.peak_bytes);
    }

  private:
    long long live_ = 0, peak_ = 0;
};

TEST(DevelopmentAllocatorPeak, ExactOnOneThread) {
    for (const PeakCase& c : peakCases()) {
        SCOPED_TRACE(c.name);
        const std::string category = std::to_string(c.category);
        // The longest case uses the indices 0 to 99; at() below throws for one beyond that.
        std::vector<void*> blocks(100, nullptr);
        PeakHistory category_history, callsite_history;
        for (const Step& step : c.steps) {
            // A reference, so that a resize or release updates the entry that later steps use.
            void*& block = blocks.at(step.block);
            switch (step.kind) {
                case Step::allocate: block = JVM_RawAllocateInCategory(step.size, c.tag, c.category); break;
                case Step::callocate: block = JVM_RawCallocInCategory(1, step.size, c.tag, c.category); break;
                case Step::reallocate: block = JVM_RawReallocInCategory(block, step.size, c.tag, c.category); break;
                case Step::release: JVM_RawFree(block); block = nullptr; break;
                case Step::take_report: {
                    const Report r = report();
                    SCOPED_TRACE(r.text);
                    category_history.see(r.categories.at(category));
                    callsite_history.see(r.callsites.at(c.tag));
                    break;
                }
            }
            // Releases set the block to null on purpose, so just the allocating steps are checked.
            if (step.kind != Step::release && step.kind != Step::take_report) {
                ASSERT_NE(block, nullptr);
            }
        }
        const Report r = report();
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.categories.at(category), c.expected);
        EXPECT_EQ(r.callsites.at(c.tag), c.expected);
        EXPECT_EQ(r.by_requested.at(c.tag), c.expected);
        category_history.see(r.categories.at(category));
        callsite_history.see(r.callsites.at(c.tag));
        // The last case ends with ten live blocks. The other entries are null, which JVM_RawFree
        // accepts.
        for (void* block : blocks) JVM_RawFree(block);
    }
}

// A minimal barrier: C++17 has none.
class Barrier {
  public:
    // `count` threads must arrive before wait() returns in any of them. The barrier is then ready
    // again, so one object serves all rounds.
    explicit Barrier(int count) { pthread_barrier_init(&barrier_, nullptr, static_cast<unsigned>(count)); }
    ~Barrier() { pthread_barrier_destroy(&barrier_); }
    void wait() { pthread_barrier_wait(&barrier_); }

  private:
    pthread_barrier_t barrier_;
};

// Eight threads churn at random sizes, never holding more than `held`
// each, and in each round all hold exactly `held` at once between two
// barriers: the true peak is eight times `held`. With T threads counting,
// the peak lies within (T - 1) batches of the true one, but for reports
// taken while they count: each live figure a report shows is kept, and
// may be 2T batches above the true one.
TEST(DevelopmentAllocatorPeak, WithinItsBoundWhileEightThreadsChurn) {
    constexpr int threads = 8, rounds = 12, held_blocks = 512;
    // Each thread holds 512 * 1024 = 524288 bytes, so the true peak of eight is 4194304.
    constexpr long long block = 1024, held = held_blocks * block, batch = 65536;
    static const char tags[2][16] = {"churn.c:1", "churn.c:2"};
    // The two passes use different tags and categories, because the peak of the first would
    // otherwise carry over into the second.
    for (const bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "a reader taking reports meanwhile" : "no report until the end");
        const char* tag = tags[reader];
        const int category = 110 + reader;
        Barrier hold(threads), let_go(threads);
        std::atomic<int> running{threads};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                // Fixed seeds, one per thread, give the same sequence of sizes and frees in each
                // run; just the interleaving of the threads varies.
                std::mt19937 random(static_cast<unsigned>(t) + 1);
                std::vector<void*> churn, kept;
                for (int round = 0; round < rounds; ++round) {
                    // At most 64 blocks of 2000 bytes: less than `held`.
                    for (int i = 0; i < 20000; ++i) {
                        if (churn.size() < 64 && (churn.empty() || random() % 2 == 0)) {
                            churn.push_back(JVM_RawAllocateInCategory(1 + random() % 2000, tag, category));
                        } else {
                            const size_t at = random() % churn.size();
                            JVM_RawFree(churn[at]);
                            // The last block fills the gap, so removing one from the middle moves
                            // no others.
                            churn[at] = churn.back();
                            churn.pop_back();
                        }
                    }
                    // The churned blocks go before the held ones are allocated, so that a thread
                    // holds exactly `held` at the barrier and nothing on top.
                    for (void* p : churn) JVM_RawFree(p);
                    churn.clear();
                    for (int i = 0; i < held_blocks; ++i)
                        kept.push_back(JVM_RawAllocateInCategory(block, tag, category));
                    // Nobody gets past `hold` until all eight have allocated, and nobody frees
                    // until all have reached `let_go`; in between, the full 4194304 bytes are
                    // live.
                    hold.wait();
                    let_go.wait();
                    for (void* p : kept) JVM_RawFree(p);
                    kept.clear();
                }
                running.fetch_sub(1);
            });
        PeakHistory category_history, callsite_history;
        int reports = 0;
        // The main thread is the reader, and it stops once the last worker has counted itself out.
        // In the pass without a reader the loop is skipped.
        while (reader && running.load() > 0) {
            const Report r = report(20);
            const auto in_category = r.categories.find(std::to_string(category));
            const auto at_callsite = r.callsites.find(tag);
            if (in_category == r.categories.end() || at_callsite == r.callsites.end()) continue;  // none yet
            SCOPED_TRACE("report " + std::to_string(reports) + ":\n" + r.text);
            category_history.see(in_category->second);
            callsite_history.see(at_callsite->second);
            ++reports;
        }
        // The last report must come after the joins, as the live figures are zero just when all
        // threads have freed their blocks.
        for (std::thread& w : workers) w.join();
        if (reader) {
            // With fewer than two reports the history would have had nothing to compare.
            EXPECT_GT(reports, 1) << "the reader saw the threads at work";
        }
        const Report r = report(20);
        SCOPED_TRACE(r.text);
        // The peak must lie between 4194304 - 7 * 65536 = 3735552 and 4194304 + 7 * 65536 =
        // 4653056; with the reader the upper end is 4194304 + 16 * 65536 = 5242880.
        const long long above = reader ? 2 * threads * batch : (threads - 1) * batch;
        for (const Row& final_row : {r.categories.at(std::to_string(category)), r.callsites.at(tag)}) {
            EXPECT_EQ(final_row.live_blocks, 0);
            EXPECT_EQ(final_row.live_bytes, 0);
            EXPECT_EQ(final_row.requested_bytes, final_row.freed_bytes);
            EXPECT_GE(final_row.peak_bytes, threads * held - (threads - 1) * batch);
            EXPECT_LE(final_row.peak_bytes, threads * held + above);
        }
        category_history.see(r.categories.at(std::to_string(category)));
        callsite_history.see(r.callsites.at(tag));
    }
}

// The columns after "requests", and the callsites ranked a second time by
// bytes requested: a callsite that frees all it requests still shows.
TEST(DevelopmentAllocatorPeak, RanksByBytesRequestedToo) {
    static const char freeing[] = "freeing.c:1", holding[] = "holding.c:1", small[] = "small.c:2";
    // Each block is freed before the next is requested: 100000 bytes requested in all, but a peak
    // of 100.
    for (int i = 0; i < 1000; ++i) JVM_RawFree(JVM_RawAllocateInCategory(100, freeing, 120));
    void* held = JVM_RawAllocateInCategory(5000, holding, 120);
    void* little[3] = {};
    for (void*& p : little) p = JVM_RawAllocateInCategory(10, small, 121);
    JVM_RawFree(little[2]);
    // Null, so that the loop at the end does not free this block twice.
    little[2] = nullptr;
    const Report r = report(1);
    SCOPED_TRACE(r.text);
    EXPECT_NE(r.text.find("vorlap report: by category\n"
                          "    category  live blocks     live bytes     peak bytes     requests  requested bytes"
                          "    freed bytes\n"),
              std::string::npos);
    // 1000 + 1 requests and 100000 + 5000 bytes. The peak is the 5000 held, since no block of the
    // freeing callsite was live by then.
    EXPECT_EQ(r.categories.at("120"), row(1, 5000, 5000, 1001, 105000, 100000));
    EXPECT_EQ(r.categories.at("121"), row(2, 20, 30, 3, 30, 10));
    const std::string header =
        " live blocks     live bytes     peak bytes     requests  requested bytes    freed bytes  callsite\n";
    const size_t live_title = r.text.find(" callsites, by live bytes\n");
    const size_t requested_title = r.text.find(" callsites, by bytes requested\n");
    ASSERT_NE(live_title, std::string::npos);
    ASSERT_NE(requested_title, std::string::npos);
    EXPECT_LT(live_title, requested_title);
    // The headings must start on the line right after the title. The category table's headings
    // lack the callsite column, so this search does not stop at them.
    EXPECT_EQ(r.text.find(header), r.text.find('\n', live_title) + 1);
    EXPECT_EQ(r.text.find(header, requested_title), r.text.find('\n', requested_title) + 1);
    // With a limit of one, the tables name different callsites: 5000 live bytes win the first,
    // 100000 requested bytes the second.
    EXPECT_EQ(r.live_order, std::vector<std::string>{holding});
    EXPECT_EQ(r.requested_order, std::vector<std::string>{freeing});
    EXPECT_EQ(r.callsites.at(holding), row(1, 5000, 5000, 1, 5000, 0));
    EXPECT_EQ(r.by_requested.at(freeing), row(0, 0, 100, 1000, 100000, 100000));
    const Report all = report(0);
    // Needs a process in which no other callsite has been counted, since any from another test
    // would be listed too.
    EXPECT_NE(all.text.find("vorlap report: 3 of 3 callsites, by bytes requested\n"), std::string::npos);
    // Live bytes are 5000, 20 and 0; requested bytes below are 100000, 5000 and 30.
    EXPECT_EQ(all.live_order, (std::vector<std::string>{holding, small, freeing}));
    EXPECT_EQ(all.requested_order, (std::vector<std::string>{freeing, holding, small}));
    EXPECT_EQ(all.callsites, all.by_requested) << "the same figures in both tables";
    JVM_RawFree(held);
    for (void* p : little) JVM_RawFree(p);
}

// Equal figures go by tag, so that a report reads the same in every run
// whatever the tags' addresses.
TEST(DevelopmentAllocatorPeak, TiesGoByTag) {
    // The order in memory is neither rising nor falling by name, so ranking ties by address would
    // fail the test.
    static const char tags[6][12] = {"tie.c:5", "tie.c:2", "tie.c:6", "tie.c:1", "tie.c:4", "tie.c:3"};
    std::vector<void*> blocks;
    for (const char* tag : tags) blocks.push_back(JVM_RawAllocateInCategory(64, tag, 123));
    const Report r = report(0);
    SCOPED_TRACE(r.text);
    const std::vector<std::string> sorted = {"tie.c:1", "tie.c:2", "tie.c:3", "tie.c:4", "tie.c:5", "tie.c:6"};
    EXPECT_EQ(r.live_order, sorted);
    EXPECT_EQ(r.requested_order, sorted);
    for (void* p : blocks) JVM_RawFree(p);
}

// The number of write calls this thread has made.
long long writeCalls() {
    // thread-self limits the count to the calling thread, so writes by others do not disturb it.
    // Reading the file makes no write calls of its own. The result is -1 if the file or its
    // "syscw" line is missing.
    FILE* io = fopen("/proc/thread-self/io", "r");
    if (io == nullptr) return -1;
    char line[128];
    long long calls = -1;
    while (fgets(line, sizeof line, io) != nullptr) sscanf(line, "syscw: %lld", &calls);
    fclose(io);
    return calls;
}

// A report of several buffers to a device that refuses every write: -1,
// errno from the first failed write, and no write after it.
TEST(DevelopmentAllocatorReport, StopsAtTheFirstFailedWrite) {
    static char tags[400][24];
    std::vector<void*> blocks;
    for (int i = 0; i < 400; ++i) {
        snprintf(tags[i], sizeof tags[i], "many.c:%d", i);
        blocks.push_back(JVM_RawAllocateInCategory(16 + i, tags[i], 122));
    }
    // Were the whole report to fit into one buffer, a single write would prove nothing about
    // stopping.
    ASSERT_GT(report(0).text.size(), 2 * 8192u) << "a report of several buffers";
    // /dev/full opens normally and fails each write with ENOSPC.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const long long calls_before = writeCalls();
    ASSERT_GE(calls_before, 0) << "no write count in /proc/thread-self/io";
    errno = 0;
    EXPECT_EQ(vorlap_allocator_report(full, 0), -1);
    EXPECT_EQ(errno, ENOSPC);
    // Exactly one: the write was tried, and none followed its failure.
    EXPECT_EQ(writeCalls() - calls_before, 1) << "writes after the first that failed";
    close(full);
    for (void* p : blocks) JVM_RawFree(p);
}

}  // namespace
