/* Two native methods that allocate for their Java caller: one tail-calls
 * malloc (as JNA's Native.malloc does), so the request's return address
 * lies in the JVM's code for the caller and its tag needs the JVM to name
 * the Java method; the other calls it and returns, so the tag is its own
 * place. Built optimised, so that the first is a jump. */
#include <jni.h>
#include <stdint.h>
#include <stdlib.h>

JNIEXPORT jlong JNICALL Java_JavaCallers_tailMalloc(JNIEnv* env, jclass type, jlong size) {
    (void)env;
    (void)type;
    return (jlong)(intptr_t)malloc((size_t)size);
}

JNIEXPORT jlong JNICALL Java_JavaCallers_ownMalloc(JNIEnv* env, jclass type, jlong size) {
    (void)env;
    (void)type;
    void* block = malloc((size_t)size);
    __asm__ volatile("" : : "r"(block) : "memory"); /* no tail call */
    return (jlong)(intptr_t)block;
}

JNIEXPORT void JNICALL Java_JavaCallers_release(JNIEnv* env, jclass type, jlong block) {
    (void)env;
    (void)type;
    free((void*)(intptr_t)block);
}
