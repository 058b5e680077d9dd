// A tracked library's aligned requests, through the import redirection
// without a JVM: each form tracked under the library's category, aligned,
// inside a JVM block; released and resized by ownership wherever that
// happens; and the C library's own answers to what it refuses. Each test
// is its own process.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "aligned_library.h"
#include "bind_symbol.h"
#include "bookkeeping_tags.h"
#include "fake_jni_env.h"
#include "stand_in_jvm.h"
#include "vorlap/dbgmalloc.h"
#include "vorlap_imports.h"

namespace {

constexpr int category = 63;
const char file[] = "libvorlap_aligned.so";

// The library's entry points, null until startTracking binds them. Each type is taken from the
// declaration in aligned_library.h, so the pointers follow a changed signature there. A test
// checks handle before it calls through any of them.
struct Aligned {
    void* handle = nullptr;
    decltype(&aligned_posix_memalign) posix_memalign_ = nullptr;
    decltype(&aligned_aligned_alloc) aligned_alloc_ = nullptr;
    decltype(&aligned_memalign) memalign_ = nullptr;
    decltype(&aligned_valloc) valloc_ = nullptr;
    decltype(&aligned_pvalloc) pvalloc_ = nullptr;
    decltype(&aligned_new) new_ = nullptr;
    decltype(&aligned_new_array) new_array_ = nullptr;
    decltype(&aligned_new_nothrow) new_nothrow_ = nullptr;
    decltype(&aligned_delete) delete_ = nullptr;
    decltype(&aligned_delete_sized) delete_sized_ = nullptr;
    decltype(&aligned_delete_array) delete_array_ = nullptr;
    decltype(&aligned_realloc) realloc_ = nullptr;
    decltype(&aligned_free) free_ = nullptr;
};

using vorlap_test::bind;

// Tracking on, the library named, then loaded.
Aligned startTracking() {
    // Static, so that the environment outlives this call: the wrappers are handed its env pointer.
    static vorlap_test::FakeJniEnv env(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(env.env());
    // One calloc under free_list_tag is the sign that tracking came on. These checks are EXPECTs
    // because gtest's ASSERT macros return without a value, which a function returning Aligned
    // does not allow.
    EXPECT_EQ(testjvm_count_calls(TESTJVM_CALLOC, vorlap::free_list_tag), 1u) << "tracking did not come on";
    EXPECT_EQ(vorlap_imports_track(file, category), VORLAP_TRACK_TAKEN);
    vorlap_imports_start(nullptr);
    Aligned a;
    a.handle = dlopen(VORLAP_ALIGNED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(a.handle, nullptr) << dlerror();
    // Without a handle there is nothing to bind; the null pointers go back and the test stops at
    // its own ASSERT on handle.
    if (a.handle == nullptr) return a;
    bind(a.handle, "aligned_posix_memalign", a.posix_memalign_);
    bind(a.handle, "aligned_aligned_alloc", a.aligned_alloc_);
    bind(a.handle, "aligned_memalign", a.memalign_);
    bind(a.handle, "aligned_valloc", a.valloc_);
    bind(a.handle, "aligned_pvalloc", a.pvalloc_);
    bind(a.handle, "aligned_new", a.new_);
    bind(a.handle, "aligned_new_array", a.new_array_);
    bind(a.handle, "aligned_new_nothrow", a.new_nothrow_);
    bind(a.handle, "aligned_delete", a.delete_);
    bind(a.handle, "aligned_delete_sized", a.delete_sized_);
    bind(a.handle, "aligned_delete_array", a.delete_array_);
    bind(a.handle, "aligned_realloc", a.realloc_);
    bind(a.handle, "aligned_free", a.free_);
    return a;
}

// The stand-in's latest request whose block holds [address, address + size).
bool jvmBlockHolding(const void* address, size_t size, testjvm_call* found) {
    const char* at = static_cast<const char*>(address);
    bool any = false;
    testjvm_call call;
    for (size_t i = 0, n = testjvm_call_count(); i < n; ++i) {
        // A release offers no block and a refused request has a null result, so neither can hold
        // the address.
        if (!testjvm_call_at(i, &call) || call.op == TESTJVM_FREE || call.result == nullptr) continue;
        const char* start = static_cast<const char*>(call.result);
        // The whole range must fit, not just its first byte. In a JVM block of 164 bytes at
        // 0x1010, which ends at 0x10b4, 100 bytes at 0x1040 end at 0x10a4 and fit; 120 bytes would
        // end at 0x10b8 and not.
        if (at >= start && at + size <= start + call.count * call.size) {
            *found = call;
            // The search goes on, so the newest block wins where an address was reused. Released
            // blocks stay in the log, so a match alone does not say that the block is live.
            any = true;
        }
    }
    return any;
}

// Whether the JVM was asked, since call `since` of its log, to release or
// resize away block (its address may be handed out again afterwards).
bool wentBack(const void* block, size_t since) {
    testjvm_call call;
    // block must be the JVM's own address, as expectTracked returns it, not the aligned address
    // inside the block.
    for (size_t i = since, n = testjvm_call_count(); i < n; ++i)
        if (testjvm_call_at(i, &call) && (call.op == TESTJVM_FREE || call.op == TESTJVM_REALLOC) && call.block == block)
            return true;
    return false;
}

// Tracked where it should be: aligned, inside a live JVM block of the
// library's category whose tag lies in the library. The JVM block.
void* expectTracked(const void* block, size_t alignment, size_t size, const std::string& form) {
    SCOPED_TRACE(form + " at " + std::to_string(alignment));
    EXPECT_NE(block, nullptr);
    if (block == nullptr) return nullptr;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
    testjvm_call call{};
    EXPECT_TRUE(jvmBlockHolding(block, size, &call)) << "no JVM block holds it";
    EXPECT_EQ(call.category, category);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(call.tag).rfind(std::string(file) + "+0x", 0), 0u) << call.tag;
    EXPECT_TRUE(testjvm_is_live(call.result));
    // Writes every byte that was asked for, to use the block to its full size. A test that
    // compares contents has to write its own pattern after this call.
    memset(const_cast<void*>(block), 0x5a, size);
    // The start of the JVM's block, which may lie below the aligned address; wentBack compares
    // against this one.
    return call.result;
}

TEST(AlignedImports, EveryFormIsTrackedAlignedAndReleasedByItsPair) {
    Aligned a = startTracking();
    ASSERT_NE(a.handle, nullptr);
    size_t mark = 0;
    // A multiple of none of the alignments below, so no form is helped by a size that happens to
    // fit.
    const size_t size = 100;
    for (size_t alignment : {size_t{16}, size_t{64}, size_t{256}, size_t{4096}}) {
        void* block = nullptr;
        ASSERT_EQ(a.posix_memalign_(&block, alignment, size), 0);
        void* jvm = expectTracked(block, alignment, size, "posix_memalign");
        // Taken just before the release, so a release of the same address in an earlier round
        // cannot be mistaken for this one.
        mark = testjvm_call_count();
        free(block);  // this program's free: routed by ownership
        EXPECT_TRUE(wentBack(jvm, mark));

        block = a.aligned_alloc_(alignment, size);
        jvm = expectTracked(block, alignment, size, "aligned_alloc");
        mark = testjvm_call_count();
        a.free_(block);  // the library's own free
        EXPECT_TRUE(wentBack(jvm, mark));

        block = a.memalign_(alignment, size);
        jvm = expectTracked(block, alignment, size, "memalign");
        mark = testjvm_call_count();
        free(block);
        EXPECT_TRUE(wentBack(jvm, mark));

        block = a.new_(size, alignment);
        jvm = expectTracked(block, alignment, size, "operator new");
        mark = testjvm_call_count();
        a.delete_(block, alignment);
        EXPECT_TRUE(wentBack(jvm, mark));

        block = a.new_array_(size, alignment);
        jvm = expectTracked(block, alignment, size, "operator new[]");
        mark = testjvm_call_count();
        a.delete_array_(block, alignment);
        EXPECT_TRUE(wentBack(jvm, mark));

        block = a.new_nothrow_(size, alignment);
        jvm = expectTracked(block, alignment, size, "operator new nothrow");
        mark = testjvm_call_count();
        // The nothrow form's block goes to the sized delete, so each of the three aligned deletes
        // is used once per alignment.
        a.delete_sized_(block, size, alignment);
        EXPECT_TRUE(wentBack(jvm, mark));
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* block = a.valloc_(size);
    void* jvm = expectTracked(block, page, size, "valloc");
    mark = testjvm_call_count();
    free(block);
    EXPECT_TRUE(wentBack(jvm, mark));
    block = a.pvalloc_(size);
    // pvalloc rounds the size up: with pages of 4096 bytes, a request for 100 must give 4096
    // usable bytes, so the full page is looked for and written.
    jvm = expectTracked(block, page, page, "pvalloc");  // whole pages
    mark = testjvm_call_count();
    free(block);
    EXPECT_TRUE(wentBack(jvm, mark));
}

TEST(AlignedImports, AResizeKeepsTheContentsWhereverItHappens) {
    Aligned a = startTracking();
    ASSERT_NE(a.handle, nullptr);
    size_t mark = 0;
    // Resized here (this program's realloc, routed), larger.
    char* block = static_cast<char*>(a.aligned_alloc_(64, 200));
    void* jvm = expectTracked(block, 64, 200, "aligned_alloc");
    mark = testjvm_call_count();
    // Written only now because expectTracked has filled the block with 0x5a.
    for (int i = 0; i < 200; ++i) block[i] = static_cast<char>(i);
    char* grown = static_cast<char*>(realloc(block, 5000));
    ASSERT_NE(grown, nullptr);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(grown[i], static_cast<char>(i)) << i;
    EXPECT_TRUE(testjvm_is_live(grown)) << "a tracked block";
    // A resize may reach the JVM as a realloc of the old block or as a free of it; wentBack
    // accepts both.
    EXPECT_TRUE(wentBack(jvm, mark));
    free(grown);
    // Resized by the library, smaller, under its own category and tag.
    block = static_cast<char*>(a.memalign_(128, 300));
    jvm = expectTracked(block, 128, 300, "memalign");
    mark = testjvm_call_count();
    for (int i = 0; i < 300; ++i) block[i] = static_cast<char>(3 * i);
    char* shrunk = static_cast<char*>(a.realloc_(block, 100));
    ASSERT_NE(shrunk, nullptr);
    // Only the first 100 bytes outlive the shrink. Values wrap, as 3 * 90 = 270 becomes 14, but
    // both sides take the same cast.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(shrunk[i], static_cast<char>(3 * i)) << i;
    testjvm_call call{};
    ASSERT_TRUE(jvmBlockHolding(shrunk, 100, &call));
    EXPECT_EQ(call.category, category);
    EXPECT_TRUE(wentBack(jvm, mark));
    a.free_(shrunk);
    // realloc(p, 0) releases it.
    block = static_cast<char*>(a.aligned_alloc_(256, 64));
    jvm = expectTracked(block, 256, 64, "aligned_alloc");
    mark = testjvm_call_count();
    // A null answer could also mean a failed resize that left the block alone, so the log is
    // checked for the release too.
    EXPECT_EQ(realloc(block, 0), nullptr);
    EXPECT_TRUE(wentBack(jvm, mark));
}

TEST(AlignedImports, LibcAlignedBlocksStayLibcsBesideTrackedOnes) {
    Aligned a = startTracking();
    ASSERT_NE(a.handle, nullptr);
    // Held to the end of the test, so that the C library's blocks are made, resized and released
    // while a tracked one is live.
    void* tracked = a.aligned_alloc_(64, 64);
    expectTracked(tracked, 64, 64, "aligned_alloc");
    // This program's own aligned requests are libc's, and go back there.
    for (size_t alignment : {size_t{64}, size_t{4096}}) {
        // This count must stand still through the realloc and the free below; a rise would mean
        // that a block of the C library's had been handed to the JVM.
        const size_t frees = testjvm_frees();
        void* own = aligned_alloc(alignment, 128);
        ASSERT_NE(own, nullptr);
        testjvm_call call{};
        EXPECT_FALSE(jvmBlockHolding(own, 128, &call));
        void* grown = realloc(own, 4096);
        ASSERT_NE(grown, nullptr);
        EXPECT_FALSE(jvmBlockHolding(grown, 4096, &call));
        free(grown);
        EXPECT_EQ(testjvm_frees(), frees);
    }
    a.free_(tracked);
}

// Aligned blocks made and released on many threads at once, beside this
// program's own (the C library's) aligned blocks released through the
// library: each goes back to the allocator that owns it. A release that
// missed an aligned address would hand the C library an address it never
// gave out; one that missed a JVM block would leave it live.
TEST(AlignedImports, ManyThreadsAtOnceReleaseEachBlockToItsOwner) {
    Aligned a = startTracking();
    ASSERT_NE(a.handle, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&a, &wrong, t] {
            // Each thread holds up to 16 blocks: one made in round i is released in round i + 16,
            // so blocks of many alignments are live together.
            char* held[16] = {};
            for (int i = 0; i < 4000; ++i) {
                char*& slot = held[i % 16];
                if (slot != nullptr) a.free_(slot);
                // Alignments run from 64 to 64 << 6 = 4096, sizes from 48 to 247. Round 9 shifts
                // by 2 and asks for 57 bytes at 256. As 7 and 16 share no factor, every slot meets
                // each alignment.
                const size_t alignment = size_t{64} << (i % 7), size = 48 + static_cast<size_t>(i % 200);
                slot = static_cast<char*>(t % 2 == 0 ? a.aligned_alloc_(alignment, size) : aligned_alloc(alignment, size));
                if (slot == nullptr || reinterpret_cast<uintptr_t>(slot) % alignment != 0) {
                    ++wrong;
                    // The failure is already counted; an empty slot makes the later rounds and the
                    // final sweep pass over it.
                    slot = nullptr;
                    continue;
                }
                slot[0] = slot[size - 1] = static_cast<char>(i);
            }
            for (char* block : held)
                if (block != nullptr) a.free_(block);
        });
    // The threads hold a and wrong by reference, so they must end before either goes away, and the
    // totals are final only after that.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    testjvm_totals totals{};
    ASSERT_TRUE(testjvm_category_totals(category, &totals));
    // Only the threads with an even t ask the library: 0, 2, 4 and 6, with 4000 requests each,
    // make 16000. The odd threads' blocks must add nothing.
    EXPECT_EQ(totals.total_blocks, 4u * 4000u) << "each of the library's requests reached the JVM";
    EXPECT_EQ(totals.live_blocks, 0u);
}

// The library's request against this program's own (the C library's) for
// the same arguments: the same answer.
TEST(AlignedImports, RefusalsAreTheCLibrarys) {
    Aligned a = startTracking();
    ASSERT_NE(a.handle, nullptr);
    // The alignments are wrong in different ways: 3 is no power of two, 4 is one but smaller than
    // a 64-bit pointer, 24 is a multiple of 8 but no power of two. With 64 it is the size that
    // cannot be met: adding 64 to SIZE_MAX - 8 unchecked would wrap round to 55.
    const struct {
        size_t alignment, size;
    } posix_cases[] = {{3, 8}, {4, 8}, {24, 8}, {0, 8}, {64, SIZE_MAX - 8}, {size_t{1} << 63, 8}};
    for (const auto& c : posix_cases) {
        SCOPED_TRACE("posix_memalign " + std::to_string(c.alignment) + ", " + std::to_string(c.size));
        void* ours = nullptr;
        void* theirs = nullptr;
        // posix_memalign reports an error by its return value, so that is compared here, where the
        // forms below need errno.
        const int ours_answer = a.posix_memalign_(&ours, c.alignment, c.size);
        const int their_answer = posix_memalign(&theirs, c.alignment, c.size);
        EXPECT_EQ(ours_answer, their_answer);
        EXPECT_EQ(ours == nullptr, theirs == nullptr);
        free(ours);
        free(theirs);
    }
    // Some rows may succeed, as memalign may round an alignment of 48 up, so the expected answer
    // comes from the C library in the same run. valloc and pvalloc take no alignment; their 0 only
    // fills the column.
    const struct {
        const char* form;
        size_t alignment, size;
    } cases[] = {{"aligned_alloc", 64, SIZE_MAX - 8}, {"aligned_alloc", 24, 48}, {"aligned_alloc", 0, 48},
                 {"memalign", size_t{1} << 63, 8}, {"memalign", 64, SIZE_MAX - 8}, {"memalign", 48, 16},
                 {"valloc", 0, SIZE_MAX - 8}, {"pvalloc", 0, SIZE_MAX - 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.form) + " " + std::to_string(c.alignment) + ", " + std::to_string(c.size));
        const std::string form = c.form;
        errno = 0;
        void* ours = form == "aligned_alloc" ? a.aligned_alloc_(c.alignment, c.size)
                     : form == "memalign"    ? a.memalign_(c.alignment, c.size)
                     : form == "valloc"      ? a.valloc_(c.size)
                                             : a.pvalloc_(c.size);
        // Saved at once, because the second request starts by clearing errno.
        const int ours_errno = errno;
        errno = 0;
        void* theirs = form == "aligned_alloc" ? aligned_alloc(c.alignment, c.size)
                       : form == "memalign"    ? memalign(c.alignment, c.size)
                       : form == "valloc"      ? valloc(c.size)
                                               : pvalloc(c.size);
        const int their_errno = errno;
        EXPECT_EQ(ours == nullptr, theirs == nullptr);
        // After a success errno says nothing dependable, so it is compared only for refusals.
        if (theirs == nullptr) {
            EXPECT_EQ(ours_errno, their_errno);
        }
        free(ours);
        free(theirs);
    }
    // The operators have no C library twin to compare with; the C++ rules decide: null from the
    // nothrow form, std::bad_alloc from the other.
    EXPECT_EQ(a.new_nothrow_(SIZE_MAX - 8, 64), nullptr);
    EXPECT_THROW(a.new_(SIZE_MAX - 8, 64), std::bad_alloc);
}

}  // namespace
