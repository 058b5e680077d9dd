/* libvorlap heap mapping: <stdlib.h>, then the heap names it declares mapped
 * onto the library (see <vorlap/track.h>). */
#ifdef VORLAP_TRACK_INSIDE_
#include_next <stdlib.h>
#else
#define VORLAP_TRACK_INSIDE_
#include "../track_unmap.h"
/* In C++, libstdc++'s <stdlib.h> reads <cstdlib>, which names the heap
 * functions in std: glibc's declarations are read alone and renamed first
 * (see <cstdlib> here). */
#if defined(__cplusplus) && !defined(_GLIBCXX_INCLUDE_NEXT_C_HEADERS)
#define _GLIBCXX_INCLUDE_NEXT_C_HEADERS
#include_next <stdlib.h>
#undef _GLIBCXX_INCLUDE_NEXT_C_HEADERS
#define VORLAP_TRACK_SAW_HEAP_
#undef VORLAP_TRACK_INSIDE_
#include "../track_map.h"
#define VORLAP_TRACK_INSIDE_
#include "../track_unmap.h"
#endif
#include_next <stdlib.h>
#undef VORLAP_TRACK_INSIDE_
#endif
#define VORLAP_TRACK_SAW_HEAP_
#ifndef VORLAP_TRACK_INSIDE_
#include "../track_map.h"
#endif
