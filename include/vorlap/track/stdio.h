/* libvorlap heap mapping: <stdio.h>, then the heap names it declares mapped
 * onto the library (see <vorlap/track.h>). */
#ifdef VORLAP_TRACK_INSIDE_
#include_next <stdio.h>
#else
#define VORLAP_TRACK_INSIDE_
#include "../track_unmap.h"
#include_next <stdio.h>
#undef VORLAP_TRACK_INSIDE_
#endif
#define VORLAP_TRACK_SAW_STDIO_
#ifndef VORLAP_TRACK_INSIDE_
#include "../track_map.h"
#endif
