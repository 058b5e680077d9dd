/* Loaded with RTLD_DEEPBIND: its heap functions are those of its own
 * dependencies (libc), whatever allocator the process preloads. */
#include <stdlib.h>
#include <string.h>

long deep_work(int rounds) {
    long total = 0;
    for (int i = 0; i < rounds; ++i) {
        char* text = malloc(16);
        if (text == NULL) return -1;
        for (int step = 1; step < 8; ++step) {
            char* grown = realloc(text, (size_t)16 << step);
            if (grown == NULL) { free(text); return -1; }
            text = grown;
        }
        memset(text, 'd', 100);
        text[100] = '\0';
        /* Not strdup: libc's own call of malloc binds to the process's allocator. */
        char* copy = malloc(101);
        if (copy == NULL) { free(text); return -1; }
        memcpy(copy, text, 101);
        total += (long)strlen(copy);
        free(copy);
        free(text);
    }
    return total;
}
