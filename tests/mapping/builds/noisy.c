/* Heap calls amid code that warns: compiled mapped and unmapped under the
 * strictest warning sets, the two compiles must report the same. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define NOISY_UNUSED_MACRO 1

int old_style(a) int a; { return a; }

int noisy_prototype();

static char* grow(char* buffer, int size) {
    char* bigger = realloc(buffer, size);
    return bigger;
}

int noisy(const char* text, int count);
int noisy(const char* text, int count) {
    char* copy = strdup(text);
    char* area = malloc(count * 2);
    char* zeroed = calloc(count, 4);
    char* part = strndup(text, count);
    long length = strlen(text);
    char* line = NULL;
    size_t capacity = 0;
    int read = getline(&line, &capacity, stdin);
    char* loose = (char*)text;
    void (*release)(void*) = free;
    if (count > 1) {
        int count = 3;
        area = grow(area, count);
    }
#if NOISY_UNDEFINED_SETTING
    area = NULL;
#endif
    release(zeroed);
    free(area);
    free(copy);
    free(part);
    free(line);
    return (int)length + read + loose[0];
}
