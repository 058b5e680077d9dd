/* The native side of SqliteExample: unmodified SQLite, built with the heap
 * mapping under a category of its own, and a few lines of glue that reach
 * it from Java. The glue allocates through the callsite macros under its
 * own category. */
#include <jni.h>
#include <sqlite3.h>
#include <stdint.h>
#include <string.h>

#include <vorlap/dbgmalloc.h>

#include "allocator_report.h"

enum { CATEGORY_GLUE = 43 };

/* A Java string as a tracked C string; null when it cannot be had. */
static char* copyString(JNIEnv* env, jstring text) {
    const char* chars = (*env)->GetStringUTFChars(env, text, NULL);
    if (chars == NULL) return NULL;
    char* copy = VORLAP_STRDUP(chars, CATEGORY_GLUE);
    (*env)->ReleaseStringUTFChars(env, text, chars);
    return copy;
}

static void throwSqlite(JNIEnv* env, sqlite3* db) {
    jclass exception = (*env)->FindClass(env, "java/lang/IllegalStateException");
    if (exception != NULL) (*env)->ThrowNew(env, exception, db != NULL ? sqlite3_errmsg(db) : "out of memory");
}

JNIEXPORT jlong JNICALL Java_SqliteExample_open(JNIEnv* env, jclass cls, jstring path) {
    (void)cls;
    char* name = copyString(env, path);
    if (name == NULL) return 0;
    sqlite3* db = NULL;
    const int rc = sqlite3_open(name, &db);
    VORLAP_FREE(name);
    if (rc != SQLITE_OK) {
        throwSqlite(env, db);
        sqlite3_close(db);
        return 0;
    }
    sqlite3_busy_timeout(db, 60000);
    return (jlong)(intptr_t)db;
}

JNIEXPORT void JNICALL Java_SqliteExample_execute(JNIEnv* env, jclass cls, jlong handle, jstring sql) {
    (void)cls;
    sqlite3* db = (sqlite3*)(intptr_t)handle;
    char* text = copyString(env, sql);
    if (text == NULL) return;
    if (sqlite3_exec(db, text, NULL, NULL, NULL) != SQLITE_OK) throwSqlite(env, db);
    VORLAP_FREE(text);
}

/* The first column of the first row, as a long. */
JNIEXPORT jlong JNICALL Java_SqliteExample_queryLong(JNIEnv* env, jclass cls, jlong handle, jstring sql) {
    (void)cls;
    sqlite3* db = (sqlite3*)(intptr_t)handle;
    char* text = copyString(env, sql);
    if (text == NULL) return 0;
    sqlite3_stmt* statement = NULL;
    jlong value = 0;
    if (sqlite3_prepare_v2(db, text, -1, &statement, NULL) != SQLITE_OK) {
        throwSqlite(env, db);
    } else if (sqlite3_step(statement) == SQLITE_ROW) {
        value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    VORLAP_FREE(text);
    return value;
}

JNIEXPORT void JNICALL Java_SqliteExample_close(JNIEnv* env, jclass cls, jlong handle) {
    (void)env;
    (void)cls;
    sqlite3_close((sqlite3*)(intptr_t)handle);
}

static const char* categoryName(int category) {
    switch (category) {
    case VORLAP_SQLITE_CATEGORY: return "sqlite";
    case CATEGORY_GLUE: return "jni glue";
    case 24: return "vorlap bookkeeping";
    default: return "other";
    }
}

JNIEXPORT void JNICALL Java_SqliteExample_printReport(JNIEnv* env, jclass cls) {
    (void)env;
    (void)cls;
    printAllocatorReport(categoryName);
}
