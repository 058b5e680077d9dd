/*
 * Collects JSON text in the buffer inside the caller's struct and writes it to a descriptor
 * whenever that buffer fills. json_begin must come first to set the fields, and a last json_flush
 * must send what remains. The first write error stays in the struct and later output is dropped,
 * so checking the final json_flush is enough. Commas, braces and nesting are left to the caller.
 */
#include "json_out.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

void json_begin(struct json_out* o, int fd) {
    o->fd = fd;
    o->error = 0;
    o->used = 0;
}

int json_flush(struct json_out* o) {
    size_t at = 0;
    while (o->error == 0 && at < o->used) {
        const ssize_t n = write(o->fd, o->text + at, o->used - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            o->error = n < 0 ? errno : EIO;
            break;
        }
        at += (size_t)n;
    }
    /* Emptied after an error too: put then always finds room, and its loop ends. */
    o->used = 0;
    if (o->error == 0) return 0;
    errno = o->error;
    return -1;
}

static void put(struct json_out* o, const char* text, size_t length) {
    while (length > 0) {
        if (o->used == sizeof o->text) json_flush(o);
        size_t room = sizeof o->text - o->used;
        if (room > length) room = length;
        memcpy(o->text + o->used, text, room);
        o->used += room;
        text += room;
        length -= room;
    }
}

void json_raw(struct json_out* o, const char* text) { put(o, text, strlen(text)); }

void json_format(struct json_out* o, const char* format, ...) {
    /* Output beyond 1023 bytes is cut, so long strings belong in json_string. */
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) put(o, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

/* The length of the UTF-8 sequence at s (1 to 4), or 0 when it is not one. */
static size_t utf8Length(const unsigned char* s) {
    if (s[0] < 0x80) return 1;
    size_t length = s[0] >= 0xf0 && s[0] <= 0xf4 ? 4 : s[0] >= 0xe0 ? 3 : s[0] >= 0xc2 && s[0] < 0xe0 ? 2 : 0;
    /* The terminating NUL fails this test, so a sequence cut off by the end of the text is never
       read past. */
    for (size_t i = 1; i < length; ++i)
        if ((s[i] & 0xc0) != 0x80) return 0;
    return length;
}

void json_string(struct json_out* o, const char* text) {
    put(o, "\"", 1);
    const unsigned char* s = (const unsigned char*)(text != NULL ? text : "");
    while (*s != '\0') {
        /* A run of plain ASCII goes out at once. */
        const unsigned char* run = s;
        while (*run >= 0x20 && *run < 0x80 && *run != '"' && *run != '\\') ++run;
        if (run != s) {
            put(o, (const char*)s, (size_t)(run - s));
            s = run;
            continue;
        }
        const size_t length = utf8Length(s);
        if (length == 0) {
            put(o, "\\ufffd", 6);
            /* Only one byte is skipped, so in 0xc3 followed by "a" the "a" still comes out. */
            ++s;
        } else if (*s == '"' || *s == '\\') {
            const char escaped[2] = {'\\', (char)*s};
            put(o, escaped, 2);
            ++s;
        } else if (*s < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", *s);
            put(o, escaped, 6);
            ++s;
        } else {
            put(o, (const char*)s, length);
            s += length;
        }
    }
    put(o, "\"", 1);
}
