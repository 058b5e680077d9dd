/* JSON written to a file descriptor through one buffer, with no
 * allocation: for dumps, which are written at exit and from the JVM's
 * threads. Shared by the agent and the development allocator, as the ELF
 * view is. */
#ifndef VORLAP_AGENT_JSON_OUT_H
#define VORLAP_AGENT_JSON_OUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct json_out {
    int fd;
    int error; /* errno of the first write that failed; 0 while none has */
    size_t used;
    char text[8192];
};

void json_begin(struct json_out* o, int fd);
/* text as it is: punctuation and numbers the caller formed. */
void json_raw(struct json_out* o, const char* text);
void json_format(struct json_out* o, const char* format, ...) __attribute__((format(printf, 2, 3)));
/* text quoted, with '"', '\\' and control bytes escaped, and a byte that
 * is not part of valid UTF-8 written as U+FFFD; null as "". */
void json_string(struct json_out* o, const char* text);
/* Writes what is buffered: 0, or -1 with errno that of the first failed
 * write (nothing is written after it). */
int json_flush(struct json_out* o);

#ifdef __cplusplus
}
#endif

#endif
