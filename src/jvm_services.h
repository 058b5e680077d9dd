// The JVM service table: the five functions bound from libjvm.so at
// switch-over. Written only by loadSymbols, before the switch is published;
// read-only afterwards, so plain pointers suffice.
#ifndef VORLAP_JVM_SERVICES_H
#define VORLAP_JVM_SERVICES_H

#include "jvm_contract.h"

namespace vorlap {

// The contract's prototypes give the types, so a pointer cannot disagree
// with what a libjvm.so defines.
using JvmAllocateFn = decltype(&JVM_RawAllocateInCategory);
using JvmReallocFn = decltype(&JVM_RawReallocInCategory);
using JvmCallocFn = decltype(&JVM_RawCallocInCategory);
using JvmFreeFn = decltype(&JVM_RawFree);
using JvmProcessorCountFn = decltype(&JVM_ActiveProcessorCount);

extern JvmAllocateFn JVM_RawAllocate_Category_fp;
extern JvmReallocFn JVM_RawRealloc_Category_fp;
extern JvmCallocFn JVM_RawCalloc_Category_fp;
extern JvmFreeFn JVM_RawFree_fp;
extern JvmProcessorCountFn JVM_ActiveProcessorCount_fp;

// Opens libjvm.so and overwrites all five pointers, null for a missing name.
void loadSymbols();

}  // namespace vorlap

#endif
