/* libvorlap heap mapping: <stdlib.h>, then the heap names it declares mapped
 * onto the library (see <vorlap/track.h>). */
#ifdef VORLAP_TRACK_INSIDE_
#include_next <stdlib.h>
#else
#define VORLAP_TRACK_INSIDE_
#include "../track_unmap.h"
#include_next <stdlib.h>
#undef VORLAP_TRACK_INSIDE_
#endif
#define VORLAP_TRACK_SAW_HEAP_
#ifndef VORLAP_TRACK_INSIDE_
#include "../track_map.h"
#endif
