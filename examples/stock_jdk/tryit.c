/* The JNI library of TryIt.java, built plainly: lines kept in a list,
 * some of them released, so that the report shows live blocks at exit. */
#include <jni.h>
#include <stdlib.h>
#include <string.h>

struct line {
    struct line* next;
    char* text;
};

static struct line* kept;

static struct line* keepLine(const char* text) {
    struct line* line = malloc(sizeof *line);
    if (line == NULL) return NULL;
    line->text = strdup(text);
    line->next = kept;
    kept = line;
    return line;
}

JNIEXPORT jlong JNICALL Java_TryIt_work(JNIEnv* env, jclass cls, jint rounds) {
    (void)env;
    (void)cls;
    jlong total = 0;
    for (jint i = 0; i < rounds; ++i) {
        char* buffer = calloc(256, 1);
        if (buffer == NULL) return -1;
        memset(buffer, 'x', 100 + i % 100);
        if (i % 10 == 0 && keepLine(buffer) == NULL) return -1;
        total += (jlong)strlen(buffer);
        free(buffer);
    }
    return total;
}
