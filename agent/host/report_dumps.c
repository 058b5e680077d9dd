#define _GNU_SOURCE
#include "report_dumps.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "agent_lines.h"
#include "vorlap_imports.h"

enum { REPORT_TOP_CALLSITES = 20, PATH_CAPACITY = 512 };

/* Set at load, while the JVM runs no thread of ours; read-only after. */
static char path_pattern[PATH_CAPACITY]; /* "" for standard error */
static int patterned;                    /* names a new file each dump */
static int interval_seconds;             /* 0: no periodic dumps */
static int json_dumps;                   /* report-format=json */
static char options_shown[1024];
static struct timespec loaded_at;

/* One dump at a time, whoever asks; the number is taken under it, so the
 * numbers, the headers' uptimes and the files agree. What VMInit sets is
 * set under it too, since a dump may come from any thread. */
static pthread_mutex_t dump_lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned long dumps_made;
static report_dumps_writer allocator_writer; /* null: no dumps */
static allocator_dump_function dump_writer; /* null: the allocator writes text only */
static int with_categories;
static int say_each; /* a plain file's dumps are named only with verbose */
static char vm_name[128] = "unknown", vm_version[128] = "unknown";

/* The interval thread sleeps on `wake` until its next dump or the stop. */
static pthread_mutex_t interval_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake; /* on the monotonic clock, once the thread starts */
static int interval_started;
static int stopping;

/* ------------------------------------------------------------------------
 * Options
 * ---------------------------------------------------------------------- */
void report_dumps_begin(const char* options) {
    /* Loaded twice by one path: the first load's options are the ones used. */
    static int begun;
    if (begun) return;
    begun = 1;
    clock_gettime(CLOCK_MONOTONIC, &loaded_at);
    agent_escape(options != NULL ? options : "", options_shown, sizeof options_shown);
}

const char* report_dumps_take_path(const char* value, size_t length) {
    if (length >= sizeof path_pattern) return "the report's file name is longer than 511 bytes";
    int names_each = 0;
    for (size_t i = 0; i < length; ++i) {
        if (value[i] != '%') continue;
        const char directive = i + 1 < length ? value[i + 1] : '\0';
        if (directive != 'p' && directive != 'n' && directive != 't' && directive != '%')
            return "expected report=<file>, where %p is the pid, %n the dump's number, %t the time and %% a "
                   "percent sign";
        names_each = names_each || directive != '%';
        ++i;
    }
    memcpy(path_pattern, value, length);
    path_pattern[length] = '\0';
    patterned = names_each;
    return NULL;
}

const char* report_dumps_take_interval(const char* value, size_t length) {
    static const char expected[] = "expected interval=<seconds>, a whole number from 1 up";
    if (length == 0 || length > 10) return expected;
    long seconds = 0;
    for (size_t i = 0; i < length; ++i) {
        if (value[i] < '0' || value[i] > '9') return expected;
        seconds = seconds * 10 + (value[i] - '0');
    }
    if (seconds < 1 || seconds > INT_MAX) return expected;
    interval_seconds = (int)seconds;
    return NULL;
}

const char* report_dumps_take_format(const char* value, size_t length) {
    if (length == 4 && strncmp(value, "text", 4) == 0) {
        json_dumps = 0;
        return NULL;
    }
    if (length == 4 && strncmp(value, "json", 4) == 0) {
        json_dumps = 1;
        return NULL;
    }
    return "expected report-format=text or report-format=json";
}

int report_dumps_periodic(void) { return interval_seconds > 0; }

void report_dumps_say_destination(void) {
    char shown[600] = "standard error";
    if (path_pattern[0] != '\0') agent_escape(path_pattern, shown, sizeof shown);
    const char* files = patterned ? "files named by " : "";
    if (interval_seconds > 0)
        agent_say("vorlap: the allocator's report goes to %s%s at exit, on jcmd <pid> JVMTI.data_dump and every %d s",
                  files, shown, interval_seconds);
    else
        agent_say("vorlap: the allocator's report goes to %s%s at exit and on jcmd <pid> JVMTI.data_dump", files,
                  shown);
}

/* ------------------------------------------------------------------------
 * One dump
 * ---------------------------------------------------------------------- */
/* The pattern with %p, %n, %t and %% replaced; 0 when it does not fit. */
static int expandPath(unsigned long sequence, const struct tm* utc, char* out, size_t capacity) {
    size_t used = 0;
    for (const char* at = path_pattern; *at != '\0'; ++at) {
        char piece[32] = {*at, '\0'};
        if (*at == '%') {
            ++at; /* the pattern was checked: a directive follows */
            if (*at == 'p')
                snprintf(piece, sizeof piece, "%ld", (long)getpid());
            else if (*at == 'n')
                snprintf(piece, sizeof piece, "%lu", sequence);
            else if (*at == 't')
                strftime(piece, sizeof piece, "%Y%m%dT%H%M%SZ", utc);
            else
                piece[0] = '%';
        }
        const size_t length = strlen(piece);
        if (used + length >= capacity) return 0;
        memcpy(out + used, piece, length);
        used += length;
    }
    out[used] = '\0';
    return 1;
}

static int writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return -1;
        if (written == 0) {
            errno = EIO;
            return -1;
        }
        text += written;
        length -= (size_t)written;
    }
    return 0;
}

/* What a destination is, when it is not one the report may go to. */
static const char* refusedKind(mode_t mode) {
    if (S_ISREG(mode) || S_ISCHR(mode)) return NULL;
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    return "not a file";
}

/* The destination open for writing, or -1 with *reason set. A FIFO
 * without a reader fails at once (O_NONBLOCK) and one with a reader is
 * refused, since a reader that stops reading would hold the dump; a file
 * is emptied only once it is known to be one. */
static int openDestination(const char* path, char* reason, size_t capacity) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        snprintf(reason, capacity, "%s", strerror(errno));
        return -1;
    }
    struct stat st;
    const char* kind = NULL;
    if (fstat(fd, &st) != 0) {
        snprintf(reason, capacity, "%s", strerror(errno));
    } else if ((kind = refusedKind(st.st_mode)) != NULL) {
        snprintf(reason, capacity, "%s; the report goes only to a regular file or a character device", kind);
    } else if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        snprintf(reason, capacity, "%s", strerror(errno));
    } else {
        /* A terminal honours O_NONBLOCK by failing a write when its buffer
         * is full, which would lose a report for nothing. */
        if (S_ISCHR(st.st_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    close(fd);
    return -1;
}

/* The first line: who, when and with what, so that dumps from many runs
 * can be told apart. The report's parsers key on section titles and pass
 * over it. */
static int writeHeader(int fd, unsigned long sequence, const struct tm* utc) {
    struct timespec up;
    clock_gettime(CLOCK_MONOTONIC, &up);
    long long uptime_ms = (long long)(up.tv_sec - loaded_at.tv_sec) * 1000 + (up.tv_nsec - loaded_at.tv_nsec) / 1000000;
    if (uptime_ms < 0) uptime_ms = 0;
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", utc);
    char line[2048];
    int length = snprintf(line, sizeof line,
                          "vorlap dump: pid %ld, sequence %lu, time %s, uptime %lld.%03lld s, JVM %s %s, options %s\n",
                          (long)getpid(), sequence, when, uptime_ms / 1000, uptime_ms % 1000, vm_name, vm_version,
                          options_shown);
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    if ((size_t)length >= sizeof line) {
        length = (int)sizeof line - 1;
        line[length - 1] = '\n';
    }
    return writeAll(fd, line, (size_t)length);
}

/* The same identity as the header's, in a JSON document. */
static int writeDocument(int fd, unsigned long sequence, const struct tm* utc) {
    struct timespec up;
    clock_gettime(CLOCK_MONOTONIC, &up);
    double uptime = (double)(up.tv_sec - loaded_at.tv_sec) + (double)(up.tv_nsec - loaded_at.tv_nsec) / 1e9;
    if (uptime < 0) uptime = 0;
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", utc);
    char jvm[sizeof vm_name + sizeof vm_version + 2];
    snprintf(jvm, sizeof jvm, "%s %s", vm_name, vm_version);
    const struct dump_identity who = {(long)getpid(), (long)sequence, when, uptime, jvm, options_shown};
    return vorlap_write_dump(fd, &who, dump_writer);
}

void report_dumps_write(void) {
    pthread_mutex_lock(&dump_lock);
    if (allocator_writer == NULL) {
        pthread_mutex_unlock(&dump_lock);
        return;
    }
    const unsigned long sequence = ++dumps_made;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);

    char path[PATH_CAPACITY * 2] = "";
    char reason[160] = "";
    int fd = STDERR_FILENO;
    if (path_pattern[0] != '\0') {
        if (!expandPath(sequence, &utc, path, sizeof path)) {
            snprintf(path, sizeof path, "%s", path_pattern);
            snprintf(reason, sizeof reason, "%s", strerror(ENAMETOOLONG));
            fd = -1;
        } else {
            fd = openDestination(path, reason, sizeof reason);
        }
    }
    if (fd >= 0) {
        int failed;
        if (json_dumps && dump_writer != NULL) {
            failed = writeDocument(fd, sequence, &utc) != 0;
        } else {
            failed = writeHeader(fd, sequence, &utc) != 0;
            /* Products and track-all number their categories: the report names them first. */
            if (!failed && with_categories) failed = vorlap_imports_report_categories(fd) != 0;
            if (!failed) failed = allocator_writer(fd, REPORT_TOP_CALLSITES) != 0;
        }
        if (failed) snprintf(reason, sizeof reason, "%s", strerror(errno));
        if (fd != STDERR_FILENO && close(fd) != 0 && !failed) {
            snprintf(reason, sizeof reason, "%s", strerror(errno));
            failed = 1;
        }
        if (failed) fd = -1;
    }
    char shown[PATH_CAPACITY * 2 + 16];
    agent_escape(path_pattern[0] != '\0' ? path : "standard error", shown, sizeof shown);
    if (fd < 0)
        agent_say("vorlap: the report cannot be written to %s (%s)", shown, reason);
    else if (path_pattern[0] != '\0' && (patterned || say_each))
        agent_say("vorlap: report %lu written to %s", sequence, shown);
    pthread_mutex_unlock(&dump_lock);
}

/* ------------------------------------------------------------------------
 * The interval thread: a JVMTI agent thread, a daemon, so it never holds
 * the JVM's exit; it leaves at VM death.
 * ---------------------------------------------------------------------- */
static int before(const struct timespec* a, const struct timespec* b) {
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

static void JNICALL dumpEveryInterval(jvmtiEnv* jvmti, JNIEnv* jni, void* arg) {
    (void)jvmti;
    (void)jni;
    (void)arg;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    pthread_mutex_lock(&interval_lock);
    while (!stopping) {
        next.tv_sec += interval_seconds;
        /* 0 is a signal or a spurious wake-up; anything else, the deadline. */
        while (!stopping && pthread_cond_timedwait(&wake, &interval_lock, &next) == 0) {
        }
        if (stopping) break;
        pthread_mutex_unlock(&interval_lock);
        report_dumps_write();
        /* A dump longer than the interval: the next one is due now, not
         * a backlog of them. */
        struct timespec done;
        clock_gettime(CLOCK_MONOTONIC, &done);
        if (before(&next, &done)) next = done;
        pthread_mutex_lock(&interval_lock);
    }
    pthread_mutex_unlock(&interval_lock);
}

static void copyProperty(jvmtiEnv* jvmti, const char* name, char* out, size_t capacity) {
    char* value = NULL;
    if ((*jvmti)->GetSystemProperty(jvmti, name, &value) != JVMTI_ERROR_NONE || value == NULL) return;
    agent_escape(value, out, capacity);
    (*jvmti)->Deallocate(jvmti, (unsigned char*)value);
}

/* RunAgentThread wants a java.lang.Thread of the agent's own making. */
static jthread newThread(JNIEnv* jni) {
    jthread thread = NULL;
    const jclass type = (*jni)->FindClass(jni, "java/lang/Thread");
    const jmethodID constructor =
        type != NULL ? (*jni)->GetMethodID(jni, type, "<init>", "(Ljava/lang/String;)V") : NULL;
    const jstring name = constructor != NULL ? (*jni)->NewStringUTF(jni, "vorlap report dumps") : NULL;
    if (name != NULL) thread = (*jni)->NewObject(jni, type, constructor, name);
    if ((*jni)->ExceptionCheck(jni)) {
        (*jni)->ExceptionClear(jni);
        thread = NULL;
    }
    if (name != NULL) (*jni)->DeleteLocalRef(jni, name);
    if (type != NULL) (*jni)->DeleteLocalRef(jni, type);
    return thread;
}

static void startInterval(jvmtiEnv* jvmti, JNIEnv* jni) {
    pthread_condattr_t clock;
    pthread_condattr_init(&clock);
    pthread_condattr_setclock(&clock, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &clock);
    pthread_condattr_destroy(&clock);
    pthread_mutex_lock(&interval_lock);
    interval_started = 1;
    pthread_mutex_unlock(&interval_lock);
    const jthread thread = newThread(jni);
    if (thread == NULL) {
        agent_say("vorlap: no dumps every %d s: the JVM could not make the agent's java.lang.Thread",
                  interval_seconds);
        return;
    }
    const jvmtiError error =
        (*jvmti)->RunAgentThread(jvmti, thread, dumpEveryInterval, NULL, JVMTI_THREAD_NORM_PRIORITY);
    (*jni)->DeleteLocalRef(jni, thread);
    if (error != JVMTI_ERROR_NONE)
        agent_say("vorlap: no dumps every %d s: the JVM did not start the agent's thread (JVMTI error %d)",
                  interval_seconds, (int)error);
}

void report_dumps_start(jvmtiEnv* jvmti, JNIEnv* jni, report_dumps_writer writer, allocator_dump_function dumps,
                        int categories, int verbose) {
    if (json_dumps && dumps == NULL)
        agent_say("vorlap: report-format=json: this allocator writes no dumps; its reports are text");
    pthread_mutex_lock(&dump_lock);
    dump_writer = dumps;
    copyProperty(jvmti, "java.vm.name", vm_name, sizeof vm_name);
    copyProperty(jvmti, "java.vm.version", vm_version, sizeof vm_version);
    with_categories = categories;
    say_each = verbose;
    allocator_writer = writer;
    pthread_mutex_unlock(&dump_lock);
    if (interval_seconds > 0) startInterval(jvmti, jni);
}

void report_dumps_stop(void) {
    pthread_mutex_lock(&interval_lock);
    stopping = 1;
    if (interval_started) pthread_cond_signal(&wake);
    pthread_mutex_unlock(&interval_lock);
}
