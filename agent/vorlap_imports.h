/* The import tracking as the JVMTI host and the tests see it: named shared
 * libraries get their heap imports bound to tracked functions under a
 * category of their own, and every other loaded object's releases and
 * resizes are routed by ownership, so that a tracked block reaches the
 * allocator that owns it whoever releases it. Not thread-safe to
 * configure; vorlap_imports_start and later loads are serialised inside. */
#ifndef VORLAP_AGENT_VORLAP_IMPORTS_H
#define VORLAP_AGENT_VORLAP_IMPORTS_H

#include <vorlap/dbgmalloc.h>

#include "agent_limits.h"
#include "imports_config.h"
#include "imports_report.h"
#include "objects/object_scan.h"
#include "replacements/java_callers.h"
#include "slots/import_redirect.h"

#endif
