// vorlap-demo: a native host playing the JVM's part. Worker threads allocate
// through libvorlap with several callsites and categories; part-way through,
// the main thread performs the switch-over with a host-side JNIEnv that
// answers -Dcom.orvex.dbgmalloc from the command line; the workers go on;
// then the stand-in JVM allocator's native memory report is printed, with
// where every block went back to.
#include <jni.h>

#include <vorlap/dbgmalloc.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_jni_env.h"
#include "stand_in_jvm.h"

namespace {

// Runs a randomised allocation workload on worker threads, switches the library over while they
// run, and checks from the counters what is left at the end. Each worker keeps a private window of
// live blocks; workers and main share only the exchange, the counters and the gate in Shared. They
// meet twice: raw_phase and raw_quiet clear raw blocks out of the windows before the switch-over,
// and the gate then holds workers with their windows live until the report is printed. The final
// counters are read after the join. The exit status is 0 when the check holds, 1 when it does not
// and 2 for bad options.
constexpr int bookkeeping_category = 24;

struct Category {
    int id;
    const char* name;
};
constexpr Category categories[] = {
    {1, "parser"}, {2, "network"}, {3, "cache"}, {4, "strings"}, {bookkeeping_category, "vorlap bookkeeping"}};

const char* categoryName(int id) {
    for (const Category& c : categories)
        if (c.id == id) return c.name;
    return "other";
}

// Zero in threads or operations means "not given"; parseOptions replaces it with a default, so
// workers see positive values in both.
struct Options {
    int threads = 0;
    long operations = 0;  // per thread
    double switch_at = 0.4;
    bool property_set = false;
    std::string property;
    unsigned seed = 1;
};

void usage(FILE* out, const char* program) {
    fprintf(out,
            "usage: %s [options] [-Dcom.orvex.dbgmalloc=VALUE]\n"
            "\n"
            "Runs a multi-threaded workload of tagged allocations through libvorlap, with a\n"
            "stand-in JVM allocator, and performs the switch-over part-way through. Tracking\n"
            "starts only when -Dcom.orvex.dbgmalloc=true (any capitalisation) is given.\n"
            "\n"
            "  -t, --threads N       worker threads (default: the processor count)\n"
            "  -n, --operations N    operations per thread (default: 600000 / threads)\n"
            "  -s, --switch-at F     fraction of the work done before the switch-over (default 0.4)\n"
            "      --seed N          seed of the workload's random choices (default 1)\n"
            "  -D<name>=<value>      a Java system property, as a JVM user writes it\n"
            "  -h, --help            this text\n",
            program);
}

// Returns false once it has printed the reason, and main then exits with 2. When an option is
// repeated, the last one wins. The help option ends the process here.
bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and advances i past it, so the loop does not read
        // the value as an option of its own.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            usage(stdout, argv[0]);
            exit(0);
        } else if (arg == "-t" || arg == "--threads") {
            const char* v = value("--threads");
            if (v == nullptr) return false;
            options->threads = atoi(v);
            if (options->threads < 1 || options->threads > 1024) {
                fprintf(stderr, "--threads must be 1 to 1024\n");
                return false;
            }
        } else if (arg == "-n" || arg == "--operations") {
            const char* v = value("--operations");
            if (v == nullptr) return false;
            options->operations = atol(v);
            if (options->operations < 1) {
                fprintf(stderr, "--operations must be positive\n");
                return false;
            }
        } else if (arg == "-s" || arg == "--switch-at") {
            const char* v = value("--switch-at");
            if (v == nullptr) return false;
            options->switch_at = atof(v);
            // Written as a negated range so that NaN, which fails both comparisons, is rejected as
            // well.
            if (!(options->switch_at >= 0.0 && options->switch_at <= 1.0)) {
                fprintf(stderr, "--switch-at must be between 0 and 1\n");
                return false;
            }
        } else if (arg == "--seed") {
            const char* v = value("--seed");
            if (v == nullptr) return false;
            options->seed = static_cast<unsigned>(strtoul(v, nullptr, 10));
        } else if (arg.rfind("-D", 0) == 0) {
            const size_t equals = arg.find('=');
            // The name lies between "-D" and the equals sign: in "-Dname=true" the sign is at
            // index 6, so 6 - 2 = 4 characters are taken. Without a sign the rest of the argument
            // is the name and the value is empty. Properties with other names are accepted and
            // ignored.
            const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            if (name == "com.orvex.dbgmalloc") {
                options->property_set = true;
                options->property = equals == std::string::npos ? "" : arg.substr(equals + 1);
            }
        } else {
            fprintf(stderr, "unknown option: %s\n", arg.c_str());
            usage(stderr, argv[0]);
            return false;
        }
    }
    if (options->threads == 0) {
        const long processors = sysconf(_SC_NPROCESSORS_ONLN);
        // The lower bound also covers sysconf returning -1, and the upper one limits only this
        // default, as --threads accepts up to 1024.
        options->threads = static_cast<int>(std::clamp(processors, 1L, 64L));
    }
    // Eight threads get 600000 / 8 = 75000 operations each; 1024 threads would get 585, so the
    // minimum of 1000 applies. This must follow the thread default, since it divides by that
    // count.
    if (options->operations == 0) options->operations = std::max(1000L, 600000L / options->threads);
    return true;
}

// Selects the matching free function. Blocks from malloc_OS count as tracked, because dbgFree and
// dbgRealloc accept them.
enum class Kind { tracked, raw };

struct Live {
    void* block;
    Kind kind;
};

// Blocks handed from one thread to another, freed by whoever takes them.
struct Exchange {
    std::mutex mutex;
    std::vector<void*> blocks;
};

// Workers hold raw blocks only while the raw phase allows it: the raw pair
// must not straddle the switch-over, so the main thread has every worker
// give its raw blocks back before it switches.
enum RawPhase { raw_before = 0, raw_paused = 1, raw_after = 2 };

// State common to main and the workers. The atomics are used without a lock, the exchange has its
// own mutex, and finished and cleanup may be touched only under gate_mutex.
struct Shared {
    Exchange exchange;
    std::atomic<long> operations_done{0};
    std::atomic<int> raw_phase{raw_before};
    // Number of workers that have given back their raw blocks for the pause. Each worker adds one
    // exactly once, so main can compare it with the thread count.
    std::atomic<int> raw_quiet{0};
    std::atomic<long> frees{0};
    std::atomic<long> raw_frees{0};
    // Workers finish their operations, wait while the report is taken, then clean up.
    std::mutex gate_mutex;
    std::condition_variable gate;
    int finished = 0;
    bool cleanup = false;
};

struct Callsite {
    const char* tag;
    int category;
};
constexpr Callsite parser_node{"demo/parser.cpp:120", 1};
constexpr Callsite parser_table{"demo/parser.cpp:188", 1};
constexpr Callsite network_buffer{"demo/network.cpp:57", 2};
constexpr Callsite cache_entry{"demo/cache.cpp:301", 3};
constexpr Callsite cache_grow{"demo/cache.cpp:330", 3};
constexpr Callsite string_copy{"demo/strings.cpp:44", 4};
constexpr Callsite string_prefix{"demo/strings.cpp:61", 4};
constexpr Callsite scratch{"demo/network.cpp:90", 2};

// The workload picks an entry with choice % 6, so that divisor has to match the length of this
// array.
const char* const words[] = {"allocation", "callsite", "category", "registry", "switch-over", "bucket"};

void release(Shared& shared, const Live& live) {
    if (live.kind == Kind::raw) {
        dbgRawFree(live.block);
        shared.raw_frees.fetch_add(1, std::memory_order_relaxed);
    } else {
        dbgFree(live.block);
        shared.frees.fetch_add(1, std::memory_order_relaxed);
    }
}

// Moves raw blocks to the tail of the window, frees them and cuts the tail off. The order of the
// window may change, which does no harm because victims are picked at random.
void giveBackRawBlocks(Shared& shared, std::vector<Live>& window) {
    auto raw = std::partition(window.begin(), window.end(), [](const Live& l) { return l.kind != Kind::raw; });
    for (auto it = raw; it != window.end(); ++it) release(shared, *it);
    window.erase(raw, window.end());
}

void worker(Shared& shared, const Options& options, int index) {
    // Gives each worker its own sequence: with seed 1, worker 0 starts from 7919 and worker 1 from
    // 7920. A worker's generator is never shared, so it needs no lock.
    std::mt19937 random(options.seed * 7919u + static_cast<unsigned>(index));
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<size_t> small(8, 256);
    std::uniform_int_distribution<size_t> large(256, 8192);
    constexpr size_t window_size = 64;
    std::vector<Live> window;
    window.reserve(window_size);
    bool quiet = false;

    for (long op = 0; op < options.operations; ++op) {
        // Read once per operation, so the pause check and the raw allocation below act on the same
        // phase. The acquire pairs with main's release store: a worker that sees raw_after also
        // sees the completed switch-over.
        const int phase = shared.raw_phase.load(std::memory_order_acquire);
        if (phase == raw_paused && !quiet) {
            giveBackRawBlocks(shared, window);
            quiet = true;
            // Must come after the raw blocks are freed, since main may switch over as soon as the
            // last worker has counted itself. From here until raw_after the worker allocates no
            // raw block.
            shared.raw_quiet.fetch_add(1, std::memory_order_acq_rel);
        }
        const int choice = percent(random);
        // A full window forces a removal whatever the choice. Otherwise 40 of 100 choices take a
        // block out and 60 allocate, so windows tend to fill up. An empty window always allocates.
        if (window.size() >= window_size || (!window.empty() && choice < 40)) {
            const size_t victim = std::uniform_int_distribution<size_t>(0, window.size() - 1)(random);
            const Live live = window[victim];
            // Fills the gap with the last element, which removes the victim without shifting the
            // others.
            window[victim] = window.back();
            window.pop_back();
            if (live.kind == Kind::tracked && choice < 8) {
                // Hand it to another thread, and free one handed over by another.
                void* taken = nullptr;
                {
                    std::lock_guard<std::mutex> guard(shared.exchange.mutex);
                    // Taking before adding, under one lock, means a worker does not receive the
                    // block it is just handing over. It also keeps the exchange at one block at
                    // most: the first handover leaves one, and each later one swaps it. The taken
                    // block is freed after the lock is dropped.
                    if (!shared.exchange.blocks.empty()) {
                        taken = shared.exchange.blocks.front();
                        shared.exchange.blocks.erase(shared.exchange.blocks.begin());
                    }
                    shared.exchange.blocks.push_back(live.block);
                }
                if (taken != nullptr) release(shared, {taken, Kind::tracked});
            } else if (live.kind == Kind::tracked && choice < 20) {
                void* grown = dbgRealloc(live.block, large(random), cache_grow.tag, cache_grow.category);
                // On failure the old block is still valid, because the requested size is at least
                // 256 and never 0, so it is released here instead of being lost.
                if (grown != nullptr) window.push_back({grown, Kind::tracked});
                else release(shared, live);
            } else {
                release(shared, live);
            }
        } else {
            void* block = nullptr;
            Kind kind = Kind::tracked;
            if (choice < 55) {
                block = dbgMalloc(small(random), parser_node.tag, parser_node.category);
            } else if (choice < 62) {
                // small / 8 + 1 runs from 2 to 33, so the table takes 16 * 2 = 32 to 16 * 33 = 528
                // bytes.
                block = dbgCalloc(16, small(random) / 8 + 1, parser_table.tag, parser_table.category);
            } else if (choice < 70) {
                block = dbgMalloc(large(random), network_buffer.tag, network_buffer.category);
            } else if (choice < 78) {
                block = dbgMalloc(small(random), cache_entry.tag, cache_entry.category);
            } else if (choice < 86) {
                block = dbgStrdup(words[choice % 6], string_copy.tag, string_copy.category);
            } else if (choice < 92) {
                // Copies a four-character prefix: choice 86 gives 86 % 6 = 2, which selects
                // "category" and yields "cate".
                block = dbgStrndup(words[choice % 6], 4, string_prefix.tag, string_prefix.category);
            } else if (choice < 96) {
                // Comes from libc even after the switch-over, so dbgFree meets libc blocks on both
                // sides of it.
                block = malloc_OS(small(random));
            } else if (phase != raw_paused) {
                // Not reached during the pause; the choice then leaves block null and the
                // operation still counts as done.
                block = dbgRawMalloc(small(random), scratch.tag, scratch.category);
                kind = Kind::raw;
            }
            if (block != nullptr) window.push_back({block, kind});
        }
        // Relaxed order is enough, as main uses this only as a measure of progress and reads no
        // other data on the strength of it.
        shared.operations_done.fetch_add(1, std::memory_order_relaxed);
    }
    // Main waits for every worker to report quiet, so one that ran out of operations before seeing
    // the pause has to report here, or that wait would never end.
    if (!quiet) {
        // Finished before the pause: no raw block may be held across it.
        giveBackRawBlocks(shared, window);
        shared.raw_quiet.fetch_add(1, std::memory_order_acq_rel);
    }

    {
        std::unique_lock<std::mutex> lock(shared.gate_mutex);
        ++shared.finished;
        shared.gate.notify_all();
        // The predicate handles wakeups meant for main, since all waiters share one condition
        // variable, and lets a worker pass at once if cleanup is already set.
        shared.gate.wait(lock, [&] { return shared.cleanup; });
    }
    // Raw blocks still in the window were allocated after the switch-over, so freeing them now
    // keeps both calls on the same side.
    for (const Live& live : window) release(shared, live);
}

void printCategory(int category, const testjvm_totals* totals, void*) {
    printf("  %3d %-20s %12zu %14zu %14zu %14zu\n", category, categoryName(category), totals->live_blocks,
           totals->live_bytes, totals->peak_bytes, totals->total_blocks);
}

void printCallsite(const char* tag, const testjvm_totals* totals, void*) {
    printf("  %-25s %12zu %14zu %14zu %14zu\n", tag, totals->live_blocks, totals->live_bytes, totals->peak_bytes,
           totals->total_blocks);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) return 2;

    testjvm_set_processor_count(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    const auto start = std::chrono::steady_clock::now();
    printf("vorlap-demo: %d threads x %ld operations, switch-over after %.0f%% of the work, "
           "-Dcom.orvex.dbgmalloc=%s\n",
           options.threads, options.operations, options.switch_at * 100.0,
           options.property_set ? options.property.c_str() : "(absent)");

    Shared shared;
    std::vector<std::thread> workers;
    // std::thread copies its arguments unless they are wrapped, and the workers need the one
    // Shared object. Both referenced objects live in main until after the join.
    for (int i = 0; i < options.threads; ++i) workers.emplace_back(worker, std::ref(shared), std::cref(options), i);

    // The switch-over, part-way through, while the workers keep allocating.
    const long total = options.operations * options.threads;
    // With the defaults on 8 threads this is 0.4 * 600000 = 240000 operations. A fraction of 0
    // switches as soon as the workers are quiet, and 1 waits until all operations are done.
    const long threshold = static_cast<long>(options.switch_at * static_cast<double>(total));
    while (shared.operations_done.load(std::memory_order_relaxed) < threshold) std::this_thread::yield();
    // The order is fixed: announce the pause, wait for every worker to be quiet, switch over, then
    // allow raw blocks again. Switching earlier could leave a raw block to be freed on the other
    // side.
    shared.raw_phase.store(raw_paused, std::memory_order_release);
    while (shared.raw_quiet.load(std::memory_order_acquire) < options.threads) std::this_thread::yield();
    const long done_at_switch = shared.operations_done.load(std::memory_order_relaxed);

    vorlap_test::FakeJniConfig property =
        options.property_set ? vorlap_test::propertyValue(options.property) : vorlap_test::propertyAbsent();
    vorlap_test::FakeJniEnv host(property);
    const size_t calls_before = testjvm_call_count();
    setInitialisationCompleteForWrappers(host.env());
    const bool tracking = testjvm_call_count() > calls_before;
    shared.raw_phase.store(raw_after, std::memory_order_release);
    printf("switch-over after %ld operations: tracking %s (%d JNI calls; exception pending afterwards: %s)\n",
           done_at_switch, tracking ? "ON" : "off, libc keeps serving", host.totalCalls(),
           host.exceptionPending() ? "yes" : "no");

    {
        std::unique_lock<std::mutex> lock(shared.gate_mutex);
        // Waits until every worker stands at the gate, so the report below shows full windows and
        // no allocation is in progress.
        shared.gate.wait(lock, [&] { return shared.finished == options.threads; });
    }

    if (testjvm_call_count() == 0) {
        printf("\nNative memory report of the JVM allocator: empty, it was never called.\n");
    } else {
        printf("\nNative memory report of the JVM allocator, by category (every worker's window live):\n");
        // The column widths match those in printCategory, and the callsite heading below matches
        // printCallsite; change each pair together.
        printf("  %3s %-20s %12s %14s %14s %14s\n", "id", "category", "live blocks", "live bytes",
               "peak bytes", "blocks total");
        testjvm_visit_categories(&printCategory, nullptr);
        printf("\nBy callsite:\n");
        printf("  %-25s %12s %14s %14s %14s\n", "callsite", "live blocks", "live bytes", "peak bytes", "blocks total");
        testjvm_visit_callsites(&printCallsite, nullptr);
    }

    {
        std::lock_guard<std::mutex> lock(shared.gate_mutex);
        // Set under the mutex so that a worker cannot test the flag, miss the change and then
        // sleep through the notification.
        shared.cleanup = true;
    }
    shared.gate.notify_all();
    for (std::thread& t : workers) t.join();
    // With the workers joined the exchange needs no lock, and whatever was handed over last and
    // never taken is freed here.
    for (void* block : shared.exchange.blocks) release(shared, {block, Kind::tracked});

    const long frees = shared.frees.load() + shared.raw_frees.load();
    const long jvm_frees = static_cast<long>(testjvm_frees());
    testjvm_totals all{};
    testjvm_totals bookkeeping{};
    testjvm_totals_all(&all);
    testjvm_category_totals(bookkeeping_category, &bookkeeping);
    const bool only_bookkeeping_left = all.live_blocks == bookkeeping.live_blocks && testjvm_live_blocks() == all.live_blocks;

    printf("\nRouting (every block freed):\n");
    printf("  blocks released by libc:              %ld\n", frees - jvm_frees);
    printf("  blocks released by the JVM allocator: %ld\n", jvm_frees);
    printf("  misrouted: none (the stand-in aborts on a JVM free of a block it does not own,\n"
           "             and its blocks make libc's free abort)\n");
    if (all.live_blocks == 0)
        printf("  JVM blocks still live: none\n");
    else
        printf("  JVM blocks still live: %zu, %s\n", all.live_blocks,
               only_bookkeeping_left ? "all of them the library's own bookkeeping"
                                     : "SOME ARE NOT BOOKKEEPING: LOST BLOCKS");
    if (tracking) {
        printf("\nThe library's own cost (category 24, never released): %zu bytes in %zu blocks "
               "(lock array, free-list table, node blocks)\n",
               bookkeeping.live_bytes, bookkeeping.live_blocks);
    } else {
        printf("\nEverything stayed with libc: the JVM allocator was asked for nothing (%zu calls).\n",
               testjvm_call_count());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("\n%ld operations in %.2f s\n", total, seconds);
    // With tracking off, a single free that reached the JVM allocator is enough to fail the run.
    return only_bookkeeping_left && (tracking || jvm_frees == 0) ? 0 : 1;
}
