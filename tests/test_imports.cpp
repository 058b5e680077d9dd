// Import redirection without a JVM: tracking switched on over the stand-in,
// a plainly built C++ library named for tracking, loaded before or after
// the redirection starts, on one thread or several. Each test is its own
// process, so each starts with nothing redirected.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bind_symbol.h"
#include "bookkeeping_tags.h"
#include "constructing.h"
#include "fake_jni_env.h"
#include "vorlap_imports.h"
#include "named_library.h"
#include "stand_in_jvm.h"
#include "stand_in_requests.h"
#include "vorlap/dbgmalloc.h"

namespace {

constexpr int category = 53;
constexpr int second_category = 54;

std::mutex said_lock;
std::vector<std::string> said;
void remember(const char* line) {
    std::lock_guard<std::mutex> hold(said_lock);
    said.emplace_back(line);
}
std::vector<std::string> linesAbout(const std::string& library) {
    std::lock_guard<std::mutex> hold(said_lock);
    std::vector<std::string> about;
    for (const std::string& line : said)
        if (line.find(" " + library + " ") != std::string::npos || line.find(" " + library + ":") != std::string::npos)
            about.push_back(line);
    return about;
}

void switchOn() {
    static vorlap_test::FakeJniEnv env(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(env.env());
    ASSERT_EQ(testjvm_count_calls(TESTJVM_CALLOC, vorlap::free_list_tag), 1u) << "tracking did not come on";
}

// The library's functions, looked up in the handle.
struct Named {
    void* handle = nullptr;
    decltype(&named_malloc) malloc_ = nullptr;
    decltype(&named_calloc) calloc_ = nullptr;
    decltype(&named_realloc) realloc_ = nullptr;
    decltype(&named_free) free_ = nullptr;
    decltype(&named_strdup) strdup_ = nullptr;
    decltype(&named_strndup) strndup_ = nullptr;
    decltype(&named_new) new_ = nullptr;
    decltype(&named_delete) delete_ = nullptr;
    decltype(&named_new_object) new_object = nullptr;
    decltype(&named_delete_object) delete_object = nullptr;
    decltype(&named_getline) getline_ = nullptr;
    decltype(&named_free_pointer) free_pointer = nullptr;
    decltype(&named_new_fails) new_fails = nullptr;
    decltype(&named_containers) containers = nullptr;
    decltype(&named_malloc_pointer) malloc_pointer = nullptr;
    decltype(&named_lookup_malloc) lookup_malloc = nullptr;
};

using vorlap_test::bind;

Named load(const char* path) {
    Named n;
    n.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(n.handle, nullptr) << dlerror();
    if (n.handle == nullptr) return n;
    bind(n.handle, "named_malloc", n.malloc_);
    bind(n.handle, "named_calloc", n.calloc_);
    bind(n.handle, "named_realloc", n.realloc_);
    bind(n.handle, "named_free", n.free_);
    bind(n.handle, "named_strdup", n.strdup_);
    bind(n.handle, "named_strndup", n.strndup_);
    bind(n.handle, "named_new", n.new_);
    bind(n.handle, "named_delete", n.delete_);
    bind(n.handle, "named_new_object", n.new_object);
    bind(n.handle, "named_delete_object", n.delete_object);
    bind(n.handle, "named_getline", n.getline_);
    bind(n.handle, "named_free_pointer", n.free_pointer);
    bind(n.handle, "named_new_fails", n.new_fails);
    bind(n.handle, "named_containers", n.containers);
    bind(n.handle, "named_malloc_pointer", n.malloc_pointer);
    bind(n.handle, "named_lookup_malloc", n.lookup_malloc);
    return n;
}

using vorlap_test::requestOf;

// "<file>+0x<offset>", the offset naming a place inside `function` of the
// library (its return address after a call), as addr2line would resolve it.
void expectTagInside(const void* block, const char* file, void* function, int expected_category) {
    testjvm_call call{};
    ASSERT_TRUE(requestOf(block, &call)) << "not a JVM block";
    EXPECT_EQ(call.category, expected_category);
    const std::string tag = call.tag;
    const std::string prefix = std::string(file) + "+0x";
    ASSERT_EQ(tag.compare(0, prefix.size(), prefix), 0) << tag;
    const uintptr_t offset = strtoull(tag.c_str() + prefix.size(), nullptr, 16);
    Dl_info info{};
    ASSERT_NE(dladdr(function, &info), 0);
    const uintptr_t at = reinterpret_cast<uintptr_t>(info.dli_fbase) + offset;
    Dl_info inside{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(at), &inside), 0);
    ASSERT_NE(inside.dli_sname, nullptr);
    EXPECT_EQ(inside.dli_saddr, info.dli_saddr) << tag << " resolves to " << inside.dli_sname;
}

bool isJvm(const void* block) { return testjvm_is_live(block) != 0; }

// Every form the library uses, checked for owner, category and tag.
void exerciseTracked(const Named& n, const char* file, int expected_category) {
    void* block = n.malloc_(100);
    expectTagInside(block, file, reinterpret_cast<void*>(n.malloc_), expected_category);
    block = n.realloc_(block, 5000);
    expectTagInside(block, file, reinterpret_cast<void*>(n.realloc_), expected_category);
    const size_t frees = testjvm_frees();
    free(block);  // this program's own free: routed by ownership
    EXPECT_GE(testjvm_frees(), frees + 1);  // other threads may free meanwhile

    void* from_null = n.realloc_(nullptr, 64);
    EXPECT_TRUE(isJvm(from_null)) << "realloc(NULL, n) is tracked";
    n.free_(from_null);
    void* zeroed = n.calloc_(4, 8);
    expectTagInside(zeroed, file, reinterpret_cast<void*>(n.calloc_), expected_category);
    EXPECT_EQ(static_cast<char*>(zeroed)[31], 0);
    n.free_(zeroed);

    char* copy = n.strdup_("copied");
    expectTagInside(copy, file, reinterpret_cast<void*>(n.strdup_), expected_category);
    EXPECT_STREQ(copy, "copied");
    char* prefix = n.strndup_("copied", 3);
    EXPECT_TRUE(isJvm(prefix));
    EXPECT_STREQ(prefix, "cop");
    free(copy);
    n.free_pointer()(prefix);  // free handed out as a value

    void* array = n.new_(300);
    expectTagInside(array, file, reinterpret_cast<void*>(n.new_), expected_category);
    n.delete_(array);
    void* object = n.new_object();
    EXPECT_TRUE(isJvm(object));
    n.delete_object(object);

    // getline into a buffer of the library's own: it grows through the
    // library (libc's getline would resize a JVM block).
    static char lines[] = "short\na much longer second line that outgrows the first buffer\n";
    const char* second_line = strchr(lines, '\n') + 1;
    FILE* text = fmemopen(lines, strlen(lines), "r");
    ASSERT_NE(text, nullptr);
    char* line = static_cast<char*>(n.malloc_(2));
    size_t capacity = 2;
    EXPECT_EQ(n.getline_(text, &line, &capacity), 6);
    EXPECT_EQ(n.getline_(text, &line, &capacity), static_cast<long>(strlen(second_line)));
    EXPECT_TRUE(isJvm(line));
    EXPECT_STREQ(line, second_line);
    fclose(text);
    free(line);

    EXPECT_EQ(n.new_fails(static_cast<size_t>(1) << 62), 1) << "nothrow gives null, new throws bad_alloc";
    EXPECT_EQ(n.containers(20), 20 * (50 * 40 + 49 * 50 / 2) + 3u);
}

TEST(Imports, TracksANamedLibraryLoadedAfterTheStartWithItsCategoryAndTags) {
    switchOn();
    ASSERT_EQ(vorlap_imports_track("libvorlap_named.so", category), 1);
    vorlap_imports_start(remember);
    void* own = malloc(32);
    EXPECT_FALSE(isJvm(own)) << "untracked objects allocate from libc";
    Named n = load(VORLAP_NAMED_LIBRARY);
    ASSERT_NE(n.handle, nullptr);
    const std::vector<std::string> lines = linesAbout("libvorlap_named.so");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("vorlap: tracking libvorlap_named.so under category 53", 0), 0u) << lines[0];
    exerciseTracked(n, "libvorlap_named.so", category);
    free(own);
    EXPECT_GT(vorlap_imports_slots_written(), 0u);
}

TEST(Imports, TracksANamedLibraryLoadedBeforeTheStart) {
    switchOn();
    Named n = load(VORLAP_NAMED_LIBRARY);
    ASSERT_NE(n.handle, nullptr);
    void* before = n.malloc_(40);  // libc's: nothing is redirected yet
    EXPECT_FALSE(isJvm(before));
    // Matched by DT_SONAME as well as by file name.
    ASSERT_EQ(vorlap_imports_track("libvorlap_named.so", category), 1);
    vorlap_imports_start(remember);
    exerciseTracked(n, "libvorlap_named.so", category);
    n.free_(before);  // a libc block released by the tracked library goes to libc
}

TEST(Imports, ALibraryThatAsksForUsableSizesIsNotTracked) {
    switchOn();
    ASSERT_EQ(vorlap_imports_track("libvorlap_usable_size.so", category), 1);
    ASSERT_EQ(vorlap_imports_track("libvorlap_never_loaded.so", second_category), 1);
    vorlap_imports_start(remember);
    void* handle = dlopen(VORLAP_USABLE_SIZE_LIBRARY, RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto usable = reinterpret_cast<size_t (*)(size_t)>(dlsym(handle, "usable_size_of_fresh"));
    ASSERT_NE(usable, nullptr);
    EXPECT_GE(usable(100), 100u) << "its blocks stay libc's, so libc can answer";
    // Another library's unload makes the next scan treat it again: it says
    // so once a load all the same.
    void* other = dlopen(VORLAP_TAIL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(other, nullptr) << dlerror();
    ASSERT_EQ(dlclose(other), 0);
    other = dlopen(VORLAP_TAIL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(other, nullptr) << dlerror();
    const std::vector<std::string> lines = linesAbout("libvorlap_usable_size.so");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "vorlap: not tracking libvorlap_usable_size.so: it imports malloc_usable_size");
    EXPECT_TRUE(linesAbout("libvorlap_never_loaded.so").empty()) << "a library that never loads says nothing";
}

TEST(Imports, DlopenKeepsItsResultsAndErrors) {
    const char* missing = "/nonexistent/libvorlap_missing.so";
    EXPECT_EQ(dlopen(missing, RTLD_NOW), nullptr);
    const std::string before = dlerror();
    switchOn();
    ASSERT_EQ(vorlap_imports_track("libvorlap_named.so", category), 1);
    vorlap_imports_start(remember);
    EXPECT_EQ(dlopen(missing, RTLD_NOW), nullptr);
    const char* after = dlerror();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(before, after);
    EXPECT_EQ(dlerror(), nullptr) << "read once, as without the redirection";
    // Loaded twice: one object, one line; RTLD_NOLOAD finds it.
    void* first = dlopen(VORLAP_NAMED_LIBRARY, RTLD_NOW);
    void* second = dlopen(VORLAP_NAMED_LIBRARY, RTLD_LAZY);
    EXPECT_EQ(first, second);
    EXPECT_EQ(dlopen(VORLAP_NAMED_LIBRARY, RTLD_NOW | RTLD_NOLOAD), first);
    EXPECT_EQ(dlerror(), nullptr);
    EXPECT_EQ(linesAbout("libvorlap_named.so").size(), 1u);
}

TEST(Imports, AnUnloadedLibraryIsTrackedAgainWhenItLoadsAgain) {
    switchOn();
    ASSERT_EQ(vorlap_imports_track("libvorlap_named.so", category), 1);
    vorlap_imports_start(remember);
    Named n = load(VORLAP_NAMED_LIBRARY);
    ASSERT_NE(n.handle, nullptr);
    void* kept = n.malloc_(64);
    ASSERT_TRUE(isJvm(kept));
    ASSERT_EQ(dlclose(n.handle), 0);
    const size_t frees = testjvm_frees();
    free(kept);  // outlives its library, still routed
    EXPECT_EQ(testjvm_frees(), frees + 1);
    Named again = load(VORLAP_NAMED_LIBRARY);
    ASSERT_NE(again.handle, nullptr);
    EXPECT_EQ(linesAbout("libvorlap_named.so").size(), 2u);
    exerciseTracked(again, "libvorlap_named.so", category);
}

TEST(Imports, LoadsOnSeveralThreadsWhileOthersAllocate) {
    switchOn();
    ASSERT_EQ(vorlap_imports_track("libvorlap_named.so", category), 1);
    ASSERT_EQ(vorlap_imports_track("libvorlap_named_second.so", second_category), 1);
    vorlap_imports_start(remember);
    std::atomic<bool> loaded{false};
    std::vector<std::thread> threads;
    Named first, second;
    threads.emplace_back([&] { first = load(VORLAP_NAMED_LIBRARY); });
    threads.emplace_back([&] { second = load(VORLAP_NAMED_SECOND_LIBRARY); });
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000 || !loaded.load(); ++i) {
                std::string s(100, 'x');  // libstdc++ and libc, redirected meanwhile
                void* p = malloc(50 + i % 200);
                free(p);
                if (i > 1000000) break;
            }
        });
    threads[0].join();
    threads[1].join();
    loaded = true;
    for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
    ASSERT_NE(first.handle, nullptr);
    ASSERT_NE(second.handle, nullptr);
    EXPECT_EQ(linesAbout("libvorlap_named.so").size(), 1u);
    EXPECT_EQ(linesAbout("libvorlap_named_second.so").size(), 1u);
    std::vector<std::thread> users;
    users.emplace_back([&] { exerciseTracked(first, "libvorlap_named.so", category); });
    users.emplace_back([&] { exerciseTracked(second, "libvorlap_named_second.so", second_category); });
    for (std::thread& u : users) u.join();
}

// ------------------------------------------------------------------------
// A product by one name, and every object: each library reached under a
// category of its own.
// ------------------------------------------------------------------------

template <typename F>
F symbolOf(void* handle, const char* name) {
    F function = reinterpret_cast<F>(dlsym(handle, name));
    EXPECT_NE(function, nullptr) << name;
    return function;
}

// The verbose line that says a library is tracked, or "".
std::string trackingLineOf(const std::string& library) {
    std::string found;
    for (const std::string& line : linesAbout(library))
        if (line.rfind("vorlap: tracking " + library + " under category ", 0) == 0) found = line;
    return found;
}

// The category a tracking line names, or -1.
int categoryIn(const std::string& line) {
    const std::string marker = " under category ";
    const size_t at = line.find(marker);
    return at == std::string::npos ? -1 : atoi(line.c_str() + at + marker.size());
}

void expectBlockUnder(void* block, const char* file, int expected_category) {
    testjvm_call call{};
    ASSERT_TRUE(requestOf(block, &call)) << file << ": not a JVM block";
    EXPECT_EQ(call.category, expected_category) << file;
    EXPECT_TRUE(std::string(call.tag).rfind(std::string(file) + "+0x", 0) == 0) << call.tag;
}

// What vorlap_imports_report_categories writes.
std::string categoryTable() {
    FILE* file = tmpfile();
    if (file == nullptr) return "";
    vorlap_imports_report_categories(fileno(file));
    rewind(file);
    std::string text;
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    fclose(file);
    return text;
}

// The runtimes under everything are left out of a product: none of them
// gets a line.
void expectRuntimesLeftOut() {
    for (const char* runtime : {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6"})
        EXPECT_TRUE(linesAbout(runtime).empty()) << runtime;
}

struct ProductCase {
    const char* name;
    std::vector<std::pair<const char*, int>> named;  // track= entries given before the product
    int first;
    int root, core, codec, image;  // the categories each library gets
};

const ProductCase product_cases[] = {
    {"NumberedInTheOrderReached", {}, 60, 60, 61, 62, 63},
    // 24 is the library's own; 26 a track= entry's, though its library never loads.
    {"SkippingBookkeepingAndNamedCategories", {{"libvorlap_never_loaded.so", 26}}, 23, 23, 25, 27, 28},
    // The codec keeps its own entry's category, and what it needs is reached through it.
    {"ANamedMemberKeepsItsCategory", {{"libvorlap_product_codec.so", 70}}, 60, 60, 61, 70, 62},
};

class ProductByOneName : public ::testing::TestWithParam<ProductCase> {};

TEST_P(ProductByOneName, EachLibraryItNeedsIsTrackedUnderACategoryOfItsOwn) {
    const ProductCase& c = GetParam();
    switchOn();
    for (const auto& [library, named_category] : c.named)
        ASSERT_EQ(vorlap_imports_track(library, named_category), 1);
    ASSERT_EQ(vorlap_imports_track_product("libvorlap_product.so", c.first, 1), 1);
    vorlap_imports_start(remember);
    void* product = dlopen(VORLAP_PRODUCT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(product, nullptr) << dlerror();

    const bool codec_named = c.codec == 70;
    const struct {
        const char* library;
        int category;
        const char* needed_by;
    } expected[] = {
        {"libvorlap_product.so", c.root, nullptr},
        {"libvorlap_product_core.so", c.core, "libvorlap_product.so"},
        {"libvorlap_product_codec.so", c.codec, codec_named ? nullptr : "libvorlap_product.so"},
        {"libvorlap_product_image.so", c.image, "libvorlap_product_codec.so"},
    };
    std::string table = "vorlap report: the libraries of the tracked categories\n    category  library\n";
    std::vector<std::pair<int, std::string>> rows;
    for (const auto& e : expected) {
        const std::string line = trackingLineOf(e.library);
        EXPECT_EQ(linesAbout(e.library).size(), 1u) << e.library;
        EXPECT_EQ(categoryIn(line), e.category) << line;
        const std::string tail = e.needed_by != nullptr ? std::string(", needed by ") + e.needed_by : ")";
        EXPECT_TRUE(line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            << line;
        char row[256];
        snprintf(row, sizeof row, "%12d  %s", e.category, e.library);
        rows.emplace_back(e.category, std::string(row) +
                                          (e.needed_by != nullptr ? std::string(" (needed by ") + e.needed_by + ")" : "") +
                                          "\n");
    }
    expectRuntimesLeftOut();

    // Each library's own requests are under its own category, tagged there.
    void* blocks[] = {symbolOf<void* (*)(size_t)>(product, "product_malloc")(40),
                      symbolOf<void* (*)(size_t)>(product, "product_core")(40),
                      symbolOf<void* (*)(size_t)>(product, "product_codec")(40),
                      symbolOf<void* (*)(size_t)>(product, "codec_image")(40)};
    for (size_t i = 0; i < 4; ++i) expectBlockUnder(blocks[i], expected[i].library, expected[i].category);
    symbolOf<void (*)(void*)>(product, "core_delete")(blocks[1]);
    for (void* block : {blocks[0], blocks[2], blocks[3]}) free(block);

    std::sort(rows.begin(), rows.end());
    for (const auto& row : rows) table += row.second;
    EXPECT_EQ(categoryTable(), table);
}

INSTANTIATE_TEST_SUITE_P(Imports, ProductByOneName, ::testing::ValuesIn(product_cases),
                         [](const ::testing::TestParamInfo<ProductCase>& info) { return info.param.name; });

// The codec (and the image library it needs) loaded first, before anything
// names it: routed like any other object. Loading the product reaches it
// then; its requests and its resizes from null are tracked from then on.
TEST(Imports, AMemberLoadedBeforeItsProductIsReachedWhenTheProductLoads) {
    switchOn();
    ASSERT_EQ(vorlap_imports_track_product("libvorlap_product.so", 60, 1), 1);
    vorlap_imports_start(remember);
    void* codec = dlopen(VORLAP_PRODUCT_CODEC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(codec, nullptr) << dlerror();
    const auto codec_malloc = symbolOf<void* (*)(size_t)>(codec, "codec_malloc");
    const auto codec_realloc = symbolOf<void* (*)(void*, size_t)>(codec, "codec_realloc");
    void* before = codec_malloc(24);
    void* resized_before = codec_realloc(nullptr, 24);
    EXPECT_FALSE(isJvm(before));
    EXPECT_FALSE(isJvm(resized_before));
    EXPECT_TRUE(linesAbout("libvorlap_product_codec.so").empty());

    void* product = dlopen(VORLAP_PRODUCT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(product, nullptr) << dlerror();
    EXPECT_EQ(categoryIn(trackingLineOf("libvorlap_product.so")), 60);
    EXPECT_EQ(categoryIn(trackingLineOf("libvorlap_product_codec.so")), 62);
    EXPECT_EQ(categoryIn(trackingLineOf("libvorlap_product_image.so")), 63);
    void* after = codec_malloc(24);
    expectBlockUnder(after, "libvorlap_product_codec.so", 62);
    void* resized_after = codec_realloc(nullptr, 24);
    expectBlockUnder(resized_after, "libvorlap_product_codec.so", 62);
    // A block from before stays libc's through the codec's own realloc.
    before = codec_realloc(before, 4096);
    EXPECT_FALSE(isJvm(before));
    for (void* block : {before, resized_before, after, resized_after}) free(block);

    // Unloaded and loaded again, every library keeps its number.
    ASSERT_EQ(dlclose(product), 0);
    ASSERT_EQ(dlclose(codec), 0);
    product = dlopen(VORLAP_PRODUCT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(product, nullptr) << dlerror();
    const std::vector<std::string> again = linesAbout("libvorlap_product_codec.so");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(categoryIn(again[1]), 62) << again[1];
    expectBlockUnder(symbolOf<void* (*)(size_t)>(product, "product_codec")(8), "libvorlap_product_codec.so", 62);
}

// What a library's constructors (and its dependency's) request while it
// loads: tracked when tracking names it before the load; the C library's
// when it is tracked too; libc's when it loaded before tracking started
// or has no _init to call the agent before its constructors (which the
// agent then says).
struct LoadTimeCase {
    const char* name;
    bool product;          // track-product= for the library, else track=
    const char* library;   // the entry's library
    const char* path;      // what is loaded
    bool before_start;     // loaded before the redirection starts
    int library_category;  // of the C++ library's blocks; -1: libc's
    int dependency_category;
    bool said_late;        // the agent says it tracked it only after its load
    bool later_tracked;    // the C library's requests after the load
};

const LoadTimeCase load_time_cases[] = {
    {"NamedLibrary", false, "libvorlap_constructing.so", VORLAP_CONSTRUCTING_LIBRARY, false, 53, -1, false, false},
    {"ProductWithItsDependency", true, "libvorlap_constructing.so", VORLAP_CONSTRUCTING_LIBRARY, false, 60, 61,
     false, true},
    {"NamedDependency", false, "libvorlap_constructing_dependency.so", VORLAP_CONSTRUCTING_LIBRARY, false, -1, 53,
     false, true},
    {"LoadedBeforeTrackingStarts", true, "libvorlap_constructing.so", VORLAP_CONSTRUCTING_LIBRARY, true, -1, -1, false,
     true},
    {"WithoutInit", false, "libvorlap_constructing_bare.so", VORLAP_CONSTRUCTING_BARE_LIBRARY, false, -1, -1, true,
     true},
};

class RequestsWhileALibraryLoads : public ::testing::TestWithParam<LoadTimeCase> {};

void expectConstructedBlock(void* block, const char* file, int expected_category, const char* which) {
    ASSERT_NE(block, nullptr) << which;
    if (expected_category < 0) {
        EXPECT_FALSE(isJvm(block)) << which << ": " << testjvm_tag_of(block);
        return;
    }
    SCOPED_TRACE(which);
    expectBlockUnder(block, file, expected_category);
}

TEST_P(RequestsWhileALibraryLoads, AreTrackedFromTheFirstConstructor) {
    const LoadTimeCase& c = GetParam();
    switchOn();
    ASSERT_EQ(c.product ? vorlap_imports_track_product(c.library, c.library_category < 0 ? 60 : c.library_category, 1)
                        : vorlap_imports_track(c.library, 53),
              1);
    void* handle = nullptr;
    if (c.before_start) handle = dlopen(c.path, RTLD_NOW | RTLD_LOCAL);
    vorlap_imports_start(remember);
    if (!c.before_start) handle = dlopen(c.path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();

    const bool bare = c.path == std::string(VORLAP_CONSTRUCTING_BARE_LIBRARY);
    std::vector<void*> held;
    if (!bare) {
        const auto block = symbolOf<void* (*)(int)>(handle, "constructed_block");
        const char* const which[] = {"new[]", "std::string", "malloc", "strdup"};
        for (int i = 0; i < 4; ++i) {
            expectConstructedBlock(block(i), "libvorlap_constructing.so", c.library_category, which[i]);
            held.push_back(block(i));
        }
        EXPECT_EQ(block(4), symbolOf<void* (*)()>(handle, "dependency_block")());
        EXPECT_EQ(block(5), nullptr);
    }
    const char* dependency = bare ? "libvorlap_constructing_bare.so" : "libvorlap_constructing_dependency.so";
    void* from_dependency = symbolOf<void* (*)()>(handle, "dependency_block")();
    expectConstructedBlock(from_dependency, dependency, c.dependency_category, "calloc");
    held.push_back(from_dependency);
    EXPECT_EQ(static_cast<const char*>(from_dependency)[36886], 0) << "calloc's block is zeroed";

    const std::string late = std::string("vorlap: tracking ") + c.library + " only after its load: its constructors ran untracked";
    const std::vector<std::string> lines = linesAbout(c.library);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), late), c.said_late ? 1 : 0) << late;
    // Requests after the load are tracked whichever way its constructors' went.
    void* after = symbolOf<void* (*)(size_t)>(handle, "dependency_malloc")(24);
    EXPECT_EQ(isJvm(after), c.later_tracked) << testjvm_tag_of(after);
    free(after);

    // Its destructors give every block back to the allocator that owns it.
    ASSERT_EQ(dlclose(handle), 0);
    for (void* block : held) EXPECT_FALSE(isJvm(block)) << "freed at unload";
}

INSTANTIATE_TEST_SUITE_P(Imports, RequestsWhileALibraryLoads, ::testing::ValuesIn(load_time_cases),
                         [](const ::testing::TestParamInfo<LoadTimeCase>& info) { return info.param.name; });

// Loads and unloads on several threads at once, each load's constructors
// tracked, while other threads request through a tracked library.
TEST(Imports, ConstructorsOfLoadsOnSeveralThreadsAreTracked) {
    switchOn();
    ASSERT_EQ(vorlap_imports_track("libvorlap_constructing.so", category), 1);
    ASSERT_EQ(vorlap_imports_track("libvorlap_named.so", second_category), 1);
    vorlap_imports_start(remember);
    const Named named = load(VORLAP_NAMED_LIBRARY);
    ASSERT_NE(named.handle, nullptr);
    std::atomic<int> untracked{0}, failed{0};
    std::atomic<bool> loading{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                void* handle = dlopen(VORLAP_CONSTRUCTING_LIBRARY, RTLD_NOW | RTLD_LOCAL);
                if (handle == nullptr) {
                    ++failed;
                    continue;
                }
                const auto block = reinterpret_cast<void* (*)(int)>(dlsym(handle, "constructed_block"));
                for (int b = 0; b < 4; ++b)
                    if (block == nullptr || !isJvm(block(b))) ++untracked;
                dlclose(handle);
            }
        });
    std::thread requester([&] {
        while (loading.load()) {
            void* block = named.malloc_(64);
            if (!isJvm(block)) ++untracked;
            named.free_(block);
        }
    });
    for (std::thread& t : threads) t.join();
    loading = false;
    requester.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(untracked.load(), 0);
}

// track-all: every object that imports a heap function, outside the
// runtimes, the JDK's directory (here the product's) and the program.
TEST(Imports, TrackAllTracksEachObjectOutsideTheRuntimesUnderACategoryOfItsOwn) {
    switchOn();
    const std::string product_path = VORLAP_PRODUCT_LIBRARY;
    vorlap_imports_runtime_directory(product_path.substr(0, product_path.rfind('/')).c_str());
    ASSERT_EQ(vorlap_imports_track("libvorlap_tail.so", 81), 1);
    ASSERT_EQ(vorlap_imports_track_all(80, 1), 1);
    vorlap_imports_start(remember);
    {
        std::lock_guard<std::mutex> hold(said_lock);
        EXPECT_TRUE(said.empty()) << "nothing loaded at the start is tracked: " << said[0];
    }
    Named named = load(VORLAP_NAMED_LIBRARY);
    ASSERT_NE(named.handle, nullptr);
    void* tail = dlopen(VORLAP_TAIL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(tail, nullptr) << dlerror();
    void* usable = dlopen(VORLAP_USABLE_SIZE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(usable, nullptr) << dlerror();
    void* neighbour = dlopen(VORLAP_NEIGHBOUR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(neighbour, nullptr) << dlerror();
    void* product = dlopen(VORLAP_PRODUCT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(product, nullptr) << dlerror();
    void* pool = dlopen(VORLAP_POOL_USER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pool, nullptr) << dlerror();

    EXPECT_EQ(categoryIn(trackingLineOf("libvorlap_named.so")), 80);
    EXPECT_EQ(categoryIn(trackingLineOf("libvorlap_tail.so")), 81) << "its own entry's";
    EXPECT_EQ(linesAbout("libvorlap_usable_size.so"),
              std::vector<std::string>{"vorlap: not tracking libvorlap_usable_size.so: it imports malloc_usable_size"});
    // 81 is taken, and a library that is not tracked takes no number.
    EXPECT_EQ(categoryIn(trackingLineOf("libvorlap_pool_user.so")), 82);
    // Neither imports a heap function: the pool defines its own operators.
    EXPECT_TRUE(linesAbout("libvorlap_pool_ops.so").empty());
    EXPECT_TRUE(linesAbout("libvorlap_neighbour.so").empty());
    for (const char* part : {"libvorlap_product.so", "libvorlap_product_core.so", "libvorlap_product_codec.so"})
        EXPECT_TRUE(linesAbout(part).empty()) << part << " lies in the JDK's directory";
    expectRuntimesLeftOut();
    exerciseTracked(named, "libvorlap_named.so", 80);
    void* from_product = symbolOf<void* (*)(size_t)>(product, "product_malloc")(16);
    EXPECT_FALSE(isJvm(from_product));
    free(from_product);
    void* own = malloc(16);
    EXPECT_FALSE(isJvm(own)) << "the program is left out";
    free(own);
    EXPECT_EQ(categoryTable(),
              "vorlap report: the libraries of the tracked categories\n    category  library\n"
              "          80  libvorlap_named.so (track-all)\n"
              "          81  libvorlap_tail.so\n"
              "          82  libvorlap_pool_user.so (track-all)\n");
}

// The product's first category leaves numbers for two of its four
// libraries. The other two are said not to be tracked once, however many
// loads come after, and their requests stay libc's.
TEST(Imports, AMemberWithoutACategoryIsSaidOnceWhateverLoadsAfterIt) {
    switchOn();
    ASSERT_EQ(vorlap_imports_track_product("libvorlap_product.so", INT_MAX - 1, 1), 1);
    vorlap_imports_start(remember);
    void* product = dlopen(VORLAP_PRODUCT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(product, nullptr) << dlerror();
    for (const char* later : {VORLAP_NEIGHBOUR_LIBRARY, VORLAP_TAIL_LIBRARY})
        ASSERT_NE(dlopen(later, RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();

    EXPECT_EQ(categoryIn(trackingLineOf("libvorlap_product.so")), INT_MAX - 1);
    EXPECT_EQ(categoryIn(trackingLineOf("libvorlap_product_core.so")), INT_MAX);
    for (const std::string refused : {"libvorlap_product_codec.so", "libvorlap_product_image.so"})
        EXPECT_EQ(linesAbout(refused),
                  std::vector<std::string>{"vorlap: not tracking " + refused + ": no category is left for it"});
    void* block = symbolOf<void* (*)(size_t)>(product, "product_codec")(16);
    EXPECT_FALSE(isJvm(block));
    free(block);
}

int countObject(struct dl_phdr_info*, size_t, void* count) {
    ++*static_cast<unsigned long long*>(count);
    return 0;
}

unsigned long long loadedObjects() {
    unsigned long long count = 0;
    dl_iterate_phdr(countObject, &count);
    return count;
}

// A load after a product's reads each loaded object a few times (the scans
// before the new object's constructors and after its load, the list that
// the members are found in, the pass over earlier members: four), not
// once for every library that each member needs: in a product of hundreds
// of objects, that made a load cost tens of milliseconds (here, 12 times
// the objects loaded).
TEST(Imports, ALoadAfterAProductReadsEachLoadedObjectAFewTimes) {
    switchOn();
    ASSERT_EQ(vorlap_imports_track_product("libvorlap_product.so", 60, 1), 1);
    vorlap_imports_start(remember);
    void* product = dlopen(VORLAP_PRODUCT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(product, nullptr) << dlerror();
    for (const char* later : {VORLAP_NEIGHBOUR_LIBRARY, VORLAP_TAIL_LIBRARY}) {
        const unsigned long long before = vorlap_objects_read();
        ASSERT_NE(dlopen(later, RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();
        const unsigned long long read = vorlap_objects_read() - before;
        EXPECT_LE(read, 6 * loadedObjects()) << later;
    }
    // The product's members are as they were.
    expectBlockUnder(symbolOf<void* (*)(size_t)>(product, "product_codec")(16), "libvorlap_product_codec.so", 62);
}

// What the new entries answer; each is checked before anything is added.
TEST(Imports, ProductAndTrackAllEntriesRefuseWhatTheyCannotServe) {
    struct {
        const char* what;
        int answer;
        int got;
    } cases[] = {
        {"a product without a name", VORLAP_TRACK_MALFORMED, vorlap_imports_track_product("", 60, 1)},
        {"a product's name of 128 bytes", VORLAP_TRACK_MALFORMED,
         vorlap_imports_track_product(std::string(128, 'p').c_str(), 60, 1)},
        {"a product from a negative category", VORLAP_TRACK_NEGATIVE,
         vorlap_imports_track_product("libp.so", -1, 1)},
        {"a product from category 24", VORLAP_TRACK_BOOKKEEPING, vorlap_imports_track_product("libp.so", 24, 1)},
        {"a product at frames 5", VORLAP_TRACK_FRAMES, vorlap_imports_track_product("libp.so", 60, 5)},
        {"track-all at frames 0", VORLAP_TRACK_FRAMES, vorlap_imports_track_all(80, 0)},
        {"track-all from category 24", VORLAP_TRACK_BOOKKEEPING, vorlap_imports_track_all(24, 1)},
        {"track-all from a negative category", VORLAP_TRACK_NEGATIVE, vorlap_imports_track_all(-5, 1)},
        {"a product", VORLAP_TRACK_TAKEN, vorlap_imports_track_product("libp.so", 60, 2)},
        {"the same product again", VORLAP_TRACK_TAKEN, vorlap_imports_track_product("libp.so", 60, 2)},
        {"the product from another category", VORLAP_TRACK_OTHER_CATEGORY,
         vorlap_imports_track_product("libp.so", 61, 2)},
        {"the product at other frames", VORLAP_TRACK_OTHER_FRAMES, vorlap_imports_track_product("libp.so", 60, 1)},
        {"the product's library by track=", VORLAP_TRACK_OTHER_ENTRY, vorlap_imports_track("libp.so", 60)},
        {"a library named by track=", VORLAP_TRACK_TAKEN, vorlap_imports_track("libq.so", 70)},
        {"that library as a product", VORLAP_TRACK_OTHER_ENTRY, vorlap_imports_track_product("libq.so", 70, 1)},
        {"track-all", VORLAP_TRACK_TAKEN, vorlap_imports_track_all(80, 1)},
        {"track-all again", VORLAP_TRACK_TAKEN, vorlap_imports_track_all(80, 1)},
        {"track-all from another category", VORLAP_TRACK_OTHER_ENTRY, vorlap_imports_track_all(90, 1)},
        {"track-all at other frames", VORLAP_TRACK_OTHER_ENTRY, vorlap_imports_track_all(80, 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.answer) << c.what;
    EXPECT_EQ(vorlap_imports_requested(), 3);
    EXPECT_EQ(vorlap_imports_category_of("libp.so"), 60);
    EXPECT_EQ(vorlap_imports_frames_of("libp.so"), 2);
}

// ------------------------------------------------------------------------
// Deployments that the redirection must leave as they were.
// ------------------------------------------------------------------------

template <typename F>
F symbolIn(void* handle, const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
}

// A library whose operators new and delete are a pool's, opened with
// RTLD_DEEPBIND so that its slots bind to the pool whatever the process
// has: its routed deletes must reach the pool, not free(), which aborts on
// a pool block; a tracked one's must reach the JVM for its own blocks.
class PoolOperators : public ::testing::TestWithParam<bool> {};

TEST_P(PoolOperators, ARoutedDeleteReachesTheOperatorTheSlotHeld) {
    const bool tracked = GetParam();
    switchOn();
    void* user = dlopen(VORLAP_POOL_USER_LIBRARY, RTLD_NOW | RTLD_DEEPBIND);
    ASSERT_NE(user, nullptr) << dlerror();
    const auto roundtrip = symbolIn<size_t (*)(int)>(user, "pool_user_roundtrip");
    const auto keep = symbolIn<void* (*)()>(user, "pool_user_keep");
    const auto release = symbolIn<void (*)(void*)>(user, "pool_user_release");
    const auto pool_owns = symbolIn<int (*)(const void*)>(user, "pool_owns");
    ASSERT_TRUE(roundtrip && keep && release && pool_owns);
    void* before = keep();  // the pool's, from before the redirection
    ASSERT_TRUE(pool_owns(before));
    ASSERT_EQ(vorlap_imports_track(tracked ? "libvorlap_pool_user.so" : "libvorlap_never_loaded.so", category), 1);
    vorlap_imports_start(remember);
    const size_t frees = testjvm_frees();
    EXPECT_EQ(roundtrip(50), 50u * (100 + 20 + 1) + 49u * 50 / 2);
    if (tracked)
        EXPECT_GT(testjvm_frees(), frees) << "its own blocks are the JVM's now";
    else
        EXPECT_EQ(testjvm_frees(), frees);
    void* after = keep();
    EXPECT_EQ(pool_owns(after), tracked ? 0 : 1);
    release(after);
    release(before);  // to the pool, tracked or not
}

INSTANTIATE_TEST_SUITE_P(Imports, PoolOperators, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Tracked" : "Untracked";
                         });

// free, realloc and malloc found with dlsym and dlvsym, by a routed
// library, an interposer and a tracked library; other lookups unchanged.
TEST(Imports, HeapFunctionsLookedUpAtRunTimeRouteAndOtherLookupsStayTheLoaders) {
    // Taken before the redirection: the loader's own answers.
    const auto real_dlsym = &dlsym;
    void* const libc_free = real_dlsym(RTLD_DEFAULT, "free");
    void* const libc_getpid = real_dlsym(RTLD_DEFAULT, "getpid");
    switchOn();
    ASSERT_EQ(vorlap_imports_track("libvorlap_named.so", category), 1);
    vorlap_imports_start(remember);
    Named n = load(VORLAP_NAMED_LIBRARY);
    ASSERT_NE(n.handle, nullptr);
    void* lookup = dlopen(VORLAP_LOOKUP_LIBRARY, RTLD_NOW);
    ASSERT_NE(lookup, nullptr) << dlerror();

    using release_function = void (*)(void*);
    const char* const releases[] = {"lookup_release_default", "lookup_release_next", "lookup_release_versioned"};
    for (const char* name : releases) {
        SCOPED_TRACE(name);
        const auto release = symbolIn<release_function>(lookup, name);
        ASSERT_NE(release, nullptr);
        char* tracked = n.strdup_("a tracked copy");
        ASSERT_TRUE(isJvm(tracked));
        const size_t frees = testjvm_frees();
        release(tracked);
        EXPECT_EQ(testjvm_frees(), frees + 1) << "a tracked block looked-up free released";
        release(malloc(24));  // libc's own, back to libc
    }
    const auto resize = symbolIn<void* (*)(void*, size_t)>(lookup, "lookup_resize_default");
    void* grown = resize(n.malloc_(16), 4096);
    EXPECT_TRUE(isJvm(grown));
    free(grown);

    // Lookups that are not of heap functions, or that fail, are the loader's.
    EXPECT_EQ(symbolIn<void* (*)()>(lookup, "lookup_next_getpid")(), libc_getpid);
    EXPECT_EQ(symbolIn<void* (*)()>(lookup, "lookup_missing")(), nullptr);
    const char* error = dlerror();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("vorlap_no_such_symbol"), std::string::npos) << error;
    EXPECT_EQ(dlerror(), nullptr);
    EXPECT_EQ(symbolIn<void* (*)()>(lookup, "lookup_next_missing")(), nullptr);
    EXPECT_NE(dlerror(), nullptr);

    // An interposer's next free is libc's: its forwarding cannot come back.
    void* interposer = dlopen(VORLAP_INTERPOSER_LIBRARY, RTLD_NOW);
    ASSERT_NE(interposer, nullptr) << dlerror();
    EXPECT_EQ(symbolIn<void* (*)()>(interposer, "interposer_next_free")(), libc_free);

    // A tracked library's own lookup gives its tracked malloc.
    void* looked_up = n.lookup_malloc()(48);
    testjvm_call call{};
    ASSERT_TRUE(requestOf(looked_up, &call));
    EXPECT_EQ(call.category, category);
    n.free_(looked_up);
}

// A bare name opened by a library is searched through that library's own
// runpath or rpath ($ORIGIN/neighbours), not the redirection's.
class CallersSearch : public ::testing::TestWithParam<const char*> {};

TEST_P(CallersSearch, ABareNameIsFoundThroughTheCallersPath) {
    switchOn();
    ASSERT_EQ(vorlap_imports_track("libvorlap_never_loaded.so", category), 1);
    vorlap_imports_start(remember);
    void* opener = dlopen(GetParam(), RTLD_NOW);
    ASSERT_NE(opener, nullptr) << dlerror();
    const auto open = symbolIn<void* (*)(const char*, int)>(opener, "opener_open");
    ASSERT_NE(open, nullptr);
    void* neighbour = open("libvorlap_neighbour.so", RTLD_NOW);
    ASSERT_NE(neighbour, nullptr) << dlerror();
    EXPECT_EQ(symbolIn<int (*)()>(neighbour, "neighbour_answer")(), 42);
    EXPECT_EQ(open("libvorlap_neighbour.so", RTLD_NOW | RTLD_NOLOAD), neighbour);
    EXPECT_EQ(open("libvorlap_no_such_neighbour.so", RTLD_NOW), nullptr);
    const char* error = dlerror();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("libvorlap_no_such_neighbour.so"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Imports, CallersSearch,
                         ::testing::Values(VORLAP_OPENER_RUNPATH_LIBRARY, VORLAP_OPENER_RPATH_LIBRARY),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return info.index == 0 ? "Runpath" : "Rpath";
                         });

TEST(Imports, ANamedLibraryWithoutHeapImportsSaysSo) {
    switchOn();
    ASSERT_EQ(vorlap_imports_track("libvorlap_neighbour.so", category), 1);
    vorlap_imports_start(remember);
    void* neighbour = dlopen(VORLAP_NEIGHBOUR_LIBRARY, RTLD_NOW);
    ASSERT_NE(neighbour, nullptr) << dlerror();
    EXPECT_EQ(linesAbout("libvorlap_neighbour.so"),
              std::vector<std::string>{
                  "vorlap: tracking libvorlap_neighbour.so under category 53: it imports no heap function"});
}

// A call into a tracked set from outside its object: "<file>!<function><"
// and then where the call came from, here in the program.
std::string fromHere(const char* file, const char* function) {
    char path[4096] = "";
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string program = length > 0 ? std::string(path, static_cast<size_t>(length)) : "";
    return std::string(file) + "!" + function + "<" + program.substr(program.rfind('/') + 1) + "+0x";
}

bool startsWith(const char* text, const std::string& prefix) {
    return text != nullptr && std::string(text).rfind(prefix, 0) == 0;
}

// A closed library's live blocks keep their tags' text; a library loaded
// after it, at the same code offsets and the same tracked index, gets tags
// of its own.
TEST(Imports, TagsStayTrueAcrossAnUnload) {
    switchOn();
    ASSERT_EQ(vorlap_imports_track("libvorlap_named.so", category), 1);
    ASSERT_EQ(vorlap_imports_track("libvorlap_named_second.so", second_category), 1);
    vorlap_imports_start(remember);
    Named first = load(VORLAP_NAMED_LIBRARY);
    ASSERT_NE(first.handle, nullptr);
    void* at_offset = first.malloc_(64);
    void* by_pointer = first.malloc_pointer()(64);  // called from here
    ASSERT_TRUE(isJvm(at_offset) && isJvm(by_pointer));
    ASSERT_EQ(dlclose(first.handle), 0);
    Named second = load(VORLAP_NAMED_SECOND_LIBRARY);
    ASSERT_NE(second.handle, nullptr);
    void* second_at_offset = second.malloc_(64);
    void* second_by_pointer = second.malloc_pointer()(64);

    EXPECT_TRUE(startsWith(testjvm_tag_of(at_offset), "libvorlap_named.so+0x")) << testjvm_tag_of(at_offset);
    EXPECT_TRUE(startsWith(testjvm_tag_of(by_pointer), fromHere("libvorlap_named.so", "malloc")))
        << testjvm_tag_of(by_pointer);
    EXPECT_TRUE(startsWith(testjvm_tag_of(second_at_offset), "libvorlap_named_second.so+0x"))
        << testjvm_tag_of(second_at_offset);
    EXPECT_TRUE(startsWith(testjvm_tag_of(second_by_pointer), fromHere("libvorlap_named_second.so", "malloc")))
        << testjvm_tag_of(second_by_pointer);
    for (void* block : {at_offset, by_pointer, second_at_offset, second_by_pointer}) free(block);
}

// A wrapper that tail-calls the heap leaves its caller's return address:
// the tag names the library whose slot the call came through, the function,
// and the caller's place, which lies in this program.
TEST(Imports, ATailCallIsTaggedWithItsLibraryAndItsCaller) {
    switchOn();
    ASSERT_EQ(vorlap_imports_track("libvorlap_tail.so", category), 1);
    vorlap_imports_start(remember);
    void* handle = dlopen(VORLAP_TAIL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    void* (*tail_malloc)(size_t) = nullptr;
    void* (*tail_calloc)(size_t, size_t) = nullptr;
    char* (*tail_strdup)(const char*) = nullptr;
    void* (*inner_malloc)(size_t) = nullptr;
    bind(handle, "tail_malloc", tail_malloc);
    bind(handle, "tail_calloc", tail_calloc);
    bind(handle, "tail_strdup", tail_strdup);
    bind(handle, "inner_malloc", inner_malloc);
    ASSERT_TRUE(tail_malloc && tail_calloc && tail_strdup && inner_malloc);
    Dl_info program{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&fromHere), &program), 0);
    const struct {
        const char* function;
        void* block;
    } cases[] = {{"malloc", tail_malloc(40)}, {"calloc", tail_calloc(2, 8)}, {"strdup", tail_strdup("tail")}};
    for (const auto& c : cases) {
        ASSERT_TRUE(isJvm(c.block)) << c.function;
        const std::string tag = testjvm_tag_of(c.block);
        const std::string prefix = fromHere("libvorlap_tail.so", c.function);
        ASSERT_TRUE(startsWith(tag.c_str(), prefix)) << tag;
        // The caller's offset is a return address in this program.
        const uintptr_t offset = strtoull(tag.c_str() + prefix.size(), nullptr, 16);
        Dl_info caller{};
        ASSERT_NE(dladdr(static_cast<char*>(program.dli_fbase) + offset - 1, &caller), 0) << tag;
        EXPECT_EQ(caller.dli_fbase, program.dli_fbase) << tag;
        testjvm_call call{};
        ASSERT_TRUE(requestOf(c.block, &call));
        EXPECT_EQ(call.category, category);
        free(c.block);
    }
    void* inner = inner_malloc(16);
    EXPECT_TRUE(startsWith(testjvm_tag_of(inner), "libvorlap_tail.so+0x")) << testjvm_tag_of(inner);
    free(inner);
}

// libstdc++ tracked: the stand-in builds a std::string under its own lock
// for every request, through libstdc++'s operator new and so through its
// tracked malloc. That request must go to libc's malloc, not back into the
// allocator (which would wait for its own lock for ever).
TEST(ImportsDeathTest, RequestsFromInsideTheJvmAllocatorGoToTheSlotsFunction) {
    EXPECT_EXIT(
        {
            alarm(30);
            switchOn();
            if (vorlap_imports_track("libstdc++.so.6", second_category) != 1) _exit(2);
            vorlap_imports_start(remember);
            auto* text = new std::string(300, 's');  // libstdc++'s operator new, its malloc tracked
            testjvm_call call{};
            const bool tracked = requestOf(text->data(), &call) && call.category == second_category &&
                                 std::string(call.tag).rfind("libstdc++.so.6+0x", 0) == 0;
            delete text;
            _exit(tracked ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
