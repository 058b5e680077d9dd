// Call chains and libstdc++'s own allocations, through the import
// redirection without a JVM: a plainly built C++ library named for tracking
// with one to four frames, over the stand-in. Each test is its own process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "bookkeeping_tags.h"
#include "fake_jni_env.h"
#include "vorlap_imports.h"
#include "stand_in_jvm.h"
#include "stand_in_requests.h"
#include "vorlap/dbgmalloc.h"

namespace {

constexpr int category = 61;
const char chain_file[] = "libvorlap_chain.so";

// The environment is static so that it outlives the call. A failed ASSERT leaves only this
// function; the caller goes on.
void switchOn() {
    static vorlap_test::FakeJniEnv env(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(env.env());
    ASSERT_EQ(testjvm_count_calls(TESTJVM_CALLOC, vorlap::free_list_tag), 1u) << "tracking did not come on";
}

// The library's functions, null until load finds them by name. via calls the function it is given,
// which lets a test put a frame of its own between two of the library's.
struct Chain {
    void* handle = nullptr;
    void* (*outer_a)(size_t) = nullptr;
    void* (*outer_b)(size_t) = nullptr;
    void* (*via)(void* (*)(size_t), size_t) = nullptr;
    std::string* (*grown_string)(size_t) = nullptr;
    const char* (*string_data)(const std::string*) = nullptr;
    void (*delete_string)(std::string*) = nullptr;
    int (*reserve_fails)(size_t) = nullptr;
};

Chain load(const char* path) {
    Chain c;
    c.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(c.handle, nullptr) << dlerror();
    if (c.handle == nullptr) return c;
    // Looked up through this handle because the tracked and the untracked library export the same
    // names and can be loaded together.
    c.outer_a = reinterpret_cast<decltype(c.outer_a)>(dlsym(c.handle, "chain_outer_a"));
    c.outer_b = reinterpret_cast<decltype(c.outer_b)>(dlsym(c.handle, "chain_outer_b"));
    c.via = reinterpret_cast<decltype(c.via)>(dlsym(c.handle, "chain_via"));
    c.grown_string = reinterpret_cast<decltype(c.grown_string)>(dlsym(c.handle, "chain_grown_string"));
    c.string_data = reinterpret_cast<decltype(c.string_data)>(dlsym(c.handle, "chain_string_data"));
    c.delete_string = reinterpret_cast<decltype(c.delete_string)>(dlsym(c.handle, "chain_delete_string"));
    c.reserve_fails = reinterpret_cast<decltype(c.reserve_fails)>(dlsym(c.handle, "chain_reserve_fails"));
    EXPECT_TRUE(c.outer_a && c.outer_b && c.via && c.grown_string && c.string_data && c.delete_string &&
                c.reserve_fails);
    return c;
}

Chain startTracking(int frames) {
    switchOn();
    EXPECT_EQ(vorlap_imports_track_frames(chain_file, category, frames), VORLAP_TRACK_TAKEN);
    vorlap_imports_start(nullptr);
    return load(VORLAP_CHAIN_LIBRARY);
}

using vorlap_test::requestOf;

struct Frame {
    std::string file;  // empty: the frame before's
    // Counted from the object's load address, to which functionAt adds it.
    uintptr_t offset;
};

// "<file>+0x<offset>" then "<+0x<offset>" or "<<file>+0x<offset>".
std::vector<Frame> framesOf(const std::string& tag) {
    // For example, lib.so+0x1a0<+0x2b4 gives {lib.so, 0x1a0} and {empty, 0x2b4}. A part without
    // +0x empties the whole result, so a malformed tag fails the callers' checks on the number of
    // frames.
    std::vector<Frame> frames;
    size_t at = 0;
    // With <=, a tag that ends in < still yields one last, empty part, which is refused. After a
    // proper last part, at is size + 1 and the loop ends.
    while (at <= tag.size()) {
        size_t end = tag.find('<', at);
        if (end == std::string::npos) end = tag.size();
        const std::string part = tag.substr(at, end - at);
        // Searched from the right, since a file name may contain a plus itself, as libstdc++ does.
        const size_t plus = part.rfind("+0x");
        if (plus == std::string::npos) return {};
        frames.push_back({part.substr(0, plus), strtoull(part.c_str() + plus + 3, nullptr, 16)});
        at = end + 1;
    }
    return frames;
}

// The function of `file` (a loaded object) holding offset, as dladdr says.
std::string functionAt(const std::string& file, uintptr_t offset, void* any_symbol_of_file) {
    Dl_info info{};
    // The known symbol serves only to find where the object is loaded.
    if (dladdr(any_symbol_of_file, &info) == 0) return "?";
    EXPECT_NE(strstr(info.dli_fname, file.c_str()), nullptr) << info.dli_fname << " is not " << file;
    Dl_info inside{};
    if (dladdr(reinterpret_cast<char*>(info.dli_fbase) + offset, &inside) == 0 || inside.dli_sname == nullptr)
        return "?";
    return inside.dli_sname;
}

// Returns a copy, which stays usable after the block is released or the library closed. Every test
// that reads a tag here has the category checked along with it.
std::string tagOf(const void* block) {
    testjvm_call call{};
    EXPECT_TRUE(requestOf(block, &call)) << "not a JVM block";
    EXPECT_EQ(call.category, category);
    return call.tag;
}

TEST(CallChains, TwoFramesNameEachCallerOfAWrapper) {
    Chain c = startTracking(2);
    void* a = c.outer_a(40);
    void* b = c.outer_b(40);
    // Another size along the same path: the chain alone must decide the tag, so 40 and 48 bytes
    // have to get the same one.
    void* a_again = c.outer_a(48);
    const std::string tag_a = tagOf(a), tag_b = tagOf(b);
    const std::vector<Frame> frames_a = framesOf(tag_a), frames_b = framesOf(tag_b);
    ASSERT_EQ(frames_a.size(), 2u) << tag_a;
    ASSERT_EQ(frames_b.size(), 2u) << tag_b;
    EXPECT_EQ(frames_a[0].file, chain_file);
    EXPECT_EQ(frames_a[1].file, "") << "the same object as the frame before it";
    EXPECT_EQ(frames_a[0].offset, frames_b[0].offset) << "both through the wrapper's one call";
    EXPECT_EQ(functionAt(chain_file, frames_a[1].offset, (void*)c.outer_a), "chain_outer_a") << tag_a;
    EXPECT_EQ(functionAt(chain_file, frames_b[1].offset, (void*)c.outer_b), "chain_outer_b") << tag_b;
    // One stable string per chain.
    testjvm_call first{}, again{};
    ASSERT_TRUE(requestOf(a, &first));
    ASSERT_TRUE(requestOf(a_again, &again));
    EXPECT_STREQ(first.tag, again.tag);
    free(a);
    free(b);
    free(a_again);
}

// The same two callers, now impossible to tell apart, since the one recorded frame lies in the
// wrapper they share.
TEST(CallChains, OneFrameIsTheCallingLineAlone) {
    Chain c = startTracking(1);
    void* a = c.outer_a(40);
    void* b = c.outer_b(40);
    const std::string tag_a = tagOf(a);
    EXPECT_EQ(tag_a, tagOf(b)) << "both tags name the wrapper's call";
    EXPECT_EQ(tag_a.find('<'), std::string::npos);
    const std::vector<Frame> frames = framesOf(tag_a);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].file, chain_file);
    free(a);
    free(b);
}

void* callBackIn(size_t n);
// via takes a bare function pointer with no room for context, so callBackIn reaches the library
// through this global. It points at a test's local Chain and must be set before via is called.
Chain* loaded;
__attribute__((noinline)) void* callBackIn(size_t n) {
    void* block = loaded->outer_b(n);
    // Work after the call keeps this function on the stack while outer_b runs. Were the call its
    // last action, it could be compiled as a jump and the frame would be missing from the chain;
    // inlining would lose it as well, hence noinline.
    static volatile int after;
    after = after + 1;
    return block;
}

TEST(CallChains, FourFramesNameAFrameInAnotherObject) {
    Chain c = startTracking(4);
    loaded = &c;
    void* block = c.via(callBackIn, 72);
    const std::string tag = tagOf(block);
    const std::vector<Frame> frames = framesOf(tag);
    ASSERT_EQ(frames.size(), 4u) << tag;
    // wrapAlloc < chain_outer_b < this program's callBackIn < chain_via
    EXPECT_EQ(frames[0].file, chain_file);
    EXPECT_EQ(frames[1].file, "");
    EXPECT_EQ(functionAt(chain_file, frames[1].offset, (void*)c.outer_b), "chain_outer_b") << tag;
    EXPECT_EQ(frames[2].file, "test_call_chains") << tag;
    // Written out again although frame 0 names the same file: a frame leaves its file out only
    // when the frame just before it lies in the same object.
    EXPECT_EQ(frames[3].file, chain_file) << tag;
    EXPECT_EQ(functionAt(chain_file, frames[3].offset, (void*)c.via), "chain_via") << tag;
    free(block);
}

TEST(CallChains, StringGrowthOfATrackedLibraryIsTrackedWhereItGrew) {
    Chain c = startTracking(1);
    // Far more characters than a string can store inside itself, so the text needs a heap buffer.
    std::string* text = c.grown_string(5000);
    const char* data = c.string_data(text);
    ASSERT_TRUE(testjvm_is_live(data)) << "libstdc++'s buffer for the library is the JVM's";
    const std::vector<Frame> frames = framesOf(tagOf(data));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].file, chain_file);
    // The frame must be the library's function that made the string grow, not the place inside
    // libstdc++ that asked for the memory.
    EXPECT_EQ(functionAt(chain_file, frames[0].offset, (void*)c.grown_string), "chain_grown_string");
    EXPECT_EQ(text->size(), 5000u);
    // 4999 % 26 is 7, so the last character is h.
    EXPECT_EQ((*text)[4999], static_cast<char>('a' + 4999 % 26));
    c.delete_string(text);
}

TEST(CallChains, StringGrowthWithTwoFramesNamesTheLibraryAndItsCaller) {
    Chain c = startTracking(2);
    std::string* text = c.grown_string(3000);
    const std::string tag = tagOf(c.string_data(text));
    const std::vector<Frame> frames = framesOf(tag);
    ASSERT_EQ(frames.size(), 2u) << tag;
    EXPECT_EQ(functionAt(chain_file, frames[0].offset, (void*)c.grown_string), "chain_grown_string");
    EXPECT_EQ(frames[1].file, "test_call_chains") << tag;
    c.delete_string(text);
}

// libstdc++ serves three users here, so the owner of a buffer has to follow from who made the
// string grow, not from libstdc++ being the one that asks.
TEST(CallChains, StringGrowthElsewhereStaysLibcs) {
    Chain tracked = startTracking(2);
    Chain untracked = load(VORLAP_CHAIN_UNTRACKED_LIBRARY);
    std::string* theirs = untracked.grown_string(5000);
    EXPECT_FALSE(testjvm_is_live(untracked.string_data(theirs))) << "an untracked library's string";
    std::string own;
    for (int i = 0; i < 5000; ++i) own.push_back('x');
    EXPECT_FALSE(testjvm_is_live(own.data())) << "this program's own string";
    std::string* ours = tracked.grown_string(5000);
    EXPECT_TRUE(testjvm_is_live(tracked.string_data(ours)));
    // Each released wherever it came from.
    untracked.delete_string(theirs);
    tracked.delete_string(ours);
}

int handler_calls;
// operator new calls the installed handler and tries again, for as long as there is one. By
// removing itself the handler lets the second failure throw std::bad_alloc; if it stayed, a
// request that cannot be met would loop forever.
void countingNewHandler() {
    ++handler_calls;
    std::set_new_handler(nullptr);
}

TEST(CallChains, LibstdcxxOperatorsKeepTheirSemanticsOnBothSides) {
    Chain tracked = startTracking(1);
    Chain untracked = load(VORLAP_CHAIN_UNTRACKED_LIBRARY);
    // 2 to the power of 61 bytes is more than a 64-bit process can map, so the request is sure to
    // fail.
    const size_t huge = static_cast<size_t>(1) << 61;
    for (Chain* c : {&tracked, &untracked}) {
        handler_calls = 0;
        // Installed anew in each round, because the handler took itself out in the round before.
        std::set_new_handler(countingNewHandler);
        EXPECT_EQ(c->reserve_fails(huge), 1) << "std::bad_alloc reached the library";
        EXPECT_EQ(handler_calls, 1) << "the new-handler ran once";
    }
    std::set_new_handler(nullptr);
}

TEST(CallChains, AReloadedLibraryGetsChainsOfItsOwn) {
    Chain first = startTracking(3);
    void* block = first.outer_a(24);
    const std::string before = tagOf(block);
    free(block);
    dlclose(first.handle);
    // Loaded again without being named again: the first naming has to hold. The library may land
    // at another address, so the new tag is resolved against second, not first.
    Chain second = load(VORLAP_CHAIN_LIBRARY);
    block = second.outer_a(24);
    const std::string after = tagOf(block);
    const std::vector<Frame> frames = framesOf(after);
    ASSERT_EQ(frames.size(), 3u) << after;
    EXPECT_EQ(functionAt(chain_file, frames[1].offset, (void*)second.outer_a), "chain_outer_a") << after;
    EXPECT_EQ(framesOf(before).size(), 3u) << before;
    free(block);
}

// The verbose lines of a test that asks for them.
std::vector<std::string>* said;
// The callback carries no context, so it writes to the vector that said points to; said must be
// set before collect is passed on.
void collect(const char* line) { said->push_back(line); }

// The count that the VM-death line gives a refusal reason, 0 without one.
unsigned long refusedFor(const std::string& line, const std::string& reason) {
    // In a line with "; refused: no .eh_frame_hdr 2" the reason is found behind the marker and
    // strtoul reads 2. Searching from the marker on keeps the same words earlier in the line from
    // matching.
    const size_t refused = line.find("; refused: ");
    if (refused == std::string::npos) return 0;
    const size_t at = line.find(reason + " ", refused);
    return at == std::string::npos ? 0 : strtoul(line.c_str() + at + reason.size() + 1, nullptr, 10);
}

TEST(CallChains, AnObjectWithoutAnUnwindTableIsCountedByItsReason) {
    std::vector<std::string> lines;
    said = &lines;
    // The steps of startTracking are done by hand, since that passes no callback for the verbose
    // lines and loads the ordinary library.
    switchOn();
    ASSERT_EQ(vorlap_imports_track_frames(chain_file, category, 2), VORLAP_TRACK_TAKEN);
    vorlap_imports_start(collect);
    vorlap_imports_report_chains();
    ASSERT_FALSE(lines.empty());
    // Other objects in the process may have been refused for the same reason already, so the
    // difference is what counts: 0 must become 1, and 2 must become 3.
    const unsigned long before = refusedFor(lines.back(), "no .eh_frame_hdr");
    void* handle = dlopen(VORLAP_CHAIN_NO_HEADER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    vorlap_imports_report_chains();
    EXPECT_EQ(refusedFor(lines.back(), "no .eh_frame_hdr"), before + 1) << lines.back();
    EXPECT_NE(lines.back().find(" call chains tagged; "), std::string::npos) << lines.back();
    // lines ends with this test, so the global must not go on pointing at it.
    said = nullptr;
}

}  // namespace
