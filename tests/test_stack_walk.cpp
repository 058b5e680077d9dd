// The agent's stack walk against libgcc's unwinder: a probe called from
// inside a library walks up from its caller with the loaded objects' own
// unwind tables, and _Unwind_Backtrace walks the same stack. Every frame
// the walk gives must be libgcc's frame at the same depth; where every
// object on the way has a table, the walk must be as long as libgcc's (up
// to the depth asked). An object's table is built only once walks have
// looked up a few thousand places in it one by one: walks through a
// library of five thousand call sites cross that, on one thread and on
// several at once, and across an unload. Libraries: the project's own (C and C++ at -O2,
// with and without frame pointers, the throwing path), libc and
// libstdc++, and natively Debian's SQLite, libxml2, zlib and jansson,
// through the allocator hooks each offers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "objects/elf_view.h"
#include "objects/loader_wrappers.h"
#include "unwind/stack_walk.h"
#include "unwind/unwind_table.h"

#if VORLAP_DEBIAN_LIBRARIES
#include <sqlite3.h>
#include <zlib.h>
#endif

namespace {

constexpr size_t walk_depth = 8;

typedef void (*unwind_probe)(void* context);
typedef int (*library_run)(unwind_probe probe, void* context, int argument);

struct Walks {
    std::vector<std::vector<uintptr_t>> ours, theirs;
    size_t wanted = 0; /* probes to record; later ones pass */
};
Walks* walks;

_Unwind_Reason_Code collect(struct _Unwind_Context* context, void* out) {
    auto* frames = static_cast<std::vector<uintptr_t>*>(out);
    frames->push_back(_Unwind_GetIP(context));
    return frames->size() < 64 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// Our walk from a probe's caller (pc, sp and fp as the probe reads them),
// then libgcc's from the probe; inlined, so that both see the probe's frame.
struct BothWalks {
    std::vector<uintptr_t> ours, theirs;
};
__attribute__((always_inline)) inline BothWalks walkBoth(uintptr_t pc, uintptr_t sp, uintptr_t fp) {
    BothWalks both;
    both.ours.reserve(walk_depth);
    walk_cursor cursor;
    if (vorlap_walk_begin(&cursor, pc, sp, fp)) {
        both.ours.push_back(cursor.pc);
        while (both.ours.size() < walk_depth && vorlap_walk_up(&cursor)) both.ours.push_back(cursor.pc);
    }
    both.theirs.reserve(64);
    _Unwind_Backtrace(collect, &both.theirs);
    return both;
}

// Walks from its caller: the frame that called it, as the agent's entry
// points do from a heap call.
extern "C" __attribute__((noinline)) void probeHere(void*) {
    if (walks == nullptr || walks->ours.size() == walks->wanted) return;
    BothWalks both = walkBoth((uintptr_t)__builtin_return_address(0), (uintptr_t)__builtin_dwarf_cfa(),
                              *(const uintptr_t*)__builtin_frame_address(0));
    std::vector<uintptr_t>& ours = both.ours;
    std::vector<uintptr_t>& theirs = both.theirs;
    walks->ours.push_back(std::move(ours));
    walks->theirs.push_back(std::move(theirs));
}

int enterEachObject(struct dl_phdr_info* info, size_t, void* only) {
    object_view o;
    if (!vorlap_read_object(info, &o)) return 0;
    if (only != nullptr && strstr(o.path, static_cast<const char*>(only)) == nullptr) return 0;
    loaded_object* record = loaded_objects_find(&o);
    if (record == nullptr) record = loaded_objects_add(&o);
    if (record != nullptr) loaded_objects_enter_walk(record, &o, -1, 1);
    return 0;
}

// Every loaded object gets a table, or only those whose path holds only.
void enterObjects(const char* only = nullptr) { dl_iterate_phdr(enterEachObject, const_cast<char*>(only)); }

std::string where(uintptr_t pc) {
    Dl_info info;
    if (dladdr((void*)pc, &info) == 0 || info.dli_fname == nullptr) return "?";
    char text[64];
    snprintf(text, sizeof text, "+0x%lx", (unsigned long)(pc - (uintptr_t)info.dli_fbase));
    return std::string(strrchr(info.dli_fname, '/') ? strrchr(info.dli_fname, '/') + 1 : info.dli_fname) + text +
           (info.dli_sname ? std::string(" ") + info.dli_sname : "");
}

// Each of our frames is libgcc's at the same depth; the walk is as long as
// libgcc's (to walk_depth) unless it may stop short. Returns the length.
size_t expectSameFrames(const std::vector<uintptr_t>& ours, const std::vector<uintptr_t>& theirs, bool may_stop) {
    EXPECT_FALSE(ours.empty());
    if (ours.empty()) return 0;
    size_t first = 0;
    while (first < theirs.size() && theirs[first] != ours[0]) ++first;
    EXPECT_LT(first, theirs.size()) << "libgcc never saw the probe's caller " << where(ours[0]);
    if (first == theirs.size()) return 0;
    std::string trace;
    for (size_t i = first; i < theirs.size() && i < first + walk_depth; ++i) trace += "  " + where(theirs[i]) + "\n";
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_LT(first + i, theirs.size());
        if (first + i >= theirs.size()) break;
        EXPECT_EQ(ours[i], theirs[first + i]) << "frame " << i << ": ours " << where(ours[i]) << ", libgcc's\n" << trace;
    }
    const size_t available = std::min(walk_depth, theirs.size() - first);
    if (!may_stop) {
        EXPECT_EQ(ours.size(), available) << "the walk stopped short; libgcc's frames:\n" << trace;
    }
    return ours.size();
}

// Walks at the first `wanted` probes that fn's calls make.
template <typename F>
Walks walkDuring(size_t wanted, F&& fn) {
    Walks seen;
    seen.wanted = wanted;
    walks = &seen;
    fn();
    walks = nullptr;
    return seen;
}

class Library {
public:
    explicit Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    // The unload retires its record, as the agent's next scan would: a
    // walk never meets a record of an object that is gone, whose unwind
    // records it might read.
    ~Library() {
        if (handle_ != nullptr) {
            dlclose(handle_);
            loaded_objects_sweep();
        }
    }
    template <typename F>
    F get(const char* name) const {
        return handle_ == nullptr ? nullptr : reinterpret_cast<F>(dlsym(handle_, name));
    }
    bool loaded() const { return handle_ != nullptr; }

private:
    void* handle_;
};

struct ProjectCase {
    const char* name;
    const char* library;
    const char* function;
    int argument;
};

const ProjectCase project_cases[] = {
    {"CChainWithoutFramePointers", VORLAP_UNWIND_C_NOFP, "unwind_chain_run", 5},
    {"CChainWithFramePointers", VORLAP_UNWIND_C_FP, "unwind_chain_run", 5},
    {"CatchHandlerWithoutFramePointers", VORLAP_UNWIND_CXX_NOFP, "unwind_throwing_run", 0},
    {"CatchHandlerWithFramePointers", VORLAP_UNWIND_CXX_FP, "unwind_throwing_run", 0},
    {"DestructorWhileUnwindingWithoutFramePointers", VORLAP_UNWIND_CXX_NOFP, "unwind_throwing_run", 1},
    {"DestructorWhileUnwindingWithFramePointers", VORLAP_UNWIND_CXX_FP, "unwind_throwing_run", 1},
};

class ProjectLibraries : public ::testing::TestWithParam<ProjectCase> {};

TEST_P(ProjectLibraries, EveryFrameIsLibgccsAndNoneIsMissing) {
    const ProjectCase& c = GetParam();
    Library library(c.library);
    ASSERT_TRUE(library.loaded()) << dlerror();
    const auto run = library.get<library_run>(c.function);
    ASSERT_NE(run, nullptr);
    enterObjects();
    const Walks seen = walkDuring(1, [&] { run(probeHere, nullptr, c.argument); });
    ASSERT_EQ(seen.ours.size(), 1u);
    EXPECT_EQ(expectSameFrames(seen.ours[0], seen.theirs[0], false), walk_depth);
}

INSTANTIATE_TEST_SUITE_P(Unwind, ProjectLibraries, ::testing::ValuesIn(project_cases),
                         [](const ::testing::TestParamInfo<ProjectCase>& info) { return info.param.name; });

// Only the library has a table: the walk leaves it and stops at the first
// frame outside, which it still names.
TEST(StackWalk, StopsAtTheFirstObjectWithoutATable) {
    Library library(VORLAP_UNWIND_C_NOFP);
    ASSERT_TRUE(library.loaded());
    const auto run = library.get<library_run>("unwind_chain_run");
    enterObjects("libvorlap_unwind_c_nofp");
    const Walks seen = walkDuring(1, [&] { run(probeHere, nullptr, 2); });
    ASSERT_EQ(seen.ours.size(), 1u);
    const std::vector<uintptr_t>& ours = seen.ours[0];
    expectSameFrames(ours, seen.theirs[0], true);
    // The library's frames (at least the five functions), then the test's.
    ASSERT_GE(ours.size(), 6u);
    for (size_t i = 0; i < ours.size(); ++i) {
        Dl_info info;
        ASSERT_NE(dladdr((void*)ours[i], &info), 0);
        const bool inside = strstr(info.dli_fname, "libvorlap_unwind_c_nofp") != nullptr;
        EXPECT_EQ(inside, i + 1 < ours.size()) << "frame " << i << " " << where(ours[i]);
    }
}

// Walks without any table stop at once: one frame, the caller.
TEST(StackWalk, AnObjectWithoutATableGivesOneFrame) {
    Library library(VORLAP_UNWIND_C_FP);
    const auto run = library.get<library_run>("unwind_chain_run");
    ASSERT_NE(run, nullptr);
    const Walks seen = walkDuring(1, [&] { run(probeHere, nullptr, 1); });
    ASSERT_EQ(seen.ours.size(), 1u);
    EXPECT_EQ(seen.ours[0].size(), 1u);
    expectSameFrames(seen.ours[0], seen.theirs[0], true);
}

int compareInts(const void* a, const void* b) {
    probeHere(nullptr);
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

TEST(StackWalk, LibcCallingBack) {
    enterObjects();
    std::vector<int> values{5, 3, 9, 1, 7, 2, 8};
    const Walks seen = walkDuring(3, [&] { qsort(values.data(), values.size(), sizeof(int), compareInts); });
    ASSERT_EQ(seen.ours.size(), 3u);
    for (size_t i = 0; i < seen.ours.size(); ++i) expectSameFrames(seen.ours[i], seen.theirs[i], false);
}

void probingNewHandler() {
    probeHere(nullptr);
    std::set_new_handler(nullptr);
}

// The operator new that this program calls: libstdc++'s, unless a
// sanitizer's or memcheck's replaces it (which run no new-handler).
bool operatorNewIsLibstdcxxs() {
    void* (*plain)(size_t) = &::operator new;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(plain), &info) == 0 || strstr(info.dli_fname, "libstdc++") == nullptr)
        return false;
    const char* preload = getenv("LD_PRELOAD");
    return preload == nullptr || strstr(preload, "vgpreload") == nullptr;
}

TEST(StackWalk, LibstdcxxCallingANewHandler) {
    if (!operatorNewIsLibstdcxxs()) GTEST_SKIP() << "operator new is a sanitizer's or memcheck's here";
    enterObjects();
    std::set_new_handler(probingNewHandler);
    // The request fails, operator new calls the handler, which gives up.
    volatile size_t huge = ~size_t(0) / 2;
    const Walks seen =
        walkDuring(1, [&] { EXPECT_THROW(static_cast<void>(::operator new(huge)), std::bad_alloc); });
    ASSERT_EQ(seen.ours.size(), 1u);
    EXPECT_GE(expectSameFrames(seen.ours[0], seen.theirs[0], false), 3u);
}

#if VORLAP_DEBIAN_LIBRARIES
void* probingMalloc(int n) {
    probeHere(nullptr);
    void* block = malloc(static_cast<size_t>(n) + 16);
    if (block == nullptr) return nullptr;
    *static_cast<size_t*>(block) = static_cast<size_t>(n);
    return static_cast<char*>(block) + 16;
}
void probingFree(void* p) {
    if (p != nullptr) free(static_cast<char*>(p) - 16);
}
void* probingRealloc(void* p, int n) {
    if (p == nullptr) return probingMalloc(n);
    probeHere(nullptr);
    void* block = realloc(static_cast<char*>(p) - 16, static_cast<size_t>(n) + 16);
    if (block == nullptr) return nullptr;
    *static_cast<size_t*>(block) = static_cast<size_t>(n);
    return static_cast<char*>(block) + 16;
}
int probingSize(void* p) { return static_cast<int>(*reinterpret_cast<size_t*>(static_cast<char*>(p) - 16)); }
int probingRoundup(int n) { return (n + 7) & ~7; }
int probingInit(void*) { return SQLITE_OK; }
void probingShutdown(void*) {}

TEST(DebianLibraries, SqliteThroughItsAllocatorHook) {
    const sqlite3_mem_methods methods = {probingMalloc, probingFree, probingRealloc, probingSize,
                                         probingRoundup, probingInit, probingShutdown, nullptr};
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &methods), SQLITE_OK);
    enterObjects();
    Walks seen;
    seen.wanted = 200;
    walks = &seen;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'one'), (2, 'two'); "
                     "SELECT group_concat(b) FROM t ORDER BY a;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    walks = nullptr;
    ASSERT_GT(seen.ours.size(), 20u);
    for (size_t i = 0; i < seen.ours.size(); ++i) expectSameFrames(seen.ours[i], seen.theirs[i], false);
}

voidpf probingZalloc(voidpf, uInt items, uInt size) {
    probeHere(nullptr);
    return calloc(items, size);
}
void probingZfree(voidpf, voidpf block) { free(block); }

TEST(DebianLibraries, ZlibThroughItsAllocatorHook) {
    enterObjects();
    z_stream stream{};
    stream.zalloc = probingZalloc;
    stream.zfree = probingZfree;
    const Walks seen = walkDuring(16, [&] {
        ASSERT_EQ(deflateInit(&stream, 6), Z_OK);
        deflateEnd(&stream);
    });
    ASSERT_GE(seen.ours.size(), 2u);
    for (size_t i = 0; i < seen.ours.size(); ++i) expectSameFrames(seen.ours[i], seen.theirs[i], false);
}

void* probingPlainMalloc(size_t n) {
    probeHere(nullptr);
    return malloc(n);
}
void* probingPlainRealloc(void* p, size_t n) {
    probeHere(nullptr);
    return realloc(p, n);
}
char* probingStrdup(const char* s) {
    probeHere(nullptr);
    return strdup(s);
}

// libxml2 and jansson are opened by their sonames: only their runtime
// packages are needed.
TEST(DebianLibraries, Libxml2ThroughItsAllocatorHook) {
    Library xml("libxml2.so.2");
    ASSERT_TRUE(xml.loaded()) << dlerror();
    using setup_fn = int (*)(void (*)(void*), void* (*)(size_t), void* (*)(void*, size_t), char* (*)(const char*));
    using parse_fn = void* (*)(const char*, int);
    using free_doc_fn = void (*)(void*);
    const auto setup = xml.get<setup_fn>("xmlMemSetup");
    const auto parse = xml.get<parse_fn>("xmlParseMemory");
    const auto free_doc = xml.get<free_doc_fn>("xmlFreeDoc");
    ASSERT_TRUE(setup && parse && free_doc);
    ASSERT_EQ(setup(free, probingPlainMalloc, probingPlainRealloc, probingStrdup), 0);
    enterObjects();
    Walks seen;
    seen.wanted = 200;
    walks = &seen;
    static const char document[] = "<root a='1'><item>one</item><item>two</item><deep><er>text</er></deep></root>";
    void* doc = parse(document, static_cast<int>(sizeof document - 1));
    walks = nullptr;
    ASSERT_NE(doc, nullptr);
    free_doc(doc);
    ASSERT_GT(seen.ours.size(), 10u);
    for (size_t i = 0; i < seen.ours.size(); ++i) expectSameFrames(seen.ours[i], seen.theirs[i], false);
}

TEST(DebianLibraries, JanssonThroughItsAllocatorHook) {
    Library jansson("libjansson.so.4");
    ASSERT_TRUE(jansson.loaded()) << dlerror();
    using set_fn = void (*)(void* (*)(size_t), void (*)(void*));
    using loads_fn = void* (*)(const char*, size_t, void*);
    using dumps_fn = char* (*)(const void*, size_t);
    using delete_fn = void (*)(void*);
    const auto set = jansson.get<set_fn>("json_set_alloc_funcs");
    const auto loads = jansson.get<loads_fn>("json_loads");
    const auto dumps = jansson.get<dumps_fn>("json_dumps");
    const auto destroy = jansson.get<delete_fn>("json_delete");
    ASSERT_TRUE(set && loads && dumps && destroy);
    set(probingPlainMalloc, free);
    enterObjects();
    Walks seen;
    seen.wanted = 200;
    walks = &seen;
    char error[256];
    void* value = loads("{\"a\": [1, 2, {\"b\": \"text\"}], \"c\": \"more text here\"}", 0, error);
    ASSERT_NE(value, nullptr);
    char* text = dumps(value, 0);
    walks = nullptr;
    free(text);
    destroy(value);
    ASSERT_GT(seen.ours.size(), 5u);
    for (size_t i = 0; i < seen.ours.size(); ++i) expectSameFrames(seen.ours[i], seen.theirs[i], false);
}
#endif

// ------------------------------------------------------------------------
// Tables from damaged unwind data: a copy of a library's mapped image, its
// .eh_frame bytes changed at random, is read within the copy's bounds and
// gives only rules that stay in the copy's address range.
// ------------------------------------------------------------------------
struct Image {
    uintptr_t start = 0, end = 0, base = 0;
    const ElfW(Phdr)* phdr = nullptr;
    int phnum = 0;
};

int findImage(struct dl_phdr_info* info, size_t, void* out) {
    object_view o;
    if (!vorlap_read_object(info, &o) || strstr(o.path, "libvorlap_unwind_c_nofp") == nullptr) return 0;
    auto* image = static_cast<Image*>(out);
    *image = {o.start, o.end, o.base, o.phdr, o.phnum};
    return 1;
}

// ------------------------------------------------------------------------
// Tables built when walks have entered an object often enough

// Each probe's walk against libgcc's at once, on the probing thread.
struct ThreadWalks {
    size_t walks = 0, wrong = 0;
    std::string first_wrong;
};

extern "C" __attribute__((noinline)) void probeAndCompare(void* context) {
    auto* seen = static_cast<ThreadWalks*>(context);
    BothWalks both = walkBoth((uintptr_t)__builtin_return_address(0), (uintptr_t)__builtin_dwarf_cfa(),
                              *(const uintptr_t*)__builtin_frame_address(0));
    std::vector<uintptr_t>& ours = both.ours;
    std::vector<uintptr_t>& theirs = both.theirs;
    ++seen->walks;
    size_t first = 0;
    while (first < theirs.size() && !ours.empty() && theirs[first] != ours[0]) ++first;
    // The site, the library's runner, the test's own caller, and on: every
    // frame libgcc's.
    bool right = ours.size() >= 3 && first + ours.size() <= theirs.size();
    for (size_t i = 0; right && i < ours.size(); ++i) right = ours[i] == theirs[first + i];
    if (right) return;
    if (seen->wrong++ == 0) {
        seen->first_wrong = "ours:";
        for (uintptr_t frame : ours) seen->first_wrong += " " + where(frame);
        seen->first_wrong += "; libgcc's:";
        for (size_t i = first; i < theirs.size() && i < first + walk_depth; ++i)
            seen->first_wrong += " " + where(theirs[i]);
    }
}

typedef int (*sites_count)(void);

unwind_statistics statistics() {
    unwind_statistics s;
    vorlap_unwind_statistics(&s);
    return s;
}

struct ManySites {
    void* handle = nullptr;
    library_run run = nullptr;
    int count = 0;

    bool load() {
        handle = dlopen(VORLAP_UNWIND_MANY_SITES, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return false;
        run = reinterpret_cast<library_run>(dlsym(handle, "unwind_many_sites_run"));
        const auto counted = reinterpret_cast<sites_count>(dlsym(handle, "unwind_many_sites_count"));
        count = counted != nullptr ? counted() : 0;
        return run != nullptr && count > 0;
    }
    void unload() {
        dlclose(handle);
        handle = nullptr;
        loaded_objects_sweep();
    }
};

// Runs sites [from, to) of the order given; a noinline caller of its own,
// so the third frame lies in the test program.
__attribute__((noinline)) void runSites(const ManySites& sites, const std::vector<int>& order, size_t from, size_t to,
                                        ThreadWalks* seen) {
    for (size_t i = from; i < to; ++i) sites.run(probeAndCompare, seen, order[i]);
    __asm__ volatile("");
}

int findRecord(struct dl_phdr_info* info, size_t, void* out) {
    object_view o;
    if (!vorlap_read_object(info, &o) || strstr(o.path, "libvorlap_unwind_many_sites") == nullptr) return 0;
    *static_cast<loaded_object**>(out) = loaded_objects_find(&o);
    return 1;
}

// The many-sites library's record, null when it has none.
loaded_object* manySitesRecord() {
    loaded_object* record = nullptr;
    dl_iterate_phdr(findRecord, &record);
    return record;
}

// Whether the record holds a table built for its own load.
bool hasOwnTable(const loaded_object* record) {
    const unwind_table* table = __atomic_load_n(&record->table, __ATOMIC_ACQUIRE);
    return table != nullptr && table->owner == record->generation && table->count > 0;
}

// Records that hold a table of their own load. Walks through five
// thousand places push other objects' places (the program's, libc's) out
// of the cache of places, so those may get tables too.
unsigned recordsWithTables() {
    unsigned count = 0;
    for (const loaded_object& record : vorlap_loaded_objects)
        if (__atomic_load_n(&record.in_use, __ATOMIC_ACQUIRE) && hasOwnTable(&record)) ++count;
    return count;
}

std::vector<int> inOrder(int count) {
    std::vector<int> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    return order;
}

TEST(LazyTables, FirstPlacesAreLookedUpOneByOneThenTheTableIsBuilt) {
    ManySites sites;
    ASSERT_TRUE(sites.load()) << dlerror();
    enterObjects();
    loaded_object* record = manySitesRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(hasOwnTable(record)) << "no walk has entered it yet";
    const unsigned tables_before = statistics().tables, records_before = recordsWithTables();
    const std::vector<int> order = inOrder(sites.count);
    ThreadWalks seen;
    runSites(sites, order, 0, 1000, &seen);
    EXPECT_GE(__atomic_load_n(&record->direct_lookups, __ATOMIC_RELAXED), 1000u)
        << "each site's place was looked up in the library's own unwind records";
    EXPECT_FALSE(hasOwnTable(record)) << "a thousand places are looked up without one";
    runSites(sites, order, 1000, order.size(), &seen);
    EXPECT_TRUE(hasOwnTable(record)) << "five thousand places build it";
    EXPECT_EQ(statistics().tables - tables_before, recordsWithTables() - records_before)
        << "every table counted is a record's own";
    // Again, now every place from the table (the cache of places holds a
    // fifth of them).
    runSites(sites, order, 0, order.size(), &seen);
    EXPECT_EQ(seen.walks, 2 * order.size());
    EXPECT_EQ(seen.wrong, 0u) << seen.first_wrong;
    sites.unload();
}

TEST(LazyTables, SeveralThreadsEnteringAtOnceBuildOneTable) {
    ManySites sites;
    ASSERT_TRUE(sites.load()) << dlerror();
    enterObjects();
    loaded_object* record = manySitesRecord();
    ASSERT_NE(record, nullptr);
    const unsigned tables_before = statistics().tables, records_before = recordsWithTables();
    constexpr int threads = 6;
    std::vector<ThreadWalks> seen(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            std::vector<int> order = inOrder(sites.count);
            std::shuffle(order.begin(), order.end(), std::mt19937(20261225 + t));
            ready.fetch_add(1);
            // Yield while waiting: valgrind runs one thread at a time, and a
            // spinning one would keep the others from starting.
            while (ready.load() < threads) std::this_thread::yield();
            runSites(sites, order, 0, order.size(), &seen[t]);
        });
    for (std::thread& thread : running) thread.join();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(seen[t].walks, static_cast<size_t>(sites.count)) << "thread " << t;
        EXPECT_EQ(seen[t].wrong, 0u) << "thread " << t << ": " << seen[t].first_wrong;
    }
    EXPECT_TRUE(hasOwnTable(record));
    EXPECT_EQ(statistics().tables - tables_before, recordsWithTables() - records_before)
        << "one table kept an object, no copy";
    sites.unload();
}

// The unload goes through the agent's dlclose, as a redirected slot's
// does: the record retires with it, its table dropped, before any later
// load could put other code where the library lay.
TEST(LazyTables, AnUnloadDropsTheTableAtOnceAndTheNextLoadBuildsItsOwn) {
    ManySites sites;
    ASSERT_TRUE(sites.load()) << dlerror();
    enterObjects();
    const std::vector<int> order = inOrder(sites.count);
    ThreadWalks seen;
    runSites(sites, order, 0, order.size(), &seen);
    loaded_object* record = manySitesRecord();
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(hasOwnTable(record));
    const unwind_statistics built = statistics();
    ASSERT_EQ(vorlap_dlclose_wrapper(sites.handle), 0);
    sites.handle = nullptr;
    EXPECT_EQ(__atomic_load_n(&record->in_use, __ATOMIC_ACQUIRE), 0) << "retired by the unload itself";
    const unwind_statistics dropped = statistics();
    EXPECT_EQ(dropped.tables, built.tables - 1);
    EXPECT_LT(dropped.bytes, built.bytes);

    ASSERT_TRUE(sites.load()) << dlerror();
    enterObjects();
    record = manySitesRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(hasOwnTable(record)) << "the earlier load's table is not this one's";
    const unsigned records_before = recordsWithTables();
    runSites(sites, order, 0, order.size(), &seen);
    EXPECT_TRUE(hasOwnTable(record));
    EXPECT_EQ(statistics().tables - dropped.tables, recordsWithTables() - records_before);
    EXPECT_EQ(seen.walks, 2 * order.size());
    EXPECT_EQ(seen.wrong, 0u) << seen.first_wrong;
    sites.unload();
}

TEST(UnwindTable, DamagedUnwindDataIsReadWithinItsObject) {
    Library library(VORLAP_UNWIND_C_NOFP);
    Image image;
    dl_iterate_phdr(findImage, &image);
    ASSERT_NE(image.start, 0u);
    const ElfW(Phdr)* header = nullptr;
    for (int i = 0; i < image.phnum; ++i)
        if (image.phdr[i].p_type == PT_GNU_EH_FRAME) header = &image.phdr[i];
    ASSERT_NE(header, nullptr);
    unwind_table real;
    ASSERT_TRUE(vorlap_unwind_table_build(image.phdr, image.phnum, image.base, image.start, image.end, &real));
    EXPECT_GT(real.count, 4u);

    // The copy: the readable bytes of the headers' segment onwards, in a
    // mapping with no neighbour after it, so a read past the end faults.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = image.base + header->p_vaddr;
    size_t span = 0;
    for (int i = 0; i < image.phnum; ++i) {
        const ElfW(Phdr)& p = image.phdr[i];
        if (p.p_type == PT_LOAD && image.base + p.p_vaddr <= from && from < image.base + p.p_vaddr + p.p_filesz)
            span = image.base + p.p_vaddr + p.p_filesz - from;
    }
    ASSERT_GT(span, header->p_memsz);
    const size_t mapped = (span + page - 1) / page * page + page;
    char* copy = static_cast<char*>(mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(copy, MAP_FAILED);
    mprotect(copy + mapped - page, page, PROT_NONE);
    char* at = copy + mapped - page - span;
    // The same offsets from the copy's base as from the image's.
    const ElfW(Phdr) fake = *header;
    const uintptr_t fake_base = (uintptr_t)at - (from - image.base);
    std::mt19937 random(20261225);
    size_t answered = 0;
    for (int round = 0; round < 2000; ++round) {
        memcpy(at, (const void*)from, span);
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int k = 0; k < changes; ++k) {
            // Mostly the header and the first records, where the lengths are.
            const size_t limit = round % 2 == 0 ? std::min<size_t>(span, 512) : span;
            at[random() % limit] = static_cast<char>(random());
        }
        // A rule looked up without a table reads within the copy too.
        for (int probe = 0; probe < 4; ++probe) {
            const uintptr_t pc = fake_base + (image.start - image.base) + random() % (image.end - image.start);
            unwind_rule rule;
            answered += static_cast<size_t>(
                vorlap_unwind_rule_direct(&fake, 1, fake_base, (uintptr_t)at, (uintptr_t)at + span, pc, &rule));
        }
        unwind_table damaged;
        if (!vorlap_unwind_table_build(&fake, 1, fake_base, (uintptr_t)at, (uintptr_t)at + span, &damaged)) continue;
        for (uint32_t i = 0; i + 1 < damaged.count; ++i) ASSERT_LT(damaged.starts[i], damaged.starts[i + 1]);
        const unwind_rule last = damaged.rules[damaged.indexes[damaged.count - 1]];
        EXPECT_EQ(last.cfa, 0) << "the last rule is a stop";
        munmap(damaged.memory, damaged.bytes);
    }
    EXPECT_GT(answered, 0u) << "some damaged copies still give rules without a table";
    munmap(copy, mapped);
}

}  // namespace
