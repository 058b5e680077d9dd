/* The agent's lines on standard error, and outside text made safe to show
 * in them. */
#ifndef VORLAP_AGENT_HOST_AGENT_LINES_H
#define VORLAP_AGENT_HOST_AGENT_LINES_H

#include <stddef.h>

/* One line, written in one write so that the JVM's own output never splits
 * it; cut to 1 KiB. */
void agent_say(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Printable ASCII as is, anything else (and a backslash) as \xNN, so a
 * value cannot forge lines or drive the terminal; cut with "..." to fit. */
void agent_escape(const char* text, char* out, size_t capacity);

#endif
