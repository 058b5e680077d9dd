/*
 * Formats one bounded message into a stack buffer and writes it to standard error, and escapes
 * text into a caller's buffer.
 */
#include "agent_lines.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

void agent_say(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (length < 0) return;
    /* vsnprintf returns the length it wanted, not what it stored: 5000 becomes 1022, and the
       newline then overwrites the terminator. */
    if ((size_t)length > sizeof line - 2) length = (int)sizeof line - 2;
    line[length++] = '\n';
    ssize_t written = write(STDERR_FILENO, line, (size_t)length);
    (void)written; /* nowhere left to report a failed write to stderr */
}

void agent_escape(const char* text, char* out, size_t capacity) {
    static const char hex[] = "0123456789abcdef";
    size_t used = 0;
    for (; *text != '\0'; ++text) {
        const unsigned char c = (unsigned char)*text;
        const int plain = c >= 0x20 && c < 0x7f && c != '\\';
        const size_t need = plain ? 1 : 4;
        /* Keeps 4 bytes spare for "..." and its terminator, so an escape is never cut in half;
           capacity must be at least 4. */
        if (used + need + 4 > capacity) {
            memcpy(out + used, "...", 4);
            return;
        }
        if (plain) {
            out[used++] = (char)c;
        } else {
            out[used++] = '\\';
            out[used++] = 'x';
            out[used++] = hex[c >> 4];
            out[used++] = hex[c & 15];
        }
    }
    out[used] = '\0';
}
