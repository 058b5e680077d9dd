// A dump as the tool reads it: the JSON document that the agent writes
// for each report (format "vorlap-dump", version 1), described in
// docs/report-tool.md.
#ifndef VORLAP_TOOLS_DUMP_MODEL_H
#define VORLAP_TOOLS_DUMP_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

namespace vorlap_tool {

struct Counters {
    int64_t live_blocks = 0, live_bytes = 0, peak_bytes = 0;
    int64_t requests = 0, requested_bytes = 0, freed_bytes = 0;
};

struct LoadedObject {
    std::string file;  // as tags name it
    std::string path;
    std::string build_id;
    uint64_t bias = 0;
};

struct Category {
    int number = 0;
    std::string library;    // "" when no track entry names it (a library's own memory, say)
    std::string needed_by;  // for a product's member
    Counters counters;
};

struct Callsite {
    std::string tag;
    std::vector<std::string> frames;  // the tag's frames, innermost first
    Counters counters;
};

struct Dump {
    int64_t pid = 0, sequence = 0;
    std::string time;  // UTC, ISO 8601
    double uptime_seconds = 0;
    std::string jvm, options;
    int64_t rss_bytes = -1, glibc_in_use_bytes = -1, glibc_free_bytes = -1;  // -1: not given
    std::vector<LoadedObject> objects;
    std::vector<Category> categories;
    std::vector<Callsite> callsites;

    const Category* categoryOf(const std::string& library) const;
    const LoadedObject* object(const std::string& file) const;
    Counters tracked() const;  // every category's
};

// One of the library's own requests (its locks, free-list table, node
// blocks and index, category 24): apart from the callsites a user acts on.
bool isBookkeeping(const std::string& tag);

// Reads a dump; false with *error set when text is not one.
bool readDump(const std::string& text, Dump* dump, std::string* error);

// Seconds since the epoch of an ISO 8601 UTC time ("2026-12-25T19:30:00Z"), or -1.
int64_t epochOf(const std::string& time);

// Seconds from one dump to another: by the JVM's uptime within one process
// (to the millisecond), else by their times (whole seconds; 0 when one is
// not known).
double secondsBetween(const Dump& earlier, const Dump& later);

}  // namespace vorlap_tool

#endif
