#include "report_page.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "page_assets.h"

namespace vorlap_tool {

namespace {

// The timeline's axis: the JVM's uptime when every dump is of one process;
// else the dumps' places in the order given, since runs that follow each
// other may share a second.
bool oneProcess(const std::vector<Dump>& dumps) {
    return std::all_of(dumps.begin(), dumps.end(), [&](const Dump& d) { return d.pid == dumps.front().pid; });
}

std::string labelOf(const Category& c) {
    std::string label = "category " + std::to_string(c.number);
    return c.library.empty() ? label : label + " (" + c.library + ")";
}

nlohmann::json dataOf(const std::vector<Dump>& dumps, Naming naming) {
    const bool one_process = oneProcess(dumps);
    nlohmann::json data;
    data["x_label"] = one_process ? "seconds since the JVM started" : "dumps, in the order given";
    nlohmann::json& series = data["dumps"] = nlohmann::json::array();
    std::map<int, std::string> labels;
    for (size_t i = 0; i < dumps.size(); ++i) {
        const Dump& d = dumps[i];
        const Counters tracked = d.tracked();
        series.push_back({{"pid", d.pid},
                          {"sequence", d.sequence},
                          {"time", d.time},
                          {"uptime_seconds", d.uptime_seconds},
                          {"x", one_process ? d.uptime_seconds : static_cast<double>(i + 1)},
                          {"jvm", d.jvm},
                          {"options", d.options},
                          {"tracked_bytes", tracked.live_bytes},
                          {"tracked_blocks", tracked.live_blocks},
                          {"glibc_in_use_bytes", d.glibc_in_use_bytes},
                          {"glibc_free_bytes", d.glibc_free_bytes},
                          {"rss_bytes", d.rss_bytes}});
        for (const Category& c : d.categories) labels.emplace(c.number, labelOf(c));
    }
    nlohmann::json& categories = data["categories"] = nlohmann::json::array();
    for (const auto& [number, label] : labels) {
        nlohmann::json live = nlohmann::json::array();
        for (const Dump& d : dumps) {
            const auto c = std::find_if(d.categories.begin(), d.categories.end(),
                                        [number = number](const Category& k) { return k.number == number; });
            live.push_back(c == d.categories.end() ? 0 : c->counters.live_bytes);
        }
        categories.push_back({{"number", number}, {"label", label}, {"live_bytes", std::move(live)}});
    }
    nlohmann::json& stacks = data["stacks"] = nlohmann::json::array();
    for (Stack& s : stacksOf(dumps.back(), naming)) {
        const Counters& c = s.counters;
        stacks.push_back({{"frames", std::move(s.frames)},
                          {"values", {c.live_bytes, c.live_blocks, c.requested_bytes, c.requests}}});
    }
    return data;
}

// JSON inside a script element: '<', '>' and '&' only occur in strings,
// where their escapes mean the same, so no text of a dump can close the
// element or open a comment.
std::string scriptSafe(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (const char c : json) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out += c;
    }
    return out;
}

}  // namespace

std::string reportPage(const std::vector<Dump>& dumps, Naming naming) {
    // Invalid UTF-8 from a binary's names is replaced, not refused.
    const std::string data =
        scriptSafe(dataOf(dumps, naming).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const std::map<std::string, std::string_view> parts = {
        {"@D3@", page_assets::d3}, {"@FLAME_GRAPH@", page_assets::flame_graph},
        {"@DATA@", data},           {"@PAGE@", page_assets::page_script}};
    // One pass over the template, so that no part is searched for markers.
    const std::string_view page = page_assets::page_template;
    std::string out;
    out.reserve(page.size() + data.size() + page_assets::d3.size() + page_assets::flame_graph.size() +
                page_assets::page_script.size());
    size_t at = 0;
    while (at < page.size()) {
        const size_t marker = page.find('@', at);
        if (marker == std::string_view::npos) break;
        const size_t end = page.find('@', marker + 1);
        if (end == std::string_view::npos) break;
        const auto part = parts.find(std::string(page.substr(marker, end - marker + 1)));
        if (part == parts.end()) {
            out.append(page.substr(at, marker + 1 - at));
            at = marker + 1;
            continue;
        }
        out.append(page.substr(at, marker - at));
        out.append(part->second);
        at = end + 1;
    }
    out.append(page.substr(at));
    return out;
}

}  // namespace vorlap_tool
