/*
 * Each replaced heap function updates a per-thread record, then passes the call to libc's __libc_
 * entry point. libcCalls returns a copy, so a test can compare one taken before an action with one
 * taken after. Sanitizer and Valgrind builds leave the replacements out, and the record stays
 * zero.
 */
#include "libc_spy.h"

#include <stdlib.h>

namespace vorlap_test {
namespace {
// Initial-exec TLS in the executable: reading it never allocates.
__thread LibcCalls counts;
}  // namespace

LibcCalls libcCalls() { return counts; }

#if defined(VORLAP_SANITIZED) || defined(VORLAP_VALGRIND)
bool libcSpyActive() { return false; }
#else
bool libcSpyActive() { return true; }
}  // namespace vorlap_test

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t size) noexcept {
    ++vorlap_test::counts.mallocs;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
    ++vorlap_test::counts.callocs;
    return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) noexcept {
    ++vorlap_test::counts.reallocs;
    vorlap_test::counts.last_realloc_block = block;
    return __libc_realloc(block, size);
}

void free(void* block) noexcept {
    ++vorlap_test::counts.frees;
    // Only the address is kept, for comparison; null is recorded and counted too.
    vorlap_test::counts.last_freed = block;
    __libc_free(block);
}
}  // extern "C"

namespace vorlap_test {
#endif
}  // namespace vorlap_test
