// Counts this thread's calls of libc's heap functions by interposing them in
// the test executable, so a test can see that a block reached libc. Inactive
// under sanitizers, which interpose the same functions themselves.
#ifndef VORLAP_TESTS_LIBC_SPY_H
#define VORLAP_TESTS_LIBC_SPY_H

#include <stddef.h>

namespace vorlap_test {

struct LibcCalls {
    long mallocs;
    long callocs;
    long reallocs;
    long frees;
    const void* last_freed;
    const void* last_realloc_block;
};

bool libcSpyActive();
LibcCalls libcCalls();  // this thread's counts so far

}  // namespace vorlap_test

#endif
