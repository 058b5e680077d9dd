// A JNIEnv that answers the tracking property query as a test or a host
// wishes, on the JDK's own jni.h. It can fail each step of the query or
// leave an exception pending, counts every JNI call by name, and records
// misuse (wrong class, method, signature or property name).
#ifndef VORLAP_TESTJVM_FAKE_JNI_ENV_H
#define VORLAP_TESTJVM_FAKE_JNI_ENV_H

#include <jni.h>

#include <map>
#include <string>

namespace vorlap_test {

enum class JniFailure {
    none,
    find_class,          // FindClass returns null with NoClassDefFoundError pending
    get_static_method,   // GetStaticMethodID returns null with NoSuchMethodError pending
    new_string,          // NewStringUTF returns null with OutOfMemoryError pending
    lookup_throws,       // Boolean.getBoolean throws SecurityException
};

struct FakeJniConfig {
    bool property_set = false;
    std::string property_value;
    JniFailure failure = JniFailure::none;
    bool exception_pending_at_start = false;
};

FakeJniConfig propertyAbsent();
FakeJniConfig propertyValue(const std::string& value);

class FakeJniEnv {
public:
    explicit FakeJniEnv(FakeJniConfig config);
    FakeJniEnv(const FakeJniEnv&) = delete;
    FakeJniEnv& operator=(const FakeJniEnv&) = delete;

    JNIEnv* env() { return reinterpret_cast<JNIEnv*>(&holder_); }

    int calls(const std::string& name) const;
    int totalCalls() const;
    bool exceptionPending() const { return pending_ != nullptr; }
    int liveLocalRefs() const { return live_local_refs_; }
    // Empty when every call was made as the query expects.
    const std::string& misuse() const { return misuse_; }

    // Used by the function table; not for tests.
    struct Holder {
        const JNINativeInterface_* functions;
        FakeJniEnv* self;
    };
    static FakeJniEnv& of(JNIEnv* env) { return *reinterpret_cast<Holder*>(env)->self; }
    void count(const char* name) { ++calls_[name]; }
    void noteMisuse(const std::string& what);
    void raise(jthrowable exception) { pending_ = exception; }
    jobject newLocalRef(jobject object) {
        ++live_local_refs_;
        return object;
    }
    void deleteLocalRef(jobject object);

    FakeJniConfig config_;
    jthrowable pending_ = nullptr;

private:
    JNINativeInterface_ table_;
    Holder holder_;
    std::map<std::string, int> calls_;
    std::string misuse_;
    int live_local_refs_ = 0;
};

}  // namespace vorlap_test

#endif
