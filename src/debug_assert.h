// Invariant checks for Debug builds: without NDEBUG a failed check aborts
// through libc's assert, naming the condition and its line. With NDEBUG
// (CMake's Release and RelWithDebInfo, so every preset but asan and tsan)
// the condition is not compiled at all, so a check may name helpers and
// state that only Debug builds have.
#ifndef VORLAP_DEBUG_ASSERT_H
#define VORLAP_DEBUG_ASSERT_H

#ifdef NDEBUG
#define VORLAP_ASSERT(condition) ((void)0)
#else
#include <assert.h>
#define VORLAP_ASSERT(condition) assert(condition)
#endif

#endif
