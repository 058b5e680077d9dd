// A library built plainly, as a vendor's would be: C heap calls, C++
// containers, strings, operators new and delete, getline, a free pointer
// handed out. The test names it for tracking and checks where its blocks
// come from and go.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "named_library.h"

namespace {
// State built when the library loads, before anyone tracks it.
std::vector<std::string>* loaded_state = new std::vector<std::string>{"built", "at", "load"};
}  // namespace

extern "C" {

void* named_malloc(size_t n) { return malloc(n); }
void* named_calloc(size_t count, size_t n) { return calloc(count, n); }
void* named_realloc(void* p, size_t n) { return realloc(p, n); }
void named_free(void* p) { free(p); }
char* named_strdup(const char* s) { return strdup(s); }
char* named_strndup(const char* s, size_t n) { return strndup(s, n); }
void* named_new(size_t n) { return new char[n]; }
void named_delete(void* p) { delete[] static_cast<char*>(p); }
void* named_new_object(void) { return new std::string("a string long enough to leave the small buffer"); }
void named_delete_object(void* p) { delete static_cast<std::string*>(p); }

// Returns the line's length, or -1; the buffer grows through whatever the
// library's getline import reaches.
long named_getline(FILE* stream, char** buffer, size_t* capacity) { return static_cast<long>(getline(buffer, capacity, stream)); }

// free and malloc as values: GOT entries, not call slots.
named_release named_free_pointer(void) { return free; }
named_allocate named_malloc_pointer(void) { return malloc; }

// malloc found at run time.
named_allocate named_lookup_malloc(void) { return reinterpret_cast<named_allocate>(dlsym(RTLD_DEFAULT, "malloc")); }

// Returns 1 when operator new threw std::bad_alloc for n bytes, 0 when it
// returned a block (released again), and 2 when the nothrow form returned
// null.
int named_new_fails(size_t n) {
    // Kept, so that the compiler cannot drop an allocation it may elide.
    static char* volatile kept;
    kept = new (std::nothrow) char[n];
    if (kept == nullptr) {
        try {
            kept = new char[n];
            delete[] kept;
            return 0;
        } catch (const std::bad_alloc&) {
            return 1;
        }
    }
    delete[] kept;
    return 2;
}

// Containers and strings: the blocks cross into libstdc++'s own code.
size_t named_containers(int rounds) {
    size_t total = 0;
    for (int i = 0; i < rounds; ++i) {
        std::vector<std::string> words;
        for (int j = 0; j < 50; ++j) words.push_back(std::string(40 + j, static_cast<char>('a' + j % 26)));
        std::string joined;
        for (const std::string& w : words) joined += w;
        total += joined.size();
    }
    return total + loaded_state->size();
}

}  // extern "C"
