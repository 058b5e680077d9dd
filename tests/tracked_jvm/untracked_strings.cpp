// A plainly built C++ JNI library that nobody names for tracking: its
// strings, grown by libstdc++'s own code, stay libc's while a tracked
// library's in the same process are the JVM's.
#include <dlfcn.h>
#include <jni.h>

#include <string>
#include <vector>

extern "C" JNIEXPORT jlong JNICALL Java_TrackedLibraries_untrackedJvmOwned(JNIEnv*, jclass) {
    // Looked up, not linked: the library is built plainly.
    using is_live_fn = int (*)(const void*);
    const auto is_live = reinterpret_cast<is_live_fn>(dlsym(RTLD_DEFAULT, "testjvm_is_live"));
    if (is_live == nullptr) return -1;
    std::vector<std::string> texts(64);
    long owned = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        for (size_t k = 0; k < 200 + i * 10; ++k) texts[i].push_back(static_cast<char>('a' + k % 26));
        owned += is_live(texts[i].data()) != 0;
    }
    return owned;
}
