/* libvorlap heap mapping: <malloc.h>, then the heap names it declares mapped
 * onto the library (see <vorlap/track.h>). */
#ifdef VORLAP_TRACK_INSIDE_
#include_next <malloc.h>
#else
#define VORLAP_TRACK_INSIDE_
#include "../track_unmap.h"
#include_next <malloc.h>
#undef VORLAP_TRACK_INSIDE_
#endif
#define VORLAP_TRACK_SAW_HEAP_
#define VORLAP_TRACK_SAW_MALLOC_H_
#ifndef VORLAP_TRACK_INSIDE_
#include "../track_map.h"
#endif
