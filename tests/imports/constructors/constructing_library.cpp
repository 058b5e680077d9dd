// A C++ library whose static constructors request memory while it loads:
// a static object's (operator new[] through its slot, a std::string
// through the C++ runtime) and a C-style constructor's (malloc, strdup).
// Its destructors give them back when it unloads. It needs a C library
// whose constructor requests too.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "constructing.h"

namespace {

struct Holder {
    char* array = new char[36871];
    std::string text = std::string(36873, 't');
    ~Holder() { delete[] array; }
} holder;

void* c_blocks[2];

__attribute__((constructor)) void requestAtLoad() {
    c_blocks[0] = malloc(36877);
    c_blocks[1] = strdup("requested while the library loads");
}

__attribute__((destructor)) void releaseAtUnload() {
    free(c_blocks[0]);
    free(c_blocks[1]);
}

}  // namespace

extern "C" void* constructed_block(int i) {
    switch (i) {
        case 0: return holder.array;
        case 1: return &holder.text[0];
        case 2: return c_blocks[0];
        case 3: return c_blocks[1];
        case 4: return dependency_block();
        default: return nullptr;
    }
}
