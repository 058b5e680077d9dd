// Import redirection without a JVM: tracking switched on over the stand-in,
// a plainly built C++ library named for tracking, loaded before or after
// the redirection starts, on one thread or several. Each test is its own
// process, so each starts with nothing redirected.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_jni_env.h"
#include "import_redirect.h"
#include "named_library.h"
#include "stand_in_jvm.h"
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
    ASSERT_EQ(testjvm_count_calls(TESTJVM_CALLOC, "vorlap/dbgmalloc:170"), 1u) << "tracking did not come on";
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
};

template <typename F>
void bind(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    ASSERT_NE(out, nullptr) << name;
}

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
    return n;
}

// The stand-in's latest request that produced block.
bool requestOf(const void* block, testjvm_call* found) {
    bool any = false;
    testjvm_call call;
    for (size_t i = 0, n = testjvm_call_count(); i < n; ++i)
        if (testjvm_call_at(i, &call) && call.op != TESTJVM_FREE && call.result == block) {
            *found = call;
            any = true;
        }
    return any;
}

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
    EXPECT_EQ(linesAbout("libvorlap_named.so").size(), 2u) << said.size() << " " << said.back();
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

}  // namespace
