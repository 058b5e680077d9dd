// The tool's self-contained HTML page: the ledger of a series of dumps, a
// flame graph of the last one's stacks, and live bytes per category across
// the series. The page carries its scripts and data: it fetches nothing.
#ifndef VORLAP_TOOLS_REPORT_PAGE_H
#define VORLAP_TOOLS_REPORT_PAGE_H

#include <string>
#include <vector>

#include "dump_model.h"
#include "profile_views.h"

namespace vorlap_tool {

// The dumps in the order given; at least one.
std::string reportPage(const std::vector<Dump>& dumps, Naming naming);

}  // namespace vorlap_tool

#endif
