// A library for the reader's names: its requests are made three calls
// deep through an allocation wrapper, a template member and functions
// inlined into their callers, and four deep through two wrappers, at -O2 with debug information, so that a
// tag's frames need symbols, lines, inlines and demangling to read. Built
// as it is, then split into a stripped copy and a debug file found by
// build-id, and a copy with a debug link.
#include <stdlib.h>

#include <cstddef>

namespace vorlap_symbols {

// Not inlined: the frame every request passes through.
__attribute__((noinline)) void* wrapperAllocate(size_t size) {
    void* block = malloc(size);
    __asm__ volatile("" : : "r"(block) : "memory");
    return block;
}

template <typename T>
struct Pool {
    // Inlined into its caller.
    __attribute__((always_inline)) inline T* take(size_t count) {
        return static_cast<T*>(wrapperAllocate(count * sizeof(T)));
    }
};

__attribute__((noinline)) static void* fillPool(size_t count) {
    Pool<long> pool;
    void* block = pool.take(count);
    __asm__ volatile("" : : "r"(block) : "memory");
    return block;
}

// Two wrappers deep: a zeroing one over a raw one, as a library's own
// allocation layer often is.
__attribute__((noinline)) void* rawAlloc(size_t size) {
    void* block = malloc(size);
    __asm__ volatile("" : : "r"(block) : "memory");
    return block;
}

__attribute__((noinline)) void* zeroAlloc(size_t size) {
    void* block = rawAlloc(size);
    if (block != nullptr) __builtin_memset(block, 0, size);
    return block;
}

__attribute__((noinline)) void* buildTable(size_t rows) {
    void* block = zeroAlloc(rows * 16);
    __asm__ volatile("" : : "r"(block) : "memory");
    return block;
}

}  // namespace vorlap_symbols

extern "C" __attribute__((noinline)) void* symbols_table(size_t rows) {
    void* block = vorlap_symbols::buildTable(rows);
    __asm__ volatile("" : : "r"(block) : "memory");
    return block;
}

extern "C" __attribute__((noinline)) void* symbols_request(size_t count) {
    void* block = vorlap_symbols::fillPool(count);
    __asm__ volatile("" : : "r"(block) : "memory");
    return block;
}
