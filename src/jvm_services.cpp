#include "jvm_services.h"

#include <dlfcn.h>

namespace vorlap {

JvmAllocateFn JVM_RawAllocate_Category_fp = nullptr;
JvmReallocFn JVM_RawRealloc_Category_fp = nullptr;
JvmCallocFn JVM_RawCalloc_Category_fp = nullptr;
JvmFreeFn JVM_RawFree_fp = nullptr;
JvmProcessorCountFn JVM_ActiveProcessorCount_fp = nullptr;

namespace {

template <typename Fn>
Fn lookup(void* handle, const char* name) {
    // dlsym returns an object pointer; POSIX guarantees it converts to a
    // function pointer.
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

}  // namespace

// The name looked up and the pointer's type come from one prototype of the
// contract.
#define VORLAP_LOOKUP(handle, function) lookup<decltype(&function)>(handle, #function)

void loadSymbols() {
    // Inside a JVM, libjvm.so is already loaded and this finds it by soname.
    // A failed open leaves a null handle, which dlsym reads as the process's
    // default scope. The handle is never closed: the pointers outlive it.
    void* handle = dlopen("libjvm.so", RTLD_NOW);
    JVM_RawAllocate_Category_fp = VORLAP_LOOKUP(handle, JVM_RawAllocateInCategory);
    JVM_RawRealloc_Category_fp = VORLAP_LOOKUP(handle, JVM_RawReallocInCategory);
    JVM_RawCalloc_Category_fp = VORLAP_LOOKUP(handle, JVM_RawCallocInCategory);
    JVM_RawFree_fp = VORLAP_LOOKUP(handle, JVM_RawFree);
    JVM_ActiveProcessorCount_fp = VORLAP_LOOKUP(handle, JVM_ActiveProcessorCount);
}

#undef VORLAP_LOOKUP

}  // namespace vorlap
