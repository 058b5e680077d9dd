/* getline and getdelim grow the caller's buffer through the library, with
 * glibc's results: the count read, -1 at end of file, errno, and a null
 * buffer allocating. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mapping_case.h"

static FILE* input(const char* text) {
    FILE* file = tmpfile();
    fputs(text, file);
    rewind(file);
    return file;
}

int main(void) {
    char long_line[300];
    memset(long_line, 'x', sizeof long_line - 1);
    long_line[sizeof long_line - 1] = '\0';

    /* A buffer of libc's from before the switch-over stays libc's. */
    char* early = NULL;
    size_t early_size = 0;
    FILE* file = input("first\n");
    CHECK(getline(&early, &early_size, file) == 6);
    fclose(file);

    mapping_switch_on();

    char text[400];
    snprintf(text, sizeof text, "one\n\n%s\nlast", long_line);
    file = input(text);
    char* line = NULL;
    size_t size = 0;
    CHECK(getline(&line, &size, file) == 4 && strcmp(line, "one\n") == 0);
    CHECK(mapping_is_jvm_block(line) && size == 120);
    CHECK(mapping_tag_is(mapping_tag_of(line), "getline.c", __LINE__ - 2));
    CHECK(getline(&line, &size, file) == 1 && strcmp(line, "\n") == 0);
    /* 300 bytes with the newline: the buffer grows past 120. */
    CHECK(getline(&line, &size, file) == 300 && size > 300 && line[299] == '\n');
    CHECK(mapping_is_jvm_block(line));
    CHECK(getline(&line, &size, file) == 4 && strcmp(line, "last") == 0);
    CHECK(getline(&line, &size, file) == -1 && feof(file));
    fclose(file);

    /* A tracked buffer of the caller's grows through the JVM allocator. */
    char* own = malloc(8);
    size_t own_size = 8;
    file = input(long_line);
    CHECK(getline(&own, &own_size, file) == 299 && own_size >= 300 && mapping_is_jvm_block(own));
    fclose(file);
    free(own);

    /* The early buffer grows by libc and is released by libc. */
    file = input(long_line);
    CHECK(getline(&early, &early_size, file) == 299 && !mapping_is_jvm_block(early));
    fclose(file);
    free(early);

    file = input("a,b;c");
    CHECK(getdelim(&line, &size, ',', file) == 2 && strcmp(line, "a,") == 0);
    CHECK(getdelim(&line, &size, ';', file) == 2 && strcmp(line, "b;") == 0);
    CHECK(getdelim(&line, &size, ';', file) == 1 && strcmp(line, "c") == 0);
    fclose(file);
    free(line);

    /* A null buffer at end of file is still allocated, as glibc does. */
    file = input("");
    line = NULL;
    size = 0;
    CHECK(getline(&line, &size, file) == -1 && line != NULL && mapping_is_jvm_block(line));
    free(line);

    errno = 0;
    CHECK(getline(NULL, &size, file) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(getdelim(&line, NULL, ',', file) == -1 && errno == EINVAL);
    fclose(file);

    /* A refused buffer: -1 with ENOMEM. */
    file = input("refused\n");
    line = NULL;
    size = 0;
    mapping_refuse_next();
    errno = 0;
    CHECK(getline(&line, &size, file) == -1 && errno == ENOMEM && line == NULL);
    fclose(file);
    return mapping_finish("getline");
}
