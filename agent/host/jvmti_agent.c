/* libvorlapagent.so: a JVMTI agent that runs libvorlap's switch-over at
 * VMInit, the moment the JVM reports its initialisation complete, with the
 * JNIEnv that the event hands over.
 *
 *   java -agentpath:<libdir>/libvorlapagent.so[=verbose,track=<library>:<category>...] ...
 *
 * With "verbose" it prints one line saying whether tracking is on, and if
 * not, why. Each "track=" names a shared library whose heap imports, once
 * tracking is on, are tracked under the category (see vorlap_imports.h);
 * "track-product=" a library with the libraries it needs, and "track-all="
 * every loaded object but the runtimes' and the JDK's, each library under
 * a category of its own. "report=" and "interval=" say where and how often
 * the JVM allocator's report is dumped (see report_dumps.h).
 * The verdict comes from the library itself: once tracking is on,
 * the switch-over returns without a JNI call, so a second call through an
 * environment that only counts its calls tells on from off without doing
 * anything. The reason is what the library saw: its first call goes through
 * an environment that forwards each JNI call to the JVM and notes the
 * answer and any exception on the way. */
#define _GNU_SOURCE
#include <jni.h>
#include <jvmti.h>

#include <vorlap/dbgmalloc.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "agent_lines.h"
#include "report_dumps.h"
#include "objects/elf_view.h"
#include "vorlap_imports.h"

static const char property_name[] = "com.orvex.dbgmalloc";
static const char accepted_options[] =
    "verbose, track=<library>:<category>[:<frames>], track-product=<library>:<first category>[:<frames>], "
    "track-all=<first category>[:<frames>], report=<file>, report-format=text|json, interval=<seconds>";

static int verbose;
static int vm_init_enabled;
static int tracking_started;

/* The JVM allocator's own report, when its library offers one (the
 * development allocator does); report_dumps.c writes it. */
static report_dumps_writer allocator_report;
static allocator_dump_function allocator_dump; /* null: an allocator that writes no dumps */

/* ------------------------------------------------------------------------
 * The two environments handed to the library.
 *
 * Every slot of both tables first points at one function that counts the
 * call and answers zero (null, false, JNI_OK): the library's query treats
 * any zero answer as "not requested", so a call the agent does not expect
 * can only keep tracking off. The functions the query uses get typed
 * entries. (The untyped entry relies on the platform's calling convention,
 * under which a callee that ignores its arguments and returns zero serves
 * any signature.)
 * ---------------------------------------------------------------------- */
static unsigned long unexpected_calls;

static void* unexpectedCall(void) {
    ++unexpected_calls;
    return NULL;
}

static void fillWithUnexpected(struct JNINativeInterface_* table) {
    void* (*entry)(void) = unexpectedCall;
    unsigned char* slots = (unsigned char*)table;
    for (size_t at = 0; at + sizeof entry <= sizeof *table; at += sizeof entry)
        memcpy(slots + at, &entry, sizeof entry);
    table->reserved0 = table->reserved1 = table->reserved2 = table->reserved3 = NULL;
}

/* The query as the library ran it, through the forwarding environment. */
static struct {
    JNIEnv* jvm;        /* the JVM's own environment for this thread */
    int answered;       /* Boolean.getBoolean returned */
    jboolean answer;
    int threw;          /* an exception was pending when the library asked */
} query;

static jclass JNICALL forwardFindClass(JNIEnv* env, const char* name) {
    (void)env;
    return (*query.jvm)->FindClass(query.jvm, name);
}

static jmethodID JNICALL forwardGetStaticMethodID(JNIEnv* env, jclass c, const char* name, const char* sig) {
    (void)env;
    return (*query.jvm)->GetStaticMethodID(query.jvm, c, name, sig);
}

static jstring JNICALL forwardNewStringUTF(JNIEnv* env, const char* text) {
    (void)env;
    return (*query.jvm)->NewStringUTF(query.jvm, text);
}

static jboolean JNICALL forwardCallStaticBooleanMethodV(JNIEnv* env, jclass c, jmethodID m, va_list args) {
    (void)env;
    const jboolean answer = (*query.jvm)->CallStaticBooleanMethodV(query.jvm, c, m, args);
    query.answered = 1;
    query.answer = answer;
    return answer;
}

static jboolean JNICALL forwardCallStaticBooleanMethod(JNIEnv* env, jclass c, jmethodID m, ...) {
    va_list args;
    va_start(args, m);
    const jboolean answer = forwardCallStaticBooleanMethodV(env, c, m, args);
    va_end(args);
    return answer;
}

static jboolean JNICALL forwardCallStaticBooleanMethodA(JNIEnv* env, jclass c, jmethodID m, const jvalue* args) {
    (void)env;
    const jboolean answer = (*query.jvm)->CallStaticBooleanMethodA(query.jvm, c, m, args);
    query.answered = 1;
    query.answer = answer;
    return answer;
}

static void JNICALL forwardDeleteLocalRef(JNIEnv* env, jobject object) {
    (void)env;
    (*query.jvm)->DeleteLocalRef(query.jvm, object);
}

static jthrowable JNICALL forwardExceptionOccurred(JNIEnv* env) {
    (void)env;
    const jthrowable pending = (*query.jvm)->ExceptionOccurred(query.jvm);
    if (pending != NULL) query.threw = 1;
    return pending;
}

static jboolean JNICALL forwardExceptionCheck(JNIEnv* env) {
    (void)env;
    const jboolean pending = (*query.jvm)->ExceptionCheck(query.jvm);
    if (pending) query.threw = 1;
    return pending;
}

static void JNICALL forwardExceptionDescribe(JNIEnv* env) {
    (void)env;
    (*query.jvm)->ExceptionDescribe(query.jvm);
}

static void JNICALL forwardExceptionClear(JNIEnv* env) {
    (void)env;
    (*query.jvm)->ExceptionClear(query.jvm);
}

static struct JNINativeInterface_ forwarding_table;
static const struct JNINativeInterface_* forwarding_env = &forwarding_table;

static void buildForwardingTable(void) {
    fillWithUnexpected(&forwarding_table);
    forwarding_table.FindClass = forwardFindClass;
    forwarding_table.GetStaticMethodID = forwardGetStaticMethodID;
    forwarding_table.NewStringUTF = forwardNewStringUTF;
    forwarding_table.CallStaticBooleanMethod = forwardCallStaticBooleanMethod;
    forwarding_table.CallStaticBooleanMethodV = forwardCallStaticBooleanMethodV;
    forwarding_table.CallStaticBooleanMethodA = forwardCallStaticBooleanMethodA;
    forwarding_table.DeleteLocalRef = forwardDeleteLocalRef;
    forwarding_table.ExceptionOccurred = forwardExceptionOccurred;
    forwarding_table.ExceptionCheck = forwardExceptionCheck;
    forwarding_table.ExceptionDescribe = forwardExceptionDescribe;
    forwarding_table.ExceptionClear = forwardExceptionClear;
}

/* The counting environment: the library's first step, when tracking is
 * off, is FindClass; null ends its query with nothing pending. */
static unsigned long counted_calls;

static jclass JNICALL countFindClass(JNIEnv* env, const char* name) {
    (void)env;
    (void)name;
    ++counted_calls;
    return NULL;
}

static jthrowable JNICALL countExceptionOccurred(JNIEnv* env) {
    (void)env;
    ++counted_calls;
    return NULL;
}

static jboolean JNICALL countExceptionCheck(JNIEnv* env) {
    (void)env;
    ++counted_calls;
    return JNI_FALSE;
}

static struct JNINativeInterface_ counting_table;
static const struct JNINativeInterface_* counting_env = &counting_table;

static void buildCountingTable(void) {
    fillWithUnexpected(&counting_table);
    counting_table.FindClass = countFindClass;
    counting_table.ExceptionOccurred = countExceptionOccurred;
    counting_table.ExceptionCheck = countExceptionCheck;
}

/* ------------------------------------------------------------------------
 * Why tracking is off
 * ---------------------------------------------------------------------- */
static const char* const allocator_functions[] = {
    "JVM_RawAllocateInCategory", "JVM_RawReallocInCategory", "JVM_RawCallocInCategory", "JVM_RawFree"};

static void sayPropertyReason(jvmtiEnv* jvmti) {
    char* value = NULL;
    const jvmtiError error = (*jvmti)->GetSystemProperty(jvmti, property_name, &value);
    if (error == JVMTI_ERROR_NOT_AVAILABLE || (error == JVMTI_ERROR_NONE && value == NULL)) {
        agent_say("vorlap: tracking off: the system property %s is not set (-D%s=true turns tracking on)",
            property_name, property_name);
        return;
    }
    if (error != JVMTI_ERROR_NONE) {
        agent_say("vorlap: tracking off: the system property %s is not true", property_name);
        return;
    }
    char shown[256];
    agent_escape(value, shown, sizeof shown);
    (*jvmti)->Deallocate(jvmti, (unsigned char*)value);
    agent_say("vorlap: tracking off: the system property %s is \"%s\", not \"true\"", property_name, shown);
}

/* The library opens libjvm.so by the same name and from the same directory
 * (both objects carry the runpath $ORIGIN), so it finds what the library
 * found. Inside a JVM that is the running libjvm.so. */
static void sayAllocatorReason(void) {
    void* jvm = dlopen("libjvm.so", RTLD_NOW);
    char missing[256] = "";
    size_t used = 0;
    for (size_t i = 0; i < sizeof allocator_functions / sizeof allocator_functions[0]; ++i) {
        if (dlsym(jvm, allocator_functions[i]) != NULL) continue;
        const int n = snprintf(missing + used, sizeof missing - used, "%s%s", used == 0 ? "" : ", ",
                               allocator_functions[i]);
        if (n > 0 && (size_t)n < sizeof missing - used) used += (size_t)n;
    }
    /* dlopen counts references; the library's handle keeps its own. */
    if (jvm != NULL) dlclose(jvm);
    if (used > 0)
        agent_say("vorlap: tracking off: libjvm.so lacks the category allocator (missing %s)", missing);
    else
        agent_say("vorlap: tracking off: the JVM allocator refused the library's own bookkeeping memory");
}

static void sayVerdict(jvmtiEnv* jvmti, int on) {
    if (on) {
        agent_say("vorlap: tracking on");
    } else if (query.threw) {
        agent_say("vorlap: tracking off: the lookup of the system property %s threw (the JVM printed it above)",
            property_name);
    } else if (unexpected_calls > 0) {
        agent_say("vorlap: tracking off: the library made a JNI call that this agent does not forward");
    } else if (!query.answered || !query.answer) {
        sayPropertyReason(jvmti);
    } else {
        sayAllocatorReason();
    }
}

static void sayImportLine(const char* line) { agent_say("%s", line); }
static void sayOtherLibraries(void);
static void findAllocatorReport(void);
static void startReports(jvmtiEnv* jvmti, JNIEnv* jni);

/* ------------------------------------------------------------------------
 * Java callers: the method at the top of the calling thread's stack, for a
 * request that Java code made through a tracked library (a native method
 * that tail-calls malloc). Only a thread the JVM knows is asked about.
 * ---------------------------------------------------------------------- */
static JavaVM* java_vm;
static jvmtiEnv* java_jvmti;

static JNIEnv* attachedEnv(void) {
    JNIEnv* env = NULL;
    return (*java_vm)->GetEnv(java_vm, (void**)&env, JNI_VERSION_1_6) == JNI_OK ? env : NULL;
}

static int javaMethodAtTop(uintptr_t* method) {
    if (attachedEnv() == NULL) return 0;
    jvmtiFrameInfo frame;
    jint count = 0;
    if ((*java_jvmti)->GetStackTrace(java_jvmti, NULL, 0, 1, &frame, &count) != JVMTI_ERROR_NONE || count < 1)
        return 0;
    *method = (uintptr_t)frame.method;
    return 1;
}

/* "Lcom/example/Native;" and "malloc" as com.example.Native.malloc. */
static int javaMethodName(uintptr_t id, char* out, size_t capacity) {
    JNIEnv* env = attachedEnv();
    if (env == NULL || capacity == 0) return 0;
    const jmethodID method = (jmethodID)id;
    jclass owner = NULL;
    char* signature = NULL;
    char* name = NULL;
    int named = 0;
    if ((*java_jvmti)->GetMethodDeclaringClass(java_jvmti, method, &owner) == JVMTI_ERROR_NONE &&
        (*java_jvmti)->GetClassSignature(java_jvmti, owner, &signature, NULL) == JVMTI_ERROR_NONE &&
        (*java_jvmti)->GetMethodName(java_jvmti, method, &name, NULL, NULL) == JVMTI_ERROR_NONE) {
        const char* at = signature[0] == 'L' ? signature + 1 : signature;
        size_t used = 0;
        for (; *at != '\0' && *at != ';' && used + 1 < capacity; ++at) out[used++] = *at == '/' ? '.' : *at;
        snprintf(out + used, capacity - used, ".%s", name);
        named = 1;
    }
    if (name != NULL) (*java_jvmti)->Deallocate(java_jvmti, (unsigned char*)name);
    if (signature != NULL) (*java_jvmti)->Deallocate(java_jvmti, (unsigned char*)signature);
    if (owner != NULL) (*env)->DeleteLocalRef(env, owner);
    return named;
}

/* The JDK's own libraries lie under <java.home>/lib: product and
 * track-all entries leave them out. */
static void setRuntimeDirectory(jvmtiEnv* jvmti) {
    char* home = NULL;
    if ((*jvmti)->GetSystemProperty(jvmti, "java.home", &home) != JVMTI_ERROR_NONE || home == NULL) return;
    char directory[1024];
    const int length = snprintf(directory, sizeof directory, "%s/lib", home);
    (*jvmti)->Deallocate(jvmti, (unsigned char*)home);
    if (length > 0 && (size_t)length < sizeof directory) vorlap_imports_runtime_directory(directory);
}

/* ------------------------------------------------------------------------
 * Events and entry points
 * ---------------------------------------------------------------------- */
static void JNICALL onVMInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
    (void)thread;
    query.jvm = jni;
    setInitialisationCompleteForWrappers((JNIEnv*)&forwarding_env);

    /* Makes no JNI call when tracking is on; otherwise it stops at the
     * first, which the counting environment refuses. */
    counted_calls = 0;
    const unsigned long unexpected_before = unexpected_calls;
    setInitialisationCompleteForWrappers((JNIEnv*)&counting_env);
    const int on = counted_calls == 0 && unexpected_calls == unexpected_before;
    unexpected_calls = unexpected_before;

    if (verbose) sayVerdict(jvmti, on);
    if (verbose) sayOtherLibraries();
    if (on) findAllocatorReport();
    /* Only a tracking process redirects anything. */
    if (on && vorlap_imports_requested() > 0) {
        setRuntimeDirectory(jvmti);
        vorlap_imports_name_java_callers(javaMethodAtTop, javaMethodName);
        vorlap_imports_start(verbose ? sayImportLine : NULL);
        tracking_started = 1;
    }
    if (allocator_report != NULL) startReports(jvmti, jni);
}

/* The process that saw VM death: its exit writes the final report. */
static pid_t dying_process;

/* Entries that never matched are worth a line once nothing more loads.
 * The allocator's report waits for the exit. */
static void JNICALL onVMDeath(jvmtiEnv* jvmti, JNIEnv* jni) {
    (void)jvmti;
    (void)jni;
    if (verbose && tracking_started) {
        vorlap_imports_report_unmatched();
        vorlap_imports_report_chains();
    }
    report_dumps_stop();
    dying_process = getpid();
}

/* At exit, after the libraries' static destructors: C++'s run before the
 * loader's finalisers, and a library loaded after the agent is finalised
 * before it, so what they request and release is in the report. A child
 * that a fork made exits without one. */
__attribute__((destructor)) static void reportAtExit(void) {
    if (dying_process != 0 && dying_process == getpid()) report_dumps_write();
}

/* jcmd <pid> JVMTI.data_dump */
static void JNICALL onDataDumpRequest(jvmtiEnv* jvmti) {
    (void)jvmti;
    report_dumps_write();
}

/* ------------------------------------------------------------------------
 * Other copies: of the agent (one per process redirects and switches), and
 * of libvorlap.so (whose blocks this copy's registry does not know).
 * ---------------------------------------------------------------------- */
struct copy_search {
    const void* own;    /* an address inside this copy */
    const char* symbol; /* what a copy defines */
    int same_soname;    /* and whether it shares this copy's DT_SONAME */
    const char* own_soname;
    char own_path[512];
    char other_path[512];
};

static int findCopies(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct copy_search* search = data;
    struct object_view o;
    if (!vorlap_read_object(info, &o)) return 0;
    if (!vorlap_contains(&o, search->own)) return 0;
    snprintf(search->own_path, sizeof search->own_path, "%s", o.path);
    search->own_soname = o.soname;
    return 1;
}

static int findOther(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct copy_search* search = data;
    struct object_view o;
    if (!vorlap_read_object(info, &o) || vorlap_contains(&o, search->own)) return 0;
    if (vorlap_defined_symbol(&o, search->symbol) == NULL) return 0;
    if (search->same_soname && (search->own_soname[0] == '\0' || strcmp(o.soname, search->own_soname) != 0)) return 0;
    if (search->other_path[0] == '\0') snprintf(search->other_path, sizeof search->other_path, "%s", o.path);
    return 0;
}

/* The path of another loaded copy in other_path, or an empty string. */
static void findOtherCopy(struct copy_search* search) {
    search->own_soname = "";
    dl_iterate_phdr(findCopies, search);
    dl_iterate_phdr(findOther, search);
}

static void sayOtherLibraries(void) {
    struct copy_search search = {(const void*)&dbgFree, "dbgMalloc", 0, "", "", ""};
    findOtherCopy(&search);
    if (search.other_path[0] == '\0') return;
    char own[600], other[600];
    agent_escape(search.own_path, own, sizeof own);
    agent_escape(search.other_path, other, sizeof other);
    agent_say("vorlap: another libvorlap.so is loaded from %s beside this agent's %s; each copy has a switch and a "
        "registry of its own, so a block must go back to the copy it came from", other, own);
}

static int findReportIn(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    struct object_view o;
    if (!vorlap_read_object(info, &o) || vorlap_defined_symbol(&o, "JVM_RawAllocateInCategory") == NULL) return 0;
    const ElfW(Sym)* report = vorlap_defined_symbol(&o, "vorlap_allocator_report");
    if (report == NULL) return 0;
    allocator_report = (report_dumps_writer)(o.base + report->st_value);
    const ElfW(Sym)* dump = vorlap_defined_symbol(&o, "vorlap_allocator_dump");
    if (dump != NULL) allocator_dump = (allocator_dump_function)(o.base + dump->st_value);
    return 1;
}

static void findAllocatorReport(void) {
    dl_iterate_phdr(findReportIn, NULL);
    if (allocator_report != NULL && verbose) report_dumps_say_destination();
}

/* Only an allocator that offers a report gets the events that print it,
 * once all a dump reads is in place. */
static void startReports(jvmtiEnv* jvmti, JNIEnv* jni) {
    report_dumps_start(jvmti, jni, allocator_report, allocator_dump, tracking_started, verbose);
    (*jvmti)->SetEventNotificationMode(jvmti, JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, NULL);
    (*jvmti)->SetEventNotificationMode(jvmti, JVMTI_ENABLE, JVMTI_EVENT_DATA_DUMP_REQUEST, NULL);
}

/* Outside text in a refusal: cut to what a line holds, control bytes
 * escaped. */
static void sayRefused(const char* what, const char* at, size_t length, const char* hint) {
    char option[256];
    char shown[256];
    const size_t kept = length < sizeof option ? length : sizeof option - 1;
    memcpy(option, at, kept);
    option[kept] = '\0';
    agent_escape(option, shown, sizeof shown);
    agent_say("vorlap: %s agent option '%s'; %s", what, shown, hint);
}

/* A decimal int of digits (and a leading minus) only. */
static int parseInt(const char* at, size_t length, long* out) {
    char number[32];
    if (length == 0 || length >= sizeof number || at[0] == ' ' || at[0] == '+') return 0;
    memcpy(number, at, length);
    number[length] = '\0';
    char* end = NULL;
    errno = 0;
    const long value = strtol(number, &end, 10);
    if (errno != 0 || end == number || *end != '\0' || value < INT_MIN || value > INT_MAX) return 0;
    *out = value;
    return 1;
}

/* "<category>[:<frames>]", both ints. */
static int parseNumbers(const char* at, size_t length, long* category, long* frames) {
    const char* colon = memchr(at, ':', length);
    if (colon == NULL) return parseInt(at, length, category);
    return parseInt(at, (size_t)(colon - at), category) &&
           parseInt(colon + 1, (size_t)(at + length - colon - 1), frames);
}

/* "<library>:<category>[:<frames>]": the library is everything before the
 * category, which is the last field or, when the last two are both ints,
 * the one before the frames. */
static int parseLibrary(const char* value, size_t value_length, char* library, size_t capacity, long* category,
                        long* frames) {
    const char* colon = NULL;
    const char* before = NULL;
    for (const char* c = value; c < value + value_length; ++c)
        if (*c == ':') {
            before = colon;
            colon = c;
        }
    if (colon == NULL || colon == value || colon + 1 == value + value_length) return 0;
    const char* last = colon + 1;
    const size_t last_length = (size_t)(value + value_length - last);
    if (before != NULL && before != value && parseInt(before + 1, (size_t)(colon - before - 1), category)) {
        if (!parseInt(last, last_length, frames)) return 0;
        colon = before;
    } else if (!parseInt(last, last_length, category)) {
        return 0;
    }
    const size_t name_length = (size_t)(colon - value);
    if (name_length >= capacity) return 0;
    /* A name that ends in ":<int>" leaves a field over after the frames. */
    const char* last_colon = NULL;
    for (const char* c = value; c < colon; ++c)
        if (*c == ':') last_colon = c;
    long ignored = 0;
    if (last_colon != NULL && parseInt(last_colon + 1, (size_t)(colon - last_colon - 1), &ignored)) return 0;
    memcpy(library, value, name_length);
    library[name_length] = '\0';
    return 1;
}

/* The option forms, by their key. */
static const struct {
    const char* key;
    int kind;
    const char* expected;
} track_forms[] = {
    {"track=", VORLAP_TRACK_NAMED, "track=<library>:<category>[:<frames>]"},
    {"track-product=", VORLAP_TRACK_PRODUCT, "track-product=<library>:<first category>[:<frames>]"},
    {"track-all=", VORLAP_TRACK_ALL, "track-all=<first category>[:<frames>]"},
};

/* 1 taken, 0 malformed, -1 refused (said). */
static int parseTrack(const char* at, size_t length, int form) {
    const size_t prefix = strlen(track_forms[form].key);
    const int kind = track_forms[form].kind;
    const char* value = at + prefix;
    const size_t value_length = length - prefix;
    long category = 0, frames = 1;
    char library[128] = "";
    int answer;
    if (kind == VORLAP_TRACK_ALL) {
        if (!parseNumbers(value, value_length, &category, &frames)) return 0;
        answer = vorlap_imports_track_all((int)category, (int)frames);
    } else {
        if (!parseLibrary(value, value_length, library, sizeof library, &category, &frames)) return 0;
        answer = kind == VORLAP_TRACK_PRODUCT ? vorlap_imports_track_product(library, (int)category, (int)frames)
                                              : vorlap_imports_track_frames(library, (int)category, (int)frames);
    }
    char hint[320];
    char earlier[200] = "";
    const int named = kind == VORLAP_TRACK_ALL ? vorlap_track_all_entry() : vorlap_track_entry_naming(library);
    if (named >= 0) vorlap_track_entry_text(vorlap_track_request(named), earlier, sizeof earlier);
    switch (answer) {
        case VORLAP_TRACK_FULL:
            snprintf(hint, sizeof hint, "at most %d libraries are tracked", VORLAP_IMPORTS_MAX_TRACKED);
            break;
        case VORLAP_TRACK_FRAMES:
            snprintf(hint, sizeof hint, "frames is 1 to %d", VORLAP_IMPORTS_MAX_FRAMES);
            break;
        case VORLAP_TRACK_NEGATIVE:
            snprintf(hint, sizeof hint, "a category is 0 or more");
            break;
        case VORLAP_TRACK_BOOKKEEPING:
            snprintf(hint, sizeof hint, "category %d is the library's own bookkeeping memory",
                     VORLAP_BOOKKEEPING_CATEGORY);
            break;
        case VORLAP_TRACK_OTHER_CATEGORY:
            snprintf(hint, sizeof hint, "%.127s is named already, under category %d", library,
                     vorlap_imports_category_of(library));
            break;
        case VORLAP_TRACK_OTHER_FRAMES:
            snprintf(hint, sizeof hint, "%.127s is named already, with frames %d", library,
                     vorlap_imports_frames_of(library));
            break;
        case VORLAP_TRACK_OTHER_ENTRY:
            if (kind == VORLAP_TRACK_ALL)
                snprintf(hint, sizeof hint, "every object is tracked already, by %.127s", earlier);
            else
                snprintf(hint, sizeof hint, "%.127s is named already, by %.127s", library, earlier);
            break;
        case VORLAP_TRACK_MALFORMED:
            return 0;
        default:
            return answer;
    }
    sayRefused("refused", at, length, hint);
    return -1;
}

/* The track form an option is, by its key, or -1. */
static int trackForm(const char* at, size_t length) {
    for (int form = 0; form < (int)(sizeof track_forms / sizeof track_forms[0]); ++form) {
        const size_t key = strlen(track_forms[form].key);
        if (length >= key && strncmp(at, track_forms[form].key, key) == 0) return form;
    }
    return -1;
}

/* Options are comma-separated; empty ones are ignored. */
static int parseOptions(const char* options) {
    if (options == NULL) return 1;
    const char* at = options;
    while (*at != '\0') {
        const char* end = strchr(at, ',');
        const size_t length = end != NULL ? (size_t)(end - at) : strlen(at);
        if (length == strlen("verbose") && strncmp(at, "verbose", length) == 0) {
            verbose = 1;
        } else if (trackForm(at, length) >= 0) {
            const int form = trackForm(at, length);
            const int parsed = parseTrack(at, length, form);
            if (parsed == 0) {
                char hint[160];
                snprintf(hint, sizeof hint, "expected %s, a category and frames that are ints",
                         track_forms[form].expected);
                sayRefused("malformed", at, length, hint);
            }
            if (parsed != 1) return 0;
        } else if (length > strlen("report=") && strncmp(at, "report=", strlen("report=")) == 0) {
            const char* hint = report_dumps_take_path(at + strlen("report="), length - strlen("report="));
            if (hint != NULL) {
                sayRefused("malformed", at, length, hint);
                return 0;
            }
        } else if (length >= strlen("report-format=") && strncmp(at, "report-format=", strlen("report-format=")) == 0) {
            const char* hint =
                report_dumps_take_format(at + strlen("report-format="), length - strlen("report-format="));
            if (hint != NULL) {
                sayRefused("malformed", at, length, hint);
                return 0;
            }
        } else if (length >= strlen("interval=") && strncmp(at, "interval=", strlen("interval=")) == 0) {
            const char* hint = report_dumps_take_interval(at + strlen("interval="), length - strlen("interval="));
            if (hint != NULL) {
                sayRefused("malformed", at, length, hint);
                return 0;
            }
        } else if (length > 0) {
            char hint[256];
            snprintf(hint, sizeof hint, "accepted options: %s", accepted_options);
            sayRefused("unknown", at, length, hint);
            return 0;
        }
        at += length;
        if (*at == ',') ++at;
    }
    return 1;
}

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
    (void)reserved;
    report_dumps_begin(options);
    if (!parseOptions(options)) return JNI_ERR;
    /* Loaded twice: the first load's VMInit runs the switch-over once. */
    if (vm_init_enabled) return JNI_OK;
    /* A second copy, from another path: the first one does the work; two
     * would each wrap the other's dlopen. */
    struct copy_search copy = {(const void*)Agent_OnLoad, "Agent_OnLoad", 1, "", "", ""};
    findOtherCopy(&copy);
    if (copy.other_path[0] != '\0') {
        if (verbose) {
            char own[600], other[600];
            agent_escape(copy.own_path, own, sizeof own);
            agent_escape(copy.other_path, other, sizeof other);
            agent_say("vorlap: the agent is loaded already from %s; this copy (%s) redirects nothing and switches nothing",
                other, own);
        }
        return JNI_OK;
    }

    jvmtiEnv* jvmti = NULL;
    const jint got = (*vm)->GetEnv(vm, (void**)&jvmti, JVMTI_VERSION_1_2);
    if (got != JNI_OK || jvmti == NULL) {
        agent_say("vorlap: the JVM offers no JVMTI environment (GetEnv returned %d)", (int)got);
        return JNI_ERR;
    }
    java_vm = vm;
    java_jvmti = jvmti;
    buildForwardingTable();
    buildCountingTable();

    jvmtiEventCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.VMInit = onVMInit;
    callbacks.VMDeath = onVMDeath;
    callbacks.DataDumpRequest = onDataDumpRequest;
    jvmtiError error = (*jvmti)->SetEventCallbacks(jvmti, &callbacks, (jint)sizeof callbacks);
    if (error == JVMTI_ERROR_NONE)
        error = (*jvmti)->SetEventNotificationMode(jvmti, JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, NULL);
    if (error == JVMTI_ERROR_NONE && verbose && vorlap_imports_requested() > 0)
        error = (*jvmti)->SetEventNotificationMode(jvmti, JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, NULL);
    if (error != JVMTI_ERROR_NONE) {
        agent_say("vorlap: the JVM refused the VMInit event (JVMTI error %d)", (int)error);
        return JNI_ERR;
    }
    vm_init_enabled = 1;
    return JNI_OK;
}

/* Too late: the raw pair routes by the switch at each call, so a block from
 * dbgRawMalloc obtained before a switch-over in a running JVM would be
 * released to the JVM allocator after it. */
JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* reserved) {
    (void)vm;
    (void)options;
    (void)reserved;
    agent_say("vorlap: attaching to a running JVM is refused; load the agent at start-up with -agentpath: "
        "a block obtained with dbgRawMalloc before a late switch-over would be released to the JVM "
        "allocator after it");
    return JNI_ERR;
}
