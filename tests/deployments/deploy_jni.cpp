// The JNI library of Deployments.java, built plainly: each mode is one way
// in which a product's native code meets the heap, through the libraries
// whose paths the Java program passes on.
#include <dlfcn.h>
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::string failed(const std::string& why) { return "failed: " + why; }

// The library must export name: dlsym gives null for a missing symbol, and the callers call the
// result without a test.
template <typename F>
F symbolIn(void* handle, const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
}

using strdup_function = char* (*)(const char*);
using malloc_function = void* (*)(size_t);
using release_function = void (*)(void*);

struct Node {
    Node* next;
    char payload[64];
};

// new and delete of objects compiled here: with a pool's operators
// preloaded, the pool's blocks.
std::string pool() {
    // Counts the nodes released, 200 rounds of 50, so the answer is "ok 10000".
    size_t count = 0;
    for (int round = 0; round < 200; ++round) {
        Node* list = nullptr;
        for (int i = 0; i < 50; ++i) list = new Node{list, {}};
        // From 100 to 299 bytes, a new size each round, allocated and released while that round's
        // 50 nodes are live.
        char* bytes = new char[100 + round];
        delete[] bytes;
        while (list != nullptr) {
            // Read before the delete, since the link lies inside the node being released.
            Node* next = list->next;
            delete list;
            list = next;
            ++count;
        }
    }
    return "ok " + std::to_string(count);
}

// A tracked library's copies, released through free looked up at run time.
std::string lookup(const std::vector<std::string>& paths) {
    // Order matters: the first path is the library that makes the copies, the second the one whose
    // functions release them.
    void* named = dlopen(paths.at(0).c_str(), RTLD_NOW);
    void* lookups = dlopen(paths.at(1).c_str(), RTLD_NOW);
    if (named == nullptr || lookups == nullptr) return failed(dlerror());
    const auto copy = symbolIn<strdup_function>(named, "named_strdup");
    size_t length = 0;
    for (const char* name : {"lookup_release_default", "lookup_release_next", "lookup_release_versioned"}) {
        const auto release = symbolIn<release_function>(lookups, name);
        for (int i = 0; i < 100; ++i) {
            char* text = copy("a tracked copy, released elsewhere");
            // Measured while the copy is still live. Each copy has 34 characters, so 300 of them
            // and the final 21 make "ok 10221".
            length += strlen(text);
            release(text);
            // A block requested here follows each copy through the same release function, so that
            // function meets blocks of two different callers in turn.
            release(malloc(32));
        }
    }
    // RTLD_DEFAULT takes the first free in the global search order, so a preloaded definition is
    // found ahead of libc's.
    release_function direct = reinterpret_cast<release_function>(dlsym(RTLD_DEFAULT, "free"));
    char* text = copy("and one released here");
    length += strlen(text);
    direct(text);
    return "ok " + std::to_string(length);
}

std::string deepbind(const std::vector<std::string>& paths) {
    // With RTLD_DEEPBIND the library's symbols are looked up in itself and its dependencies before
    // the global scope, so a preloaded malloc is no longer the first one found.
    void* deep = dlopen(paths.at(0).c_str(), RTLD_NOW | RTLD_DEEPBIND);
    if (deep == nullptr) return failed(dlerror());
    return "ok " + std::to_string(symbolIn<long (*)(int)>(deep, "deep_work")(500));
}

// A library opened with RTLD_DEEPBIND and tracked, its blocks released
// here and there.
std::string deepbindTracked(const std::vector<std::string>& paths) {
    void* named = dlopen(paths.at(0).c_str(), RTLD_NOW | RTLD_DEEPBIND);
    if (named == nullptr) return failed(dlerror());
    const auto copy = symbolIn<strdup_function>(named, "named_strdup");
    const auto release = symbolIn<release_function>(named, "named_free");
    size_t length = 0;
    for (int i = 0; i < 200; ++i) {
        char* text = copy("copied under deep binding");
        length += strlen(text);
        // Even turns release through the library and odd turns through this object's free, 100
        // blocks each. At 25 characters a copy the answer is "ok 5000".
        if (i % 2 == 0) release(text); else free(text);
    }
    return "ok " + std::to_string(length);
}

std::string neighbour(const std::vector<std::string>& paths) {
    void* opener = dlopen(paths.at(0).c_str(), RTLD_NOW);
    if (opener == nullptr) return failed(dlerror());
    // The name has no slash, so it is searched for and not taken as a path. glibc's search uses
    // the RUNPATH of the object that calls dlopen, which is why the request goes through the
    // opener and is not made here.
    void* found = symbolIn<void* (*)(const char*, int)>(opener, "opener_open")("libvorlap_neighbour.so", RTLD_NOW);
    if (found == nullptr) return failed(dlerror());
    return "ok " + std::to_string(symbolIn<int (*)()>(found, "neighbour_answer")());
}

// Blocks of a library that is then closed, and of a library with the same
// code loaded after it: the stand-in reads each block's tag text now.
std::string reload(const std::vector<std::string>& paths) {
    const auto tag_of = reinterpret_cast<const char* (*)(const void*)>(dlsym(RTLD_DEFAULT, "testjvm_tag_of"));
    if (tag_of == nullptr) return failed("no stand-in allocator");
    void* first = dlopen(paths.at(0).c_str(), RTLD_NOW);
    if (first == nullptr) return failed(dlerror());
    void* at_offset = symbolIn<malloc_function>(first, "named_malloc")(64);
    // Two calls in one: the library hands out a function pointer, and that pointer is then called
    // for 64 bytes.
    void* by_pointer = symbolIn<malloc_function (*)()>(first, "named_malloc_pointer")()(64);
    // Closed while its two blocks are live and before the second library is opened, so the loader
    // may map the second where the first was.
    dlclose(first);
    void* second = dlopen(paths.at(1).c_str(), RTLD_NOW);
    if (second == nullptr) return failed(dlerror());
    void* second_at_offset = symbolIn<malloc_function>(second, "named_malloc")(64);
    void* second_by_pointer = symbolIn<malloc_function (*)()>(second, "named_malloc_pointer")()(64);
    std::string tags;
    // The answer lists four tags in this order: the first library's direct and by-pointer blocks,
    // then the second's. Each tag is copied into the string before its block is freed.
    for (void* block : {at_offset, by_pointer, second_at_offset, second_by_pointer}) {
        const char* tag = tag_of(block);
        tags += std::string(" ") + (tag != nullptr ? tag : "(untracked)");
        free(block);
    }
    return "ok" + tags;
}

// C and C++ heap work here and in a tracked library, blocks crossing.
std::string work(const std::vector<std::string>& paths) {
    // The library is optional: with no paths, text is both made and released here.
    void* named = paths.empty() ? nullptr : dlopen(paths.at(0).c_str(), RTLD_NOW);
    long total = 0;
    for (int round = 0; round < 50; ++round) {
        std::map<std::string, std::vector<int>> table;
        for (int i = 0; i < 100; ++i) table["key number " + std::to_string(i % 37)].push_back(i);
        // One round adds 571: 37 keys with 471 characters between them, and 100 numbers. With the
        // 16 characters of text, 50 rounds without a library give 29350.
        for (const auto& entry : table) total += static_cast<long>(entry.first.size() + entry.second.size());
        char* text = strdup("a copy made here");
        text = static_cast<char*>(realloc(text, 4096));
        // realloc keeps the contents, so the length is still that of the short string, not 4096.
        total += static_cast<long>(strlen(text));
        if (named != nullptr) {
            char* theirs = symbolIn<strdup_function>(named, "named_strdup")("a copy made there");
            total += static_cast<long>(strlen(theirs));
            free(theirs);
            // The blocks cross over: the library's copy was freed here, and this object's resized
            // copy is released there.
            symbolIn<release_function>(named, "named_free")(text);
            total += static_cast<long>(symbolIn<size_t (*)(int)>(named, "named_containers")(2));
        } else {
            free(text);
        }
    }
    return "ok " + std::to_string(total);
}

std::string report() {
    using visitor = void (*)(int, const void*, void*);
    const auto categories = reinterpret_cast<void (*)(visitor, void*)>(dlsym(RTLD_DEFAULT, "testjvm_visit_categories"));
    if (categories == nullptr) return "";
    std::string out;
    // The lambda captures nothing, so it converts to a plain function pointer; the string travels
    // through the void pointer.
    categories([](int category, const void*, void* to) { *static_cast<std::string*>(to) += " " + std::to_string(category); },
               &out);
    return " categories" + out;
}

// Armed by the "exit" mode: a static destructor's request at exit, live
// when the report is written (kept where the compiler cannot drop it).
bool allocate_at_exit = false;
void* volatile kept_at_exit = nullptr;
// The destructor uses only two globals that are constant-initialised and have no destructors, so
// both are still valid when it runs. The block is never freed.
struct AtExit {
    ~AtExit() {
        if (allocate_at_exit) kept_at_exit = malloc(40961);
    }
} at_exit;

}  // namespace

// The tag of a block, then the block freed.
extern "C" JNIEXPORT jstring JNICALL Java_Deployments_tagOfAndFree(JNIEnv* env, jclass, jlong block) {
    const auto tag_of = reinterpret_cast<const char* (*)(const void*)>(dlsym(RTLD_DEFAULT, "testjvm_tag_of"));
    void* address = reinterpret_cast<void*>(static_cast<intptr_t>(block));
    const char* tag = tag_of != nullptr && address != nullptr ? tag_of(address) : nullptr;
    // The tag text is copied before the block is freed. A zero address skips the lookup, answers
    // "(untracked)" and makes the free a no-op.
    const std::string answer = std::string("ok ") + (tag != nullptr ? tag : "(untracked)");
    free(address);
    return env->NewStringUTF(answer.c_str());
}

extern "C" JNIEXPORT jstring JNICALL Java_Deployments_run(JNIEnv* env, jclass, jstring mode_text, jobjectArray paths_array) {
    const char* chars = env->GetStringUTFChars(mode_text, nullptr);
    // Copied, because chars is invalid once released.
    const std::string mode = chars;
    env->ReleaseStringUTFChars(mode_text, chars);
    std::vector<std::string> paths;
    for (jsize i = 0, n = env->GetArrayLength(paths_array); i < n; ++i) {
        auto path = static_cast<jstring>(env->GetObjectArrayElement(paths_array, i));
        const char* text = env->GetStringUTFChars(path, nullptr);
        paths.emplace_back(text);
        env->ReleaseStringUTFChars(path, text);
        // Dropped on each turn, so the number of local references does not grow with the array.
        env->DeleteLocalRef(path);
    }
    std::string answer;
    if (mode == "pool") answer = pool();
    else if (mode == "lookup") answer = lookup(paths);
    else if (mode == "deepbind") answer = deepbind(paths);
    else if (mode == "deepbind-tracked") answer = deepbindTracked(paths);
    else if (mode == "neighbour") answer = neighbour(paths);
    else if (mode == "reload") answer = reload(paths);
    else if (mode == "exit") {
        // Only sets the flag; the request itself waits for the destructor of at_exit.
        allocate_at_exit = true;
        answer = "ok";
    }
    else if (mode == "work") {
        answer = work(paths);
        answer += report();  // after the work: operands of + are unsequenced
    }
    else answer = failed("unknown mode " + mode);
    return env->NewStringUTF(answer.c_str());
}
