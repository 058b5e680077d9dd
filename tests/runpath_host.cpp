// Loads <directory>/libvorlap.so, turns tracking on with a fake JNIEnv and
// reports where libjvm.so was loaded from. Exit status 0 when a tracked
// block came from that libjvm.so.
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>

#include <string>

#include "fake_jni_env.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <directory holding libvorlap.so and libjvm.so>\n", argv[0]);
        return 2;
    }
    const std::string library = std::string(argv[1]) + "/libvorlap.so";
    // RTLD_LOCAL keeps the library's names out of the global scope, so its three functions are
    // looked up through this handle.
    void* vorlap = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (vorlap == nullptr) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto switchover = reinterpret_cast<void (*)(JNIEnv*)>(dlsym(vorlap, "setInitialisationCompleteForWrappers"));
    auto allocate = reinterpret_cast<void* (*)(size_t, const char*, int)>(dlsym(vorlap, "dbgMalloc"));
    auto release = reinterpret_cast<void (*)(void*)>(dlsym(vorlap, "dbgFree"));
    if (switchover == nullptr || allocate == nullptr || release == nullptr) return 1;

    vorlap_test::FakeJniEnv fake(vorlap_test::propertyValue("true"));
    switchover(fake.env());

    // RTLD_NOLOAD loads nothing: a handle comes back only when libjvm.so is already in the
    // process, so null means that neither the dlopen nor the switch-over above brought it in.
    void* jvm = dlopen("libjvm.so", RTLD_NOW | RTLD_NOLOAD);
    if (jvm == nullptr) {
        fprintf(stderr, "libjvm.so was not loaded\n");
        return 1;
    }
    char origin[4096] = {};
    dlinfo(jvm, RTLD_DI_ORIGIN, origin);
    printf("libjvm.so loaded from %s\n", origin);

    auto is_live = reinterpret_cast<int (*)(const void*)>(dlsym(jvm, "testjvm_is_live"));
    void* block = allocate(64, "runpath_host.cpp:44", 7);
    // The question has to come before the release, while the block is still allocated. A libjvm.so
    // without testjvm_is_live counts as untracked and gives status 1.
    const bool tracked = is_live != nullptr && block != nullptr && is_live(block);
    release(block);
    return tracked ? 0 : 1;
}
