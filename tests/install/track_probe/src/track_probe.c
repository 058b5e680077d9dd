/* Ordinary C that knows nothing of the library. */
#include <stdlib.h>
#include <string.h>

int probe_report(const void* block);

int main(void) {
    char* text = strdup("mapped");
    const int ok = probe_report(text);
    free(text);
    return ok ? 0 : 1;
}
