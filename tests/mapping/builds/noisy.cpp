// Heap calls amid C++ that warns: compiled mapped and unmapped under the
// strictest warning sets, the two compiles must report the same.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define NOISY_UNUSED_MACRO 1

static char* grow(char* buffer, int size) {
    char* bigger = static_cast<char*>(std::realloc(buffer, size));
    return bigger;
}

int noisy(const char* text, int count);
int noisy(const char* text, int count) {
    char* copy = strdup(text);
    char* area = (char*)malloc(count * 2);
    void* zeroed = std::calloc(count, 4);
    long length = std::strlen(text);
    char* line = NULL;
    size_t capacity = 0;
    int read = getline(&line, &capacity, stdin);
    char* loose = (char*)text;
    void (*release)(void*) = std::free;
    if (count > 1) {
        int count = 3;
        area = grow(area, count);
    }
#if NOISY_UNDEFINED_SETTING
    area = 0;
#endif
    std::string s(text);
    release(zeroed);
    free(area);
    free(copy);
    std::free(line);
    return (int)length + read + loose[0] + (int)s.size();
}
