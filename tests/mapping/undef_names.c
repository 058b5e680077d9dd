/* A file that lifts the mapped names after its includes, as C89 code that
 * expects them to be macros does, and keeps free in a function pointer:
 * every name still reaches the library, by symbol, under the file's
 * category, tagged with the file and line 0. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mapping_case.h"

#undef malloc
#undef calloc
#undef realloc
#undef reallocarray
#undef free
#undef strdup
#undef strndup
#undef getline
#undef getdelim

typedef void* (*allocate_fn)(size_t);
typedef void (*release_fn)(void*);
/* A hook table built from the lifted names, as an allocator hook is. */
static allocate_fn hook_allocate = malloc;
static release_fn hook_release = free;

static int tracked_by_name(const void* block) {
    return mapping_is_jvm_block(block) && mapping_category_of(block) == 41 &&
           mapping_tag_is(mapping_tag_of(block), "undef_names.c", 0);
}

int main(void) {
    void* before = malloc(24); /* libc's: tracking is still off */
    void* a;
    void* b;
    char* s;
    char* line;
    size_t size;
    FILE* file;
    size_t frees;

    mapping_switch_on();
    a = malloc(16);
    b = (calloc)(4, 4);
    CHECK(tracked_by_name(a) && tracked_by_name(b));
    a = realloc(a, 4000);
    CHECK(tracked_by_name(a));
    b = reallocarray(b, 100, 8);
    CHECK(tracked_by_name(b));
    s = strdup("lifted");
    CHECK(tracked_by_name(s) && strcmp(s, "lifted") == 0);
    frees = mapping_jvm_frees();
    free(s);
    (free)(b);
    hook_release(a);
    CHECK(mapping_jvm_frees() == frees + 3);
    /* The block from before the switch-over still goes back to libc. */
    before = realloc(before, 48);
    CHECK(before != NULL && !mapping_is_jvm_block(before));
    free(before);
    CHECK(mapping_jvm_frees() == frees + 3);

    s = hook_allocate(8);
    CHECK(tracked_by_name(s));
    (&free)(s);
    s = strndup("abcdef", 3);
    CHECK(tracked_by_name(s) && strcmp(s, "abc") == 0);
    free(s);

    /* getline grows a small tracked buffer through the library. */
    file = tmpfile();
    fputs("a line longer than the buffer\nk:v\n", file);
    rewind(file);
    size = 2;
    line = malloc(size);
    CHECK(getline(&line, &size, file) == 30 && tracked_by_name(line));
    CHECK(getdelim(&line, &size, ':', file) == 2 && strcmp(line, "k:") == 0);
    free(line);
    fclose(file);
    return mapping_finish("undef_names");
}
