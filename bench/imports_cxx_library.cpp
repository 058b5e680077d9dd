// A string reserved and dropped: libstdc++'s own code allocates its buffer
// through its operator new slot; the library's inline code releases it.
#include <stddef.h>

#include <string>

extern "C" __attribute__((visibility("default"))) void imports_cxx_string(size_t size) {
    std::string text;
    text.reserve(size);
    __asm__ volatile("" : : "r"(text.data()) : "memory");
}
