// A dump as pprof's profile.proto, gzipped: the format that pprof-compatible
// viewers, flame graphs and continuous-profiling backends open.
#ifndef VORLAP_TOOLS_PPROF_WRITER_H
#define VORLAP_TOOLS_PPROF_WRITER_H

#include <string>

#include "dump_model.h"
#include "profile_views.h"

namespace vorlap_tool {

// Sample types inuse_objects, inuse_space, alloc_objects and alloc_space
// (count and bytes), inuse_space the default; a sample per callsite whose
// locations are its frames, innermost first (one location per frame, its
// inlined functions as lines); a mapping per object (its path, build-id
// and load bias); labels "category" (a number) and "library". The bytes
// of the gzipped profile, or "" with *error set.
std::string pprofProfile(const Dump& dump, Naming naming, std::string* error);

}  // namespace vorlap_tool

#endif
