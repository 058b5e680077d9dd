/* The file's own feature macros decide what libc declares, and the mapping
 * maps exactly that. Built once per feature set (FEATURES_*); a name libc
 * does not declare stays the file's own to define. */
#if defined(FEATURES_GNU)
#define _GNU_SOURCE
#elif defined(FEATURES_POSIX)
#define _POSIX_C_SOURCE 200809L
#elif defined(FEATURES_XOPEN)
#define _XOPEN_SOURCE 700
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mapping_case.h"

#if defined(FEATURES_STRICT)
/* Old portable code brings its own strdup when libc does not declare one. */
static int own_strdup_line;
static char* strdup(const char* text) {
    own_strdup_line = __LINE__ + 1;
    char* copy = malloc(strlen(text) + 1);
    return copy ? strcpy(copy, text) : NULL;
}
#else
static int own_strdup_line;
#endif

#if defined(FEATURES_STRICT) || defined(FEATURES_POSIX) || defined(FEATURES_XOPEN)
/* Only the default and GNU feature sets declare reallocarray. */
static void* reallocarray(void* block, size_t count, size_t size) {
    return realloc(block, count * size);
}
#endif

int main(void) {
    mapping_switch_on();
    char* copy = strdup("text");
    CHECK(copy != NULL && strcmp(copy, "text") == 0 && mapping_is_jvm_block(copy));
    /* The own strdup's block comes from the mapped malloc inside it. */
    CHECK(mapping_tag_is(mapping_tag_of(copy), "feature_macros.c", own_strdup_line ? own_strdup_line : __LINE__ - 3));
    free(copy);

    int* numbers = reallocarray(NULL, 10, sizeof(int));
    CHECK(mapping_is_jvm_block(numbers));
    free(numbers);

#if !defined(FEATURES_STRICT)
    char* part = strndup("abcdef", 3);
    CHECK(strcmp(part, "abc") == 0 && mapping_is_jvm_block(part));
    free(part);
    FILE* file = tmpfile();
    fputs("line\n", file);
    rewind(file);
    char* line = NULL;
    size_t size = 0;
    CHECK(getline(&line, &size, file) == 5 && mapping_is_jvm_block(line));
    free(line);
    fclose(file);
#endif
    return mapping_finish("feature_macros");
}
