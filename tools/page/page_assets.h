// The page's parts, inlined into the tool when it is built.
#ifndef VORLAP_TOOLS_PAGE_ASSETS_H
#define VORLAP_TOOLS_PAGE_ASSETS_H

#include <string_view>

namespace vorlap_tool::page_assets {

extern const std::string_view d3;             // d3, which the flame-graph library needs
extern const std::string_view flame_graph;    // d3-flame-graph
extern const std::string_view page_template;  // the HTML, with @D3@ @FLAME_GRAPH@ @DATA@ @PAGE@
extern const std::string_view page_script;    // what draws the page from its data

}  // namespace vorlap_tool::page_assets

#endif
