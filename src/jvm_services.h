// The JVM service table: the five functions bound from libjvm.so at
// switch-over. Written only by loadSymbols, before the switch is published;
// read-only afterwards, so plain pointers suffice.
#ifndef VORLAP_JVM_SERVICES_H
#define VORLAP_JVM_SERVICES_H

#include <stddef.h>

namespace vorlap {

using JvmAllocateFn = void* (*)(size_t size, const char* tag, int category);
using JvmReallocFn = void* (*)(void* block, size_t size, const char* tag, int category);
using JvmCallocFn = void* (*)(size_t count, size_t size, const char* tag, int category);
using JvmFreeFn = void (*)(void* block);
using JvmProcessorCountFn = int (*)();

extern JvmAllocateFn JVM_RawAllocate_Category_fp;
extern JvmReallocFn JVM_RawRealloc_Category_fp;
extern JvmCallocFn JVM_RawCalloc_Category_fp;
extern JvmFreeFn JVM_RawFree_fp;
extern JvmProcessorCountFn JVM_ActiveProcessorCount_fp;

// Opens libjvm.so and overwrites all five pointers, null for a missing name.
void loadSymbols();

}  // namespace vorlap

#endif
