// A plainly built C++ library for call chains: one allocation wrapper with
// two callers, a call out to another object that calls back in, and string
// growth that libstdc++'s out-of-line code allocates for. Built twice, one
// copy tracked and one not.
#include <stdlib.h>

#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))
#define NOINLINE __attribute__((noinline))

namespace {

volatile int sink;

NOINLINE void* wrapAlloc(size_t n) {
    void* block = malloc(n);
    sink = sink + 1;
    return block;
}

}  // namespace

EXPORT NOINLINE void* chain_outer_a(size_t n) {
    void* block = wrapAlloc(n);
    sink = sink + 2;
    return block;
}

EXPORT NOINLINE void* chain_outer_b(size_t n) {
    void* block = wrapAlloc(n);
    sink = sink + 3;
    return block;
}

// Calls back into the caller's object, which may call back in again.
EXPORT NOINLINE void* chain_via(void* (*callback)(size_t), size_t n) {
    void* block = callback(n);
    sink = sink + 4;
    return block;
}

// A string grown by appends: libstdc++'s own code allocates its buffer.
EXPORT NOINLINE std::string* chain_grown_string(size_t length) {
    auto* text = new std::string;
    for (size_t i = 0; i < length; ++i) text->append(1, static_cast<char>('a' + i % 26));
    return text;
}

EXPORT const char* chain_string_data(const std::string* text) { return text->data(); }

EXPORT void chain_delete_string(std::string* text) { delete text; }

// A reservation that no allocator serves: std::bad_alloc from operator new
// (whose new-handler runs first), through libstdc++'s own code.
EXPORT int chain_reserve_fails(size_t length) {
    std::string text;
    try {
        text.reserve(length);
    } catch (const std::bad_alloc&) {
        return 1;
    }
    return 0;
}
