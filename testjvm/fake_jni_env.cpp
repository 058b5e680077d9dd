/*
 * Answers, without a JVM, the JNI calls by which native code looks up the system property
 * com.orvex.dbgmalloc through Boolean.getBoolean. The constructor points every slot of a JNI
 * function table at a trap and then replaces those the lookup may use. A replacement finds its
 * FakeJniEnv through the JNIEnv pointer, counts the call, and then answers or raises the
 * configured failure; arguments that differ from the expected ones end up in the misuse text. The
 * instance carries the pending exception, the call counts and the number of live local references
 * from one call to the next.
 */
#include "fake_jni_env.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace vorlap_test {
namespace {

// Distinct objects stand for the Java references the query handles.
struct FakeObject {
    // The functions compare the addresses of these objects, not this text.
    const char* what;
};
FakeObject boolean_class{"java/lang/Boolean"};
FakeObject property_name{"com.orvex.dbgmalloc"};
FakeObject get_boolean{"getBoolean"};
FakeObject no_class_def_found{"NoClassDefFoundError"};
FakeObject no_such_method{"NoSuchMethodError"};
FakeObject out_of_memory{"OutOfMemoryError"};
FakeObject security_exception{"SecurityException"};
FakeObject pending_at_start{"IllegalStateException"};

jobject ref(FakeObject& object) { return reinterpret_cast<jobject>(&object); }

[[noreturn]] void unexpectedCall() {
    fprintf(stderr, "fake JNIEnv: a JNI function the switch-over must not use was called\n");
    abort();
}

jclass JNICALL findClass(JNIEnv* env, const char* name) {
    FakeJniEnv& fake = FakeJniEnv::of(env);
    fake.count("FindClass");
    // A wrong name is only noted and the call still answers, so the lookup runs to its end and the
    // test reads the misuse afterwards.
    if (strcmp(name, "java/lang/Boolean") != 0) fake.noteMisuse(std::string("FindClass ") + name);
    if (fake.config_.failure == JniFailure::find_class) {
        // As in JNI, the null result comes with a pending exception. Returning before newLocalRef
        // means a failed call leaves no reference to delete.
        fake.raise(reinterpret_cast<jthrowable>(ref(no_class_def_found)));
        return nullptr;
    }
    // newLocalRef returns the address it was given and raises the count, so later calls can
    // recognise the class by comparing pointers.
    return static_cast<jclass>(fake.newLocalRef(ref(boolean_class)));
}

jmethodID JNICALL getStaticMethodID(JNIEnv* env, jclass clazz, const char* name, const char* sig) {
    FakeJniEnv& fake = FakeJniEnv::of(env);
    fake.count("GetStaticMethodID");
    if (clazz != ref(boolean_class)) fake.noteMisuse("GetStaticMethodID on another class");
    if (strcmp(name, "getBoolean") != 0 || strcmp(sig, "(Ljava/lang/String;)Z") != 0)
        fake.noteMisuse(std::string("GetStaticMethodID ") + name + sig);
    if (fake.config_.failure == JniFailure::get_static_method) {
        fake.raise(reinterpret_cast<jthrowable>(ref(no_such_method)));
        return nullptr;
    }
    // A method ID is not a reference in JNI, so it is not counted and needs no DeleteLocalRef.
    return reinterpret_cast<jmethodID>(&get_boolean);
}

jstring JNICALL newStringUTF(JNIEnv* env, const char* text) {
    FakeJniEnv& fake = FakeJniEnv::of(env);
    fake.count("NewStringUTF");
    if (strcmp(text, "com.orvex.dbgmalloc") != 0) fake.noteMisuse(std::string("NewStringUTF ") + text);
    if (fake.config_.failure == JniFailure::new_string) {
        fake.raise(reinterpret_cast<jthrowable>(ref(out_of_memory)));
        return nullptr;
    }
    return static_cast<jstring>(fake.newLocalRef(ref(property_name)));
}

// Shared end of the three CallStaticBooleanMethod variants, which differ only in how they receive
// the argument.
jboolean getBoolean(FakeJniEnv& fake, jclass clazz, jmethodID method, jobject argument) {
    if (clazz != ref(boolean_class) || method != reinterpret_cast<jmethodID>(&get_boolean) ||
        argument != ref(property_name)) {
        fake.noteMisuse("CallStaticBooleanMethod with other arguments");
        return JNI_FALSE;
    }
    // The JNI_FALSE returned here equals the answer for an absent property; only the pending
    // exception tells the two apart.
    if (fake.config_.failure == JniFailure::lookup_throws) {
        fake.raise(reinterpret_cast<jthrowable>(ref(security_exception)));
        return JNI_FALSE;
    }
    // Boolean.getBoolean: the property exists and equals "true", case ignored.
    const bool value = fake.config_.property_set && strcasecmp(fake.config_.property_value.c_str(), "true") == 0;
    return value ? JNI_TRUE : JNI_FALSE;
}

jboolean JNICALL callStaticBooleanMethodV(JNIEnv* env, jclass clazz, jmethodID method, va_list args) {
    FakeJniEnv& fake = FakeJniEnv::of(env);
    fake.count("CallStaticBooleanMethod");
    return getBoolean(fake, clazz, method, va_arg(args, jobject));
}

jboolean JNICALL callStaticBooleanMethod(JNIEnv* env, jclass clazz, jmethodID method, ...) {
    va_list args;
    va_start(args, method);
    // The V variant does the counting. Counting here as well would record one call twice.
    const jboolean result = callStaticBooleanMethodV(env, clazz, method, args);
    va_end(args);
    return result;
}

jboolean JNICALL callStaticBooleanMethodA(JNIEnv* env, jclass clazz, jmethodID method, const jvalue* args) {
    FakeJniEnv& fake = FakeJniEnv::of(env);
    fake.count("CallStaticBooleanMethod");
    return getBoolean(fake, clazz, method, args[0].l);
}

void JNICALL jniDeleteLocalRef(JNIEnv* env, jobject object) {
    FakeJniEnv& fake = FakeJniEnv::of(env);
    fake.count("DeleteLocalRef");
    fake.deleteLocalRef(object);
}

jthrowable JNICALL exceptionOccurred(JNIEnv* env) {
    FakeJniEnv& fake = FakeJniEnv::of(env);
    fake.count("ExceptionOccurred");
    if (fake.pending_ == nullptr) return nullptr;
    // Each call hands out one more local reference for the caller to delete, and the exception
    // stays pending until ExceptionClear.
    return static_cast<jthrowable>(fake.newLocalRef(fake.pending_));
}

jboolean JNICALL exceptionCheck(JNIEnv* env) {
    FakeJniEnv& fake = FakeJniEnv::of(env);
    fake.count("ExceptionCheck");
    return fake.pending_ != nullptr ? JNI_TRUE : JNI_FALSE;
}

// Leaves pending_ set, so a lookup that describes the exception but never clears it shows up in
// exceptionPending().
void JNICALL exceptionDescribe(JNIEnv* env) {
    FakeJniEnv& fake = FakeJniEnv::of(env);
    fake.count("ExceptionDescribe");
    if (fake.pending_ == nullptr) fake.noteMisuse("ExceptionDescribe without an exception");
    // The JVM prints and clears; a real JVM's ExceptionDescribe clears too,
    // but the query must not rely on it.
}

void JNICALL exceptionClear(JNIEnv* env) {
    FakeJniEnv& fake = FakeJniEnv::of(env);
    fake.count("ExceptionClear");
    fake.pending_ = nullptr;
}

}  // namespace

FakeJniConfig propertyAbsent() { return FakeJniConfig{}; }

// The lookup compares with "true" ignoring case: propertyValue("TRUE") answers true,
// propertyValue("yes") false.
FakeJniConfig propertyValue(const std::string& value) {
    FakeJniConfig config;
    config.property_set = true;
    config.property_value = value;
    return config;
}

FakeJniEnv::FakeJniEnv(FakeJniConfig config) : config_(std::move(config)) {
    // Every slot traps, so a call outside the query's set fails loudly.
    void** slots = reinterpret_cast<void**>(&table_);
    // The table consists of pointers only, so it can be filled as an array. This has to come
    // before the assignments below, which it would otherwise overwrite.
    for (size_t i = 0; i < sizeof table_ / sizeof(void*); ++i)
        slots[i] = reinterpret_cast<void*>(&unexpectedCall);
    table_.FindClass = &findClass;
    table_.GetStaticMethodID = &getStaticMethodID;
    table_.NewStringUTF = &newStringUTF;
    table_.CallStaticBooleanMethod = &callStaticBooleanMethod;
    table_.CallStaticBooleanMethodV = &callStaticBooleanMethodV;
    table_.CallStaticBooleanMethodA = &callStaticBooleanMethodA;
    table_.DeleteLocalRef = &jniDeleteLocalRef;
    table_.ExceptionOccurred = &exceptionOccurred;
    table_.ExceptionCheck = &exceptionCheck;
    table_.ExceptionDescribe = &exceptionDescribe;
    table_.ExceptionClear = &exceptionClear;
    holder_.functions = &table_;
    // env() hands out the address of holder_, whose first member is the function table pointer, as
    // in a real JNIEnv; self behind it lets of() find this object. Both pointers lead back into
    // this instance, so it must stay at its address.
    holder_.self = this;
    if (config_.exception_pending_at_start)
        raise(reinterpret_cast<jthrowable>(ref(pending_at_start)));
}

// Takes the name passed to count(), so the three CallStaticBooleanMethod variants share one
// number. A function that was not called gives 0.
int FakeJniEnv::calls(const std::string& name) const {
    auto found = calls_.find(name);
    return found == calls_.end() ? 0 : found->second;
}

int FakeJniEnv::totalCalls() const {
    int total = 0;
    for (const auto& entry : calls_) total += entry.second;
    return total;
}

void FakeJniEnv::noteMisuse(const std::string& what) {
    if (!misuse_.empty()) misuse_ += "; ";
    misuse_ += what;
}

// Deleting null is allowed and leaves the count alone. A count of 0 after the lookup means as many
// deletions as references handed out.
void FakeJniEnv::deleteLocalRef(jobject object) {
    if (object == nullptr) return;
    --live_local_refs_;
}

}  // namespace vorlap_test
