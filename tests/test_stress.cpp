// Many threads run a random mix of every entry point, keep windows of live
// blocks, free and resize them in random order and hand blocks to each
// other, while another thread performs the switch-over part-way through.
// Every block carries a payload pattern checked before it is released. The
// stand-in aborts on a misrouted JVM free and its blocks make libc's free
// abort; at the end, with every block freed, the only JVM blocks left must
// be the library's own bookkeeping. It stops by itself within about three
// seconds. VORLAP_STRESS_OPERATIONS and VORLAP_STRESS_THREADS make it a long
// run of exactly that many operations instead (scripts/soak.sh).
#include <jni.h>

#include "vorlap/dbgmalloc.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_jni_env.h"
#include "stand_in_jvm.h"

namespace {

enum class Kind { tracked, raw, string };

struct Block {
    unsigned char* data;
    size_t size;  // bytes carrying the pattern
    unsigned char pattern;
    Kind kind;
};

void fill(Block& b) {
    if (b.kind != Kind::string) memset(b.data, b.pattern, b.size);
}

bool intact(const Block& b) {
    if (b.kind == Kind::string) return strlen(reinterpret_cast<const char*>(b.data)) == b.size;
    for (size_t i = 0; i < b.size; ++i)
        if (b.data[i] != b.pattern) return false;
    return true;
}

// Raw blocks must not straddle the switch-over: the switching thread asks
// every worker to give its raw blocks back first.
enum RawPhase { raw_before = 0, raw_paused = 1, raw_after = 2 };

struct Shared {
    std::mutex exchange_mutex;
    std::vector<Block> exchange;
    std::atomic<int> raw_phase{raw_before};
    std::atomic<int> raw_quiet{0};
    std::atomic<long> operations{0};
    std::atomic<long> corrupted{0};
    std::atomic<long> failed{0};
    // Releases by the owner the stand-in saw, and libc's after the switch.
    std::atomic<long> jvm_frees{0};
    std::atomic<long> libc_frees{0};
    std::atomic<long> libc_frees_after_switch{0};
    // Blocks that reached the wrong allocator without a crash: a fresh block
    // from the wrong side of the switch, or a resize that changed owners.
    std::atomic<long> misroutes{0};
    // Set once the switch-over is done: from then on the workers stop at
    // the deadline, so every run has work on both sides of the switch.
    std::atomic<bool> switched{false};
    std::chrono::steady_clock::time_point deadline;
};

const char* const tags[] = {"stress/a.cpp:1", "stress/b.cpp:22", "stress/c.cpp:333", "stress/d.cpp:4444"};
const char* const texts[] = {"", "x", "short", "a somewhat longer string for the copies"};

class Worker {
public:
    Worker(Shared& shared, int index, long budget, bool cut_by_time)
        : shared_(shared),
          random_(0x9e3779b9u * static_cast<unsigned>(index + 1)),
          budget_(budget),
          cut_by_time_(cut_by_time) {}

    void run() {
        bool quiet = false;
        bool extended = false;
        for (long op = 0;; ++op) {
            if (op >= budget_) {
                // Cut by time, every run works on both sides of the switch-over:
                // a worker done first waits for it, asleep, so that the
                // switching thread gets its turn (memcheck runs one thread at a
                // time, and not fairly), then does a little more.
                if (!cut_by_time_ || extended) break;
                while (!shared_.switched.load(std::memory_order_acquire)) {
                    quietIfPaused(shared_.raw_phase.load(std::memory_order_acquire), &quiet);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                budget_ = op + 1024;
                extended = true;
            }
            if ((op & 255) == 0 && shared_.switched.load(std::memory_order_acquire) &&
                std::chrono::steady_clock::now() > shared_.deadline)
                break;
            const int phase = shared_.raw_phase.load(std::memory_order_acquire);
            quietIfPaused(phase, &quiet);
            step(phase);
            shared_.operations.fetch_add(1, std::memory_order_relaxed);
        }
        if (!quiet) {
            releaseRaw();
            shared_.raw_quiet.fetch_add(1, std::memory_order_acq_rel);
        }
        for (Block& b : window_) release(b);
        window_.clear();
    }

private:
    // The raw pair must not straddle the switch-over: the switching thread
    // waits until every worker has released its raw blocks.
    void quietIfPaused(int phase, bool* quiet) {
        if (phase != raw_paused || *quiet) return;
        releaseRaw();
        *quiet = true;
        shared_.raw_quiet.fetch_add(1, std::memory_order_acq_rel);
    }

    int percent() { return std::uniform_int_distribution<int>(0, 99)(random_); }
    size_t size() {
        const int bucket = percent();
        if (bucket < 70) return std::uniform_int_distribution<size_t>(1, 128)(random_);
        if (bucket < 95) return std::uniform_int_distribution<size_t>(129, 4096)(random_);
        return std::uniform_int_distribution<size_t>(4097, 70000)(random_);
    }
    const char* tag() { return tags[percent() % 4]; }
    int category() { return percent() % 6; }

    void release(Block& b) {
        if (!intact(b)) shared_.corrupted.fetch_add(1);
        if (testjvm_is_live(b.data)) {
            shared_.jvm_frees.fetch_add(1, std::memory_order_relaxed);
        } else {
            shared_.libc_frees.fetch_add(1, std::memory_order_relaxed);
            if (shared_.switched.load(std::memory_order_relaxed))
                shared_.libc_frees_after_switch.fetch_add(1, std::memory_order_relaxed);
        }
        if (b.kind == Kind::raw)
            dbgRawFree(b.data);
        else
            dbgFree(b.data);
    }

    void releaseRaw() {
        auto raw = std::partition(window_.begin(), window_.end(), [](const Block& b) { return b.kind != Kind::raw; });
        for (auto it = raw; it != window_.end(); ++it) release(*it);
        window_.erase(raw, window_.end());
    }

    // Which allocator must serve a fresh block, given what this thread saw
    // of the switch before the call (unknown while it may be in progress).
    enum class Expect { jvm_once_switched, libc };

    void keep(void* data, size_t size, Kind kind, Expect expect, bool switched_before) {
        if (data == nullptr) {
            shared_.failed.fetch_add(1);
            return;
        }
        const bool jvm = testjvm_is_live(data);
        if (expect == Expect::libc ? jvm : switched_before && !jvm) shared_.misroutes.fetch_add(1);
        Block b{static_cast<unsigned char*>(data), size, static_cast<unsigned char>(percent() + 1), kind};
        fill(b);
        window_.push_back(b);
    }

    void step(int phase) {
        const int choice = percent();
        if (window_.size() >= 48 || (!window_.empty() && choice < 45)) {
            const size_t victim = std::uniform_int_distribution<size_t>(0, window_.size() - 1)(random_);
            Block b = window_[victim];
            window_[victim] = window_.back();
            window_.pop_back();
            if (b.kind != Kind::raw && choice < 10) {
                handOver(b);
            } else if (b.kind == Kind::tracked && choice < 25) {
                resize(b);
            } else {
                release(b);
            }
            return;
        }
        const bool on = shared_.switched.load(std::memory_order_acquire);
        const Expect tracked = Expect::jvm_once_switched;
        if (choice < 60) {
            const size_t n = size();
            keep(dbgMalloc(n, tag(), category()), n, Kind::tracked, tracked, on);
        } else if (choice < 68) {
            const size_t count = std::uniform_int_distribution<size_t>(1, 16)(random_);
            const size_t each = std::uniform_int_distribution<size_t>(1, 64)(random_);
            void* data = dbgCalloc(count, each, tag(), category());
            if (data != nullptr) {
                const auto* bytes = static_cast<const unsigned char*>(data);
                if (std::any_of(bytes, bytes + count * each, [](unsigned char c) { return c != 0; }))
                    shared_.corrupted.fetch_add(1);
            }
            keep(data, count * each, Kind::tracked, tracked, on);
        } else if (choice < 76) {
            const char* text = texts[percent() % 4];
            keep(dbgStrdup(text, tag(), category()), strlen(text), Kind::string, tracked, on);
        } else if (choice < 84) {
            const char* text = texts[percent() % 4];
            const size_t n = static_cast<size_t>(percent() % 12);
            keep(dbgStrndup(text, n, tag(), category()), std::min(n, strlen(text)), Kind::string, tracked, on);
        } else if (choice < 90) {
            const size_t n = size();
            keep(malloc_OS(n), n, Kind::tracked, Expect::libc, on);
        } else if (choice < 95) {
            const size_t n = size();
            // A null block is libc's to resize, whatever the switch says.
            keep(dbgRealloc(nullptr, n, tag(), category()), n, Kind::tracked, Expect::libc, on);
        } else if (phase != raw_paused) {
            const size_t n = size();
            keep(dbgRawMalloc(n, tag(), category()), n, Kind::raw, tracked, on);
        }
    }

    void resize(Block b) {
        if (!intact(b)) shared_.corrupted.fetch_add(1);
        const size_t n = size();
        const bool was_jvm = testjvm_is_live(b.data);
        void* data = dbgRealloc(b.data, n, tag(), category());
        if (data == nullptr) {
            shared_.failed.fetch_add(1);
            release(b);
            return;
        }
        if (testjvm_is_live(data) != was_jvm) shared_.misroutes.fetch_add(1);
        b.data = static_cast<unsigned char*>(data);
        const size_t kept = std::min(b.size, n);
        b.size = kept;
        if (!intact(b)) shared_.corrupted.fetch_add(1);
        b.size = n;
        fill(b);
        window_.push_back(b);
    }

    // Hands a block to the exchange and takes one handed over by another
    // thread, which this thread then frees or keeps.
    void handOver(const Block& b) {
        Block taken{};
        bool have = false;
        {
            std::lock_guard<std::mutex> guard(shared_.exchange_mutex);
            if (!shared_.exchange.empty()) {
                const size_t pick = std::uniform_int_distribution<size_t>(0, shared_.exchange.size() - 1)(random_);
                taken = shared_.exchange[pick];
                shared_.exchange[pick] = shared_.exchange.back();
                shared_.exchange.pop_back();
                have = true;
            }
            shared_.exchange.push_back(b);
        }
        if (!have) return;
        if (taken.kind == Kind::tracked && percent() < 50)
            resize(taken);
        else
            release(taken);
    }

    Shared& shared_;
    std::mt19937 random_;
    long budget_;
    bool cut_by_time_;
    std::vector<Block> window_;
};

long fromEnvironment(const char* name, long fallback, long least) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::max(least, strtol(text, nullptr, 10));
}

int threadCount() {
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(fromEnvironment("VORLAP_STRESS_THREADS", std::clamp(processors, 8L, 16L), 1));
}

TEST(Stress, EveryBlockEndsWithItsOwnerAcrossTheSwitchOver) {
    testjvm_set_processor_count(threadCount());
    const int threads = threadCount();
    Shared shared;
    // A long run does all of its operations; the CI-sized one is cut by time.
    const long requested = fromEnvironment("VORLAP_STRESS_OPERATIONS", 0, 0);
    const bool long_run = requested > 0;
    const long budget = long_run ? (requested + threads - 1) / threads : 40000;

    std::vector<std::thread> workers;
    std::vector<Worker> states;
    states.reserve(threads);
    for (int i = 0; i < threads; ++i) states.emplace_back(shared, i, budget, !long_run);
    for (int i = 0; i < threads; ++i) workers.emplace_back([&states, i] { states[i].run(); });

    // The switch-over, once about a quarter of the work is done (or after a
    // second, on a slow machine), while every worker keeps going; then at most
    // two seconds more.
    const long threshold = budget * threads / 4;
    const auto latest_switch = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (shared.operations.load() < threshold && (long_run || std::chrono::steady_clock::now() < latest_switch))
        std::this_thread::yield();
    shared.raw_phase.store(raw_paused, std::memory_order_release);
    while (shared.raw_quiet.load(std::memory_order_acquire) < threads) std::this_thread::yield();
    const long before_switch = shared.operations.load();
    vorlap_test::FakeJniEnv host(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(host.env());
    shared.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(long_run ? 1000000 : 2);
    shared.switched.store(true, std::memory_order_release);
    shared.raw_phase.store(raw_after, std::memory_order_release);

    for (std::thread& t : workers) t.join();
    for (Block& b : shared.exchange) {
        if (!intact(b)) shared.corrupted.fetch_add(1);
        dbgFree(b.data);
    }
    const long total = shared.operations.load();

    EXPECT_EQ(shared.corrupted.load(), 0) << "a block's contents changed under its owner";
    EXPECT_EQ(shared.misroutes.load(), 0) << "a block reached the wrong allocator";
    EXPECT_EQ(shared.failed.load(), 0) << "an allocation failed with nothing refused";
    EXPECT_GT(before_switch, 0);
    EXPECT_GT(total - before_switch, 0) << "nothing ran after the switch-over";
    EXPECT_GT(testjvm_frees(), 0u) << "tracking never served a block";

    testjvm_totals all{};
    testjvm_totals bookkeeping{};
    testjvm_totals_all(&all);
    ASSERT_TRUE(testjvm_category_totals(24, &bookkeeping));
    EXPECT_EQ(all.live_blocks, bookkeeping.live_blocks) << "JVM blocks other than bookkeeping are still live";
    EXPECT_EQ(testjvm_live_blocks(), all.live_blocks);
    // The lock array, the free-list table and at least one node block.
    EXPECT_GE(bookkeeping.live_blocks, 3u);
    EXPECT_GT(shared.jvm_frees.load(), 0);
    EXPECT_GT(shared.libc_frees_after_switch.load(), 0) << "no block from before the switch-over was freed after it";
    RecordProperty("operations", std::to_string(total));
    // One line of figures for long runs. A misrouted free aborts before it.
    printf("stress figures: operations=%ld threads=%d before_switch=%ld jvm_frees=%ld libc_frees=%ld "
           "libc_frees_after_switch=%ld misroutes=%ld corrupted=%ld failed=%ld\n",
           total, threads, before_switch, shared.jvm_frees.load(), shared.libc_frees.load(),
           shared.libc_frees_after_switch.load(), shared.misroutes.load(), shared.corrupted.load(),
           shared.failed.load());
}

}  // namespace
