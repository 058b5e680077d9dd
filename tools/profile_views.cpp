/*
 * Turns dumps into text and into stacks. The report and the diff pick and order callsites by their
 * counters and print a row for each, while collapsedStacks folds what stacksOf builds into lines
 * of frames and a value. Each view that starts from a dump first passes its loaded objects to the
 * symbolizer, then has nameTag turn tags into frames and names. The symbolizer is shared through
 * Naming's pointers, so what one view registers stays with it for the next. Callsites that
 * isBookkeeping picks out are kept apart from the others in all of the views.
 */
#include "profile_views.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <map>

#include "vorlap/bookkeeping.h"

namespace vorlap_tool {

namespace {

// The attribute lets the compiler check the arguments against the pattern, which matters with the
// PRId64 widths used below.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    // One call yields at most 1023 characters; vsnprintf cuts longer text and still ends it with a
    // null.
    char line[1024];
    va_list args;
    va_start(args, pattern);
    vsnprintf(line, sizeof line, pattern, args);
    va_end(args);
    return line;
}

// 5 becomes "+5", while 0 stays "0" and -5 already carries its sign.
std::string signedOf(int64_t value) { return (value > 0 ? "+" : "") + std::to_string(value); }

// The library a callsite came through: its tag's first file.
std::string libraryOf(const NamedTag& named) {
    // Frames run innermost first, so this is the file nearest the allocation. Java frames are
    // passed over, and a tag with nothing else gives "".
    for (const TagFrame& frame : named.frames)
        if (frame.kind != TagFrame::java) return frame.file;
    return "";
}

// One row under callsite_header: the six counters, the raw tag, then in brackets what nameTag made
// of it. A callsite without frames has nothing to name and ends after its tag.
std::string callsiteLine(const Callsite& c, Naming naming) {
    const NamedTag named = nameTag(c.tag, *naming.symbolizer, *naming.rule, naming.packages);
    std::string line = format("%12" PRId64 " %14" PRId64 " %14" PRId64 " %12" PRId64 " %15" PRId64 " %15" PRId64 "  %s",
                              c.counters.live_blocks, c.counters.live_bytes, c.counters.peak_bytes, c.counters.requests,
                              c.counters.requested_bytes, c.counters.freed_bytes, c.tag.c_str());
    if (!named.frames.empty())
        line += " [" + (named.wanted.empty() ? "" : "wanted by " + named.wanted + ": ") + named.named + "]";
    return line + "\n";
}

// Each heading is right-aligned to the widths callsiteLine prints (12, 14, 14, 12, 15 and 15, with
// a space between), so change the two together.
const char callsite_header[] =
    " live blocks     live bytes     peak bytes     requests requested bytes     freed bytes  callsite\n";

// Largest first by the chosen counter. Equal counts go by tag, so the order does not depend on how
// the dump listed them. Only the pointers move; the callsites stay in the dump, which must outlive
// the list.
void rankBy(std::vector<const Callsite*>& ranked, int64_t Counters::*field) {
    std::stable_sort(ranked.begin(), ranked.end(), [field](const Callsite* a, const Callsite* b) {
        if (a->counters.*field != b->counters.*field) return a->counters.*field > b->counters.*field;
        return a->tag < b->tag;
    });
}

}  // namespace

// The lookup goes by the library of the innermost frame that is not Java. One the dump has no
// category for, say libfoo.so, gives "untracked (libfoo.so)", so its stacks still get a root.
std::string categoryRoot(const Dump& dump, const NamedTag& named) {
    const std::string library = libraryOf(named);
    const Category* category = dump.categoryOf(library);
    if (category == nullptr) return "untracked (" + library + ")";
    return "category " + std::to_string(category->number) + " (" + category->library + ")";
}

std::string textReport(const Dump& dump, Naming naming, size_t top) {
    for (const LoadedObject& o : dump.objects) naming.symbolizer->knowObject(o.file, o.path, o.build_id);
    std::string out = format("vorlap dump %" PRId64 " of pid %" PRId64 " at %s (uptime %.3f s); %s; options %s\n",
                             dump.sequence, dump.pid, dump.time.c_str(), dump.uptime_seconds, dump.jvm.c_str(),
                             dump.options.c_str());
    const Counters tracked = dump.tracked();
    out += format("ledger: tracked %" PRId64 " bytes live in %" PRId64 " blocks", tracked.live_bytes, tracked.live_blocks);
    // glibc's figure and the RSS are -1 when the dump does not give them, and then their part of
    // the line is left out; a true 0 is still printed.
    if (dump.glibc_in_use_bytes >= 0) out += format("; glibc's heap %" PRId64 " bytes in use", dump.glibc_in_use_bytes);
    if (dump.rss_bytes >= 0) out += format("; RSS %" PRId64 " bytes", dump.rss_bytes);
    out += "\n";
    out += "categories\n    category  live blocks     live bytes     peak bytes     requests requested bytes     freed bytes  library\n";
    // The dump is const, so a copy is sorted by number.
    std::vector<Category> categories = dump.categories;
    std::sort(categories.begin(), categories.end(),
              [](const Category& a, const Category& b) { return a.number < b.number; });
    for (const Category& c : categories)
        out += format("%12d %12" PRId64 " %14" PRId64 " %14" PRId64 " %12" PRId64 " %15" PRId64 " %15" PRId64 "  %s%s\n",
                      c.number, c.counters.live_blocks, c.counters.live_bytes, c.counters.peak_bytes, c.counters.requests,
                      c.counters.requested_bytes, c.counters.freed_bytes,
                      c.library.empty() ? "-" : c.library.c_str(),
                      c.needed_by.empty() ? "" : (" (needed by " + c.needed_by + ")").c_str());
    std::vector<const Callsite*> ranked;
    Counters own;
    size_t own_callsites = 0;
    // Bookkeeping callsites are summed here instead of ranked, so they neither take up places in
    // the top lists nor count in "N of M callsites".
    for (const Callsite& c : dump.callsites) {
        if (!isBookkeeping(c.tag)) {
            ranked.push_back(&c);
            continue;
        }
        ++own_callsites;
        own.live_blocks += c.counters.live_blocks;
        own.live_bytes += c.counters.live_bytes;
    }
    // With 7 callsites, a top of 5 shows 5, while 20 or 0 shows all 7.
    const size_t shown = top > 0 && top < ranked.size() ? top : ranked.size();
    for (const auto& [title, field] : {std::pair<const char*, int64_t Counters::*>{"live bytes", &Counters::live_bytes},
                                       std::pair<const char*, int64_t Counters::*>{"bytes requested",
                                                                                    &Counters::requested_bytes}}) {
        // The same list is sorted again for each title, so a callsite may appear in both tables.
        rankBy(ranked, field);
        out += format("%zu of %zu callsites, by %s\n", shown, ranked.size(), title);
        out += callsite_header;
        for (size_t i = 0; i < shown; ++i) out += callsiteLine(*ranked[i], naming);
    }
    if (own_callsites > 0)
        out += format("and the library's own bookkeeping (category %d): %" PRId64 " bytes live in %" PRId64
                      " block%s, from %zu callsite%s\n",
                      VORLAP_BOOKKEEPING_CATEGORY, own.live_bytes, own.live_blocks, own.live_blocks == 1 ? "" : "s", own_callsites,
                      own_callsites == 1 ? "" : "s");
    return out;
}

// Pairs the two dumps' counters by category number and by tag, so neither dump's order matters.
// Categories are all listed, callsites only when their live figures differ.
std::string diffReport(const Dump& before, const Dump& after, Naming naming, size_t top) {
    // The objects of both dumps are registered before any tag is named, since a tag may come from
    // either one.
    for (const Dump* d : {&before, &after})
        for (const LoadedObject& o : d->objects)
            naming.symbolizer->knowObject(o.file, o.path, o.build_id);
    std::string out = format("vorlap diff: pid %" PRId64 " dump %" PRId64 " (%s) to pid %" PRId64 " dump %" PRId64
                             " (%s), %.3f s apart\n",
                             before.pid, before.sequence, before.time.c_str(), after.pid, after.sequence,
                             after.time.c_str(), secondsBetween(before, after));
    // Shared by both tables. It starts 13 wide: in the category rows that is a space and a 12-wide
    // number after the category, in the callsite rows a single 13-wide number.
    const char header[] = "  live blocks          (+/-)     live bytes          (+/-)";
    out += std::string("categories\n    category") + header + "  library\n";
    // first is the earlier dump, second the later. operator[] starts a new pair with zero
    // counters, so a category in one dump only is compared with 0: 4096 live bytes before and no
    // entry after print as 0 and -4096.
    std::map<int, std::pair<Counters, Counters>> categories;
    std::map<int, std::string> libraries;
    for (const Category& c : before.categories) categories[c.number].first = c.counters, libraries[c.number] = c.library;
    // Runs after the loop over before, so where both dumps have the category the later one's
    // library name is shown.
    for (const Category& c : after.categories) categories[c.number].second = c.counters, libraries[c.number] = c.library;
    for (const auto& [number, pair] : categories)
        out += format("%12d %12" PRId64 " %14s %14" PRId64 " %14s  %s\n", number, pair.second.live_blocks,
                      signedOf(pair.second.live_blocks - pair.first.live_blocks).c_str(), pair.second.live_bytes,
                      signedOf(pair.second.live_bytes - pair.first.live_bytes).c_str(),
                      libraries[number].empty() ? "-" : libraries[number].c_str());
    // Paired as the categories are: a callsite that is new in the later dump shows its whole count
    // as the change.
    std::map<std::string, std::pair<Counters, Counters>> callsites;
    for (const Callsite& c : before.callsites) callsites[c.tag].first = c.counters;
    for (const Callsite& c : after.callsites) callsites[c.tag].second = c.counters;
    std::vector<std::pair<std::string, std::pair<Counters, Counters>>> changed;
    // The library's own bookkeeping changes with its category's row above.
    for (const auto& entry : callsites)
        if (!isBookkeeping(entry.first) && (entry.second.first.live_bytes != entry.second.second.live_bytes ||
                                            entry.second.first.live_blocks != entry.second.second.live_blocks))
            changed.push_back(entry);
    // By size of change whatever its sign, so -500 comes before +300. Equal changes keep the map's
    // order, which is by tag, because the sort is stable.
    std::stable_sort(changed.begin(), changed.end(), [](const auto& a, const auto& b) {
        const int64_t x = std::llabs(a.second.second.live_bytes - a.second.first.live_bytes);
        const int64_t y = std::llabs(b.second.second.live_bytes - b.second.first.live_bytes);
        return x > y;
    });
    const size_t shown = top > 0 && top < changed.size() ? top : changed.size();
    out += format("%zu of %zu callsites that changed, by the change of live bytes\n", shown, changed.size());
    out += std::string(header) + "  callsite\n";
    for (size_t i = 0; i < shown; ++i) {
        const auto& [tag, pair] = changed[i];
        std::string line = format("%13" PRId64 " %14s %14" PRId64 " %14s  %s", pair.second.live_blocks,
                                  signedOf(pair.second.live_blocks - pair.first.live_blocks).c_str(),
                                  pair.second.live_bytes,
                                  signedOf(pair.second.live_bytes - pair.first.live_bytes).c_str(), tag.c_str());
        const NamedTag named = nameTag(tag, *naming.symbolizer, *naming.rule, naming.packages);
        if (!named.frames.empty())
            line += " [" + (named.wanted.empty() ? "" : "wanted by " + named.wanted + ": ") + named.named + "]";
        out += line + "\n";
    }
    return out;
}

// Matches the whole name, case included. An unknown name returns false and leaves *value as it
// was.
bool valueOf(const std::string& name, Value* value) {
    static const std::pair<const char*, Value> names[] = {{"inuse_space", Value::inuse_space},
                                                         {"inuse_objects", Value::inuse_objects},
                                                         {"alloc_space", Value::alloc_space},
                                                         {"alloc_objects", Value::alloc_objects}};
    for (const auto& [text, v] : names)
        if (name == text) {
            *value = v;
            return true;
        }
    return false;
}

// The inuse values read what is live now, the alloc ones what was requested in total.
int64_t valueIn(const Counters& c, Value value) {
    switch (value) {
        case Value::inuse_space: return c.live_bytes;
        case Value::inuse_objects: return c.live_blocks;
        case Value::alloc_space: return c.requested_bytes;
        case Value::alloc_objects: return c.requests;
    }
    // Reached only by a Value outside the four enumerators.
    return 0;
}

// Collects the functions innermost first, as the tag and the inline lists have them, and reverses
// the lot at the end. A frame with inlines x, y followed by a caller z is gathered as x, y, z and
// returned as z, y, x.
std::vector<std::string> stackOf(const NamedTag& named) {
    std::vector<std::string> innermost_first;
    for (size_t f = 0; f < named.frames.size(); ++f) {
        const TagFrame& frame = named.frames[f];
        const FrameName& name = named.names[f];
        // Java frames, tail-call slots and places without a function name add one entry each. A
        // place is spelled with its offset in hex: file libz.so.1 and offset 4660 give
        // "libz.so.1+0x1234".
        if (frame.kind != TagFrame::place || name.function.empty()) {
            innermost_first.push_back(frame.kind == TagFrame::place ? frame.file + "+" + format("0x%" PRIx64, frame.offset)
                                                                    : frame.text);
            continue;
        }
        if (name.inlines.empty()) {
            innermost_first.push_back(name.function);
            continue;
        }
        // The inline list already ends with the enclosing function, so name.function is not added
        // as well.
        for (const SourcePlace& place : name.inlines) innermost_first.push_back(place.function);
    }
    return {innermost_first.rbegin(), innermost_first.rend()};
}

// Gives one stack per callsite, in the dump's order and without merging, zero counts included;
// collapsedStacks does the dropping and summing.
std::vector<Stack> stacksOf(const Dump& dump, Naming naming) {
    for (const LoadedObject& o : dump.objects) naming.symbolizer->knowObject(o.file, o.path, o.build_id);
    std::vector<Stack> stacks;
    stacks.reserve(dump.callsites.size());
    for (const Callsite& c : dump.callsites) {
        const NamedTag named = nameTag(c.tag, *naming.symbolizer, *naming.rule, naming.packages);
        Stack stack;
        stack.counters = c.counters;
        // A callsite that is no tag (a source line's) stands alone.
        if (isBookkeeping(c.tag)) {
            stack.frames = {"category " + std::to_string(VORLAP_BOOKKEEPING_CATEGORY) + " (the library's own)", c.tag};
        } else if (named.frames.empty()) {
            stack.frames = {"callsite", c.tag};
        } else {
            stack.frames = stackOf(named);
            // stackOf returns the outermost function first, so the category goes in front of it as
            // the root.
            stack.frames.insert(stack.frames.begin(), categoryRoot(dump, named));
        }
        stacks.push_back(std::move(stack));
    }
    return stacks;
}

std::string collapsedStacks(const Dump& dump, Naming naming, Value value) {
    // Folded stacks use ';' between frames: a name holding one would split.
    auto clean = [](std::string name) {
        std::replace(name.begin(), name.end(), ';', ',');
        return name;
    };
    // Callsites at different offsets can fold to the same names; their values are summed, so 100
    // and 50 become one line with 150. The map also puts the output in order of the lines.
    std::map<std::string, int64_t> folded;
    for (const Stack& stack : stacksOf(dump, naming)) {
        const int64_t v = valueIn(stack.counters, value);
        // A callsite with nothing to count is dropped, for example one whose blocks are all freed
        // when the value is inuse_space.
        if (v <= 0) continue;
        std::string line;
        // The separator goes before each frame but the first, and clean works on a single frame,
        // so the separators themselves are not replaced.
        for (const std::string& frame : stack.frames) line += (line.empty() ? "" : ";") + clean(frame);
        folded[line] += v;
    }
    std::string out;
    for (const auto& [line, v] : folded) out += line + " " + std::to_string(v) + "\n";
    return out;
}

}  // namespace vorlap_tool
