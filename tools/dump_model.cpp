/*
 * Turns the JSON text of a dump into a Dump and answers questions about the result. readDump
 * checks the format, version and list types, then reads fields through small helpers that put a
 * default in place of a missing or mistyped value, so only those checks reject a dump. The
 * lookups, sums and time differences work on the filled structure and need no JSON.
 */
#include "dump_model.h"

#include <time.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "vorlap/bookkeeping.h"

namespace vorlap_tool {

namespace {

using nlohmann::json;

// A fractional number or a string also gives the default. find on a JSON value that is not an
// object yields end(), so a stray list element produces defaults rather than an exception.
int64_t integer(const json& object, const char* key, int64_t otherwise = 0) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<int64_t>() : otherwise;
}

std::string text(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

Counters countersOf(const json& object) {
    Counters c;
    c.live_blocks = integer(object, "live_blocks");
    c.live_bytes = integer(object, "live_bytes");
    c.peak_bytes = integer(object, "peak_bytes");
    c.requests = integer(object, "requests");
    c.requested_bytes = integer(object, "requested_bytes");
    c.freed_bytes = integer(object, "freed_bytes");
    return c;
}

}  // namespace

// An empty name matches nothing, even a category whose own library is empty. The pointer refers
// into this dump's list and is good only while that list is unchanged.
const Category* Dump::categoryOf(const std::string& library) const {
    for (const Category& c : categories)
        if (!library.empty() && c.library == library) return &c;
    return nullptr;
}

const LoadedObject* Dump::object(const std::string& file) const {
    for (const LoadedObject& o : objects)
        if (o.file == file) return &o;
    return nullptr;
}

// Categories may peak at different moments, so the summed peak_bytes can exceed what was ever live
// at once.
Counters Dump::tracked() const {
    Counters sum;
    for (const Category& c : categories) {
        sum.live_blocks += c.counters.live_blocks;
        sum.live_bytes += c.counters.live_bytes;
        sum.peak_bytes += c.counters.peak_bytes;
        sum.requests += c.counters.requests;
        sum.requested_bytes += c.counters.requested_bytes;
        sum.freed_bytes += c.counters.freed_bytes;
    }
    return sum;
}

// Fills a local Dump and moves it out at the end, so on failure *dump is untouched and *error says
// why.
bool readDump(const std::string& input, Dump* dump, std::string* error) {
    // The false argument turns off exceptions: bad input comes back as a discarded value, tested
    // next.
    const json document = json::parse(input, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        *error = "not JSON";
        return false;
    }
    if (text(document, "format") != "vorlap-dump") {
        *error = "not a vorlap dump (no \"format\": \"vorlap-dump\")";
        return false;
    }
    // A missing version reads as 0 and is refused here.
    if (integer(document, "version") != 1) {
        *error = "a vorlap dump of version " + std::to_string(integer(document, "version")) + ", not 1";
        return false;
    }
    Dump d;
    d.pid = integer(document, "pid");
    d.sequence = integer(document, "sequence");
    d.time = text(document, "time");
    if (const auto up = document.find("uptime_seconds"); up != document.end() && up->is_number())
        d.uptime_seconds = up->get<double>();
    d.jvm = text(document, "jvm");
    d.options = text(document, "options");
    if (const auto memory = document.find("memory"); memory != document.end() && memory->is_object()) {
        // -1 marks a figure the dump lacks, keeping it apart from a real zero.
        d.rss_bytes = integer(*memory, "rss_bytes", -1);
        d.glibc_in_use_bytes = integer(*memory, "glibc_in_use_bytes", -1);
        d.glibc_free_bytes = integer(*memory, "glibc_free_bytes", -1);
    }
    // An absent list is accepted and later read as empty; one of the wrong type fails the whole
    // dump.
    for (const char* list : {"objects", "categories", "callsites"}) {
        const auto found = document.find(list);
        if (found == document.end()) continue;
        if (!found->is_array()) {
            *error = std::string("\"") + list + "\" is not a list";
            return false;
        }
    }
    for (const json& o : document.value("objects", json::array())) {
        // bias is a string, and base 0 lets its prefix decide: "0x1000" gives 4096, a missing one
        // 0.
        LoadedObject object{text(o, "file"), text(o, "path"), text(o, "build_id"),
                            std::strtoull(text(o, "bias").c_str(), nullptr, 0)};
        d.objects.push_back(object);
    }
    for (const json& c : document.value("categories", json::array()))
        d.categories.push_back({static_cast<int>(integer(c, "category")), text(c, "library"), text(c, "needed_by"),
                                countersOf(c)});
    for (const json& c : document.value("callsites", json::array())) {
        Callsite callsite{text(c, "tag"), {}, countersOf(c)};
        if (const auto frames = c.find("frames"); frames != c.end() && frames->is_array())
            for (const json& f : *frames)
                if (f.is_string()) callsite.frames.push_back(f.get<std::string>());
        d.callsites.push_back(callsite);
    }
    *dump = std::move(d);
    return true;
}

// timegm reads the fields as UTC, matching the Z, whatever the local zone: "1970-01-02T00:00:00Z"
// gives 86400. Text that does not parse gives -1.
int64_t epochOf(const std::string& time) {
    struct tm parts {};
    if (strptime(time.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts) == nullptr) return -1;
    return static_cast<int64_t>(timegm(&parts));
}

// Within one process uptime is used, which both dumps count from the same start. Across processes
// only the wall-clock times compare, and 0 is returned if either is unreadable.
double secondsBetween(const Dump& earlier, const Dump& later) {
    if (earlier.pid == later.pid) return later.uptime_seconds - earlier.uptime_seconds;
    const int64_t from = epochOf(earlier.time), to = epochOf(later.time);
    return from >= 0 && to >= 0 ? static_cast<double>(to - from) : 0;
}

// rfind from position 0 can match only at the start, making this a prefix test.
bool isBookkeeping(const std::string& tag) { return tag.rfind(VORLAP_BOOKKEEPING_TAG_PREFIX, 0) == 0; }

}  // namespace vorlap_tool
