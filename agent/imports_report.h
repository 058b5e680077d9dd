/* What the import tracking tells at VM death, in verbose lines, and the
 * names of the tracked categories for the allocator's report. */
#ifndef VORLAP_AGENT_IMPORTS_REPORT_H
#define VORLAP_AGENT_IMPORTS_REPORT_H

#include "imports_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One line for each entry that has matched no loaded object so far,
 * naming loaded objects whose names come close. */
VORLAP_IMPORTS_API void vorlap_imports_report_unmatched(void);

/* What the call chains came to, when some library is tracked with more
 * than one frame. */
VORLAP_IMPORTS_API void vorlap_imports_report_chains(void);

/* When a track-product= or track-all= entry was given: writes to fd a
 * table of each tracked category's library (a track= entry's that
 * matched, and every library those entries reached), by category. 0, or
 * -1 with errno set from the write that failed. */
VORLAP_IMPORTS_API int vorlap_imports_report_categories(int fd);

/* Visits every tracked category's library, by category: a track= entry's
 * that matched, and every library a product or track-all reached (with
 * the library that needed it, or ""). The strings live as long as the
 * process. */
typedef void (*vorlap_category_visitor)(int category, const char* library, const char* needed_by, void* context);
VORLAP_IMPORTS_API void vorlap_imports_visit_categories(vorlap_category_visitor visit, void* context);

#ifdef __cplusplus
}
#endif

#endif
