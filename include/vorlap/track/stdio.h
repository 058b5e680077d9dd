/* libvorlap heap mapping: <stdio.h>, then the heap names it declares mapped
 * onto the library (see <vorlap/track.h>). */
/* glibc's inline getline (optimised builds) calls libc's getdelim and
 * cannot be renamed once defined: it stays out, getline stays a call. */
#include <features.h>
#ifdef __USE_EXTERN_INLINES
#define VORLAP_TRACK_HELD_EXTERN_INLINES_
#undef __USE_EXTERN_INLINES
#endif
#ifdef VORLAP_TRACK_INSIDE_
#include_next <stdio.h>
#else
#define VORLAP_TRACK_INSIDE_
#include "../track_unmap.h"
#include_next <stdio.h>
#undef VORLAP_TRACK_INSIDE_
#endif
#ifdef VORLAP_TRACK_HELD_EXTERN_INLINES_
#undef VORLAP_TRACK_HELD_EXTERN_INLINES_
#define __USE_EXTERN_INLINES 1
#endif
#define VORLAP_TRACK_SAW_STDIO_
#ifndef VORLAP_TRACK_INSIDE_
#include "../track_map.h"
#endif
