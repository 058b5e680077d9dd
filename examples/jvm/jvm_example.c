/* The native side of NativeMemoryExample: ordinary native code that uses the
 * header's callsite macros, as a product would. Three categories: the
 * parser's records, their fields, and a cache kept until exit. */
#include <jni.h>

#include <vorlap/dbgmalloc.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "allocator_report.h"

/* Splits comma-separated lines into heap records that Java holds as jlong handles, keeps copies of
   first fields in a process-wide cache, and prints the allocator's report by category. A nonzero
   handle from parseRecord may go to cacheKey any number of times and then once to release, after
   which it is dangling. Cached keys are separate copies, so they outlive the record they came
   from. The mutex guards the cache array and its two counters, while records have no lock of their
   own. */
enum { CATEGORY_RECORDS = 3, CATEGORY_FIELDS = 4, CATEGORY_CACHE = 7 };

struct record {
    char* text;
    char** fields;
    size_t field_count;
};

static pthread_mutex_t cache_lock = PTHREAD_MUTEX_INITIALIZER;
static char** cache;
static size_t cache_count, cache_capacity;

JNIEXPORT jlong JNICALL Java_NativeMemoryExample_parseRecord(JNIEnv* env, jclass cls, jstring line) {
    (void)cls;
    const char* chars = (*env)->GetStringUTFChars(env, line, NULL);
    if (chars == NULL) return 0;
    /* Zeroed memory gives field_count 0 and a null fields pointer, which the loop below and
       release both rely on. */
    struct record* r = VORLAP_CALLOC(1, sizeof *r, CATEGORY_RECORDS);
    if (r != NULL) r->text = VORLAP_STRDUP(chars, CATEGORY_RECORDS);
    (*env)->ReleaseStringUTFChars(env, line, chars);
    if (r == NULL || r->text == NULL) {
        if (r != NULL) VORLAP_FREE(r);
        return 0;
    }
    /* The field array grows as a parser that does not know the count. (It
     * starts with a tracked block: a realloc of null is libc's.) */
    size_t capacity = 2;
    r->fields = VORLAP_MALLOC(capacity * sizeof *r->fields, CATEGORY_FIELDS);
    /* With "a,b,c" the third field finds field_count equal to capacity 2, so the array grows to 4
       first. An empty line yields one empty field, and "a," yields two. When an allocation fails
       the loop stops, and the record is still returned with the fields gathered so far, possibly
       none. */
    for (const char* at = r->text; r->fields != NULL;) {
        const char* comma = strchr(at, ',');
        const size_t length = comma != NULL ? (size_t)(comma - at) : strlen(at);
        if (r->field_count == capacity) {
            char** grown = VORLAP_REALLOC(r->fields, 2 * capacity * sizeof *grown, CATEGORY_FIELDS);
            if (grown == NULL) break;
            r->fields = grown;
            capacity *= 2;
        }
        r->fields[r->field_count] = VORLAP_STRNDUP(at, length, CATEGORY_FIELDS);
        if (r->fields[r->field_count] == NULL) break;
        ++r->field_count;
        if (comma == NULL) break;
        at = comma + 1;
    }
    return (jlong)(intptr_t)r;
}

JNIEXPORT void JNICALL Java_NativeMemoryExample_cacheKey(JNIEnv* env, jclass cls, jlong handle) {
    (void)env;
    (void)cls;
    struct record* r = (struct record*)(intptr_t)handle;
    if (r == NULL || r->field_count == 0) return;
    pthread_mutex_lock(&cache_lock);
    if (cache_count == cache_capacity) {
        const size_t capacity = cache_capacity == 0 ? 16 : cache_capacity * 2;
        char** grown = cache == NULL ? VORLAP_MALLOC(capacity * sizeof *grown, CATEGORY_CACHE)
                                     : VORLAP_REALLOC(cache, capacity * sizeof *grown, CATEGORY_CACHE);
        if (grown != NULL) {
            cache = grown;
            cache_capacity = capacity;
        }
    }
    /* Tested again because growing may have failed: the old array then stays in use and this key
       is dropped. */
    if (cache_count < cache_capacity) {
        char* key = VORLAP_STRDUP(r->fields[0], CATEGORY_CACHE);
        if (key != NULL) cache[cache_count++] = key;
    }
    pthread_mutex_unlock(&cache_lock);
}

JNIEXPORT void JNICALL Java_NativeMemoryExample_release(JNIEnv* env, jclass cls, jlong handle) {
    (void)env;
    (void)cls;
    struct record* r = (struct record*)(intptr_t)handle;
    if (r == NULL) return;
    /* field_count covers only slots that were filled, so a record cut short by a failed allocation
       is released correctly too. */
    for (size_t i = 0; i < r->field_count; ++i) VORLAP_FREE(r->fields[i]);
    VORLAP_FREE(r->fields);
    VORLAP_FREE(r->text);
    VORLAP_FREE(r);
}

static const char* categoryName(int category) {
    switch (category) {
    case CATEGORY_RECORDS: return "records";
    case CATEGORY_FIELDS: return "fields";
    case CATEGORY_CACHE: return "cache";
    case 24: return "vorlap bookkeeping";
    default: return "other";
    }
}

JNIEXPORT void JNICALL Java_NativeMemoryExample_printReport(JNIEnv* env, jclass cls) {
    (void)env;
    (void)cls;
    printAllocatorReport(categoryName);
}
