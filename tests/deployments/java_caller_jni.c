/* A native method that tail-calls malloc, as JNA's Native.malloc does: the
 * request's return address lies in the JVM's code for the Java caller, in
 * no loaded object. Built optimised, so that the call is a jump. */
#include <jni.h>
#include <stdint.h>
#include <stdlib.h>

JNIEXPORT jlong JNICALL Java_Deployments_tailMalloc(JNIEnv* env, jclass type, jlong size) {
    (void)env;
    (void)type;
    return (jlong)(intptr_t)malloc((size_t)size);
}
