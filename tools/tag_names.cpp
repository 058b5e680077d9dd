/*
 * Finds tags among the words of a text and turns them into readable call chains. parseTag splits a
 * word into frames, and an empty result means throughout that the word is no tag. nameTag looks up
 * each place frame through the Symbolizer and stores an empty name for the other kinds, so that
 * frames and names share their indices. wantingOf then walks both lists outwards, asking the
 * WrapperRule about each function, and its answer is rendered by placeOf, while describe renders
 * the whole chain.
 */
#include "tag_names.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace vorlap_tool {

namespace {

// A slash is not accepted, so a full path followed by an offset is not read as a place. The cast
// matters because std::isalnum is undefined for negative char values.
bool isFileChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '+'; }

// "<name>+0x<hex>" with the name perhaps empty; the last "+0x" splits.
bool parsePlace(const std::string& part, std::string* file, uint64_t* offset) {
    // Searching from the end copes with plus signs in the file name: "libstdc++.so.6+0x1f" gives
    // "libstdc++.so.6" and 31. At least one digit must follow, and the outputs are written only on
    // success.
    const size_t plus = part.rfind("+0x");
    if (plus == std::string::npos || plus + 3 == part.size()) return false;
    for (size_t i = plus + 3; i < part.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(part[i]))) return false;
    for (size_t i = 0; i < plus; ++i)
        if (!isFileChar(part[i])) return false;
    *file = part.substr(0, plus);
    *offset = std::strtoull(part.c_str() + plus + 3, nullptr, 16);
    return true;
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

std::vector<TagFrame> parseTag(const std::string& text) {
    std::vector<TagFrame> frames;
    std::string previous_file;
    size_t at = 0;
    bool any_place = false;
    // The test is <= so that a trailing '<' yields one more, empty part, which parsePlace refuses;
    // with < such a text would pass as a tag.
    while (at <= text.size()) {
        size_t end = text.find('<', at);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(at, end - at);
        TagFrame frame;
        frame.text = part;
        // A bare "java:" falls through to parsePlace, which refuses it.
        if (part.rfind("java:", 0) == 0 && part.size() > 5) {
            frame.kind = TagFrame::java;
        } else if (const size_t bang = part.find('!'); bang != std::string::npos) {
            frame.kind = TagFrame::slot;
            frame.file = part.substr(0, bang);
            if (frame.file.empty() || bang + 1 == part.size()) return {};
            previous_file = frame.file;
        } else {
            if (!parsePlace(part, &frame.file, &frame.offset)) return {};
            // "libfoo.so+0x10<+0x20" puts both frames in libfoo.so. Slots pass their file on too,
            // while a Java frame leaves the remembered file alone; with none to inherit, the text
            // is not a tag.
            if (frame.file.empty()) frame.file = previous_file;
            if (frame.file.empty()) return {};
            previous_file = frame.file;
            any_place = true;
        }
        frames.push_back(frame);
        at = end + 1;
        if (end == text.size()) break;
    }
    // Ordinary words such as "a!b" would otherwise pass for a slot, so at least one frame must
    // carry an offset.
    if (!any_place) return {};
    return frames;
}

WrapperRule::WrapperRule(const std::vector<std::string>& drop, const std::vector<std::string>& keep) {
    for (const std::string& pattern : drop) drop_.emplace_back(pattern);
    for (const std::string& pattern : keep) keep_.emplace_back(pattern);
}

// The order decides conflicts: a keep pattern wins over a drop pattern, and both win over the
// built-in words.
bool WrapperRule::isWrapper(const std::string& function) const {
    for (const std::regex& pattern : keep_)
        if (std::regex_search(function, pattern)) return false;
    for (const std::regex& pattern : drop_)
        if (std::regex_search(function, pattern)) return true;
    std::string lower;
    // Only the text before the first parenthesis is tested, so a parameter type cannot make a
    // wrapper: "read(Allocator*)" is checked as "read". The patterns above see the whole name.
    for (char c : function.substr(0, function.find('('))) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"alloc", "strdup", "strndup", "memdup"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

namespace {

// The functions of a named frame, innermost first.
std::vector<std::string> functionsOf(const FrameName& name) {
    // Wanting::inline_ indexes this list, and placeOf uses the same index on name.inlines, so the
    // order must stay that of inlines.
    std::vector<std::string> functions;
    for (const SourcePlace& place : name.inlines) functions.push_back(place.function);
    if (functions.empty() && !name.function.empty()) functions.push_back(name.function);
    return functions;
}

Wanting wantingOf(const std::vector<TagFrame>& frames, const std::vector<FrameName>& names, const WrapperRule& rule) {
    std::string library;
    for (size_t f = 0; f < frames.size(); ++f) {
        const TagFrame& frame = frames[f];
        if (frame.kind == TagFrame::java) return {f, 0};
        if (frame.kind == TagFrame::slot) continue;  // the heap function's own slot
        // The first place frame sets the library. With a slot, then xmalloc and parse both in
        // libfoo.so, the slot and xmalloc are passed over and the answer is frame 2, function 0.
        if (library.empty()) library = frame.file;
        // The first frame outside the library is the answer whatever its name, even if that looks
        // like a wrapper's.
        if (frame.file != library) return {f, 0};
        const std::vector<std::string> functions = functionsOf(names[f]);
        if (functions.empty()) return {f, 0};
        for (size_t i = 0; i < functions.size(); ++i)
            if (!rule.isWrapper(functions[i])) return {f, i};
    }
    return {frames.size(), 0};  // every frame a wrapper: the caller lies past the chain
}

std::string placeOf(const TagFrame& frame, const FrameName& name, size_t inline_index) {
    // A frame without debug information has no inlines, so it ends here and is shown as function
    // and offset.
    if (frame.kind != TagFrame::place || inline_index >= name.inlines.size()) return describe(frame, name);
    const SourcePlace& place = name.inlines[inline_index];
    if (!name.debug_info) return describe(frame, name);
    return place.function + " at " + place.file + ":" + std::to_string(place.line);
}

}  // namespace

std::string describe(const TagFrame& frame, const FrameName& name, DebianPackages* packages) {
    if (frame.kind == TagFrame::java) return frame.text;
    if (frame.kind == TagFrame::slot) return frame.text + " (a tail call)";
    if (name.path.empty()) return "?? (" + frame.file + " not found: give its directory with --lib-dir)";
    // Must be tested before the missing symbol below: a file of another build also leaves function
    // empty, but calls for different advice.
    if (!name.dump_build_id.empty())
        return "?? (" + name.path + " is another build, with build-id " +
               (name.build_id.empty() ? std::string("none") : name.build_id) + ", not the dump's " +
               name.dump_build_id + ": give the dump's file's directory with --lib-dir)";
    if (name.function.empty()) {
        std::string what = "?? (no symbol in " + name.path;
        const std::string package = packages != nullptr ? packages->owner(name.path) : "";
        if (!name.build_id.empty()) {
            what += "; a debug file with build-id " + name.build_id + " would name it";
            what += package.empty() ? " (on Debian, the package's -dbgsym)" : ": install " + package + "-dbgsym";
        }
        return what + ")";
    }
    std::string out = name.function + "+" + hex(name.function_offset);
    if (!name.debug_info) return out;
    // For f inlined into g, "g+0x34" is replaced by "f at f.h:7", and ", inlined into g at g.c:40"
    // follows. When nothing was inlined, the symbol and its offset stay in front of the place.
    for (size_t i = 0; i < name.inlines.size(); ++i) {
        const SourcePlace& place = name.inlines[i];
        if (i == 0) {
            out += " at " + place.file + ":" + std::to_string(place.line);
            // The innermost function is the symbol's unless it was inlined.
            if (place.function != name.function) out = place.function + " at " + place.file + ":" + std::to_string(place.line);
        } else {
            out += ", inlined into " + place.function + " at " + place.file + ":" + std::to_string(place.line);
        }
    }
    return out;
}

NamedTag nameTag(const std::string& tag, Symbolizer& symbolizer, const WrapperRule& rule, DebianPackages* packages) {
    NamedTag out;
    out.frames = parseTag(tag);
    if (out.frames.empty()) return out;
    // Every place in a tag is a return address.
    for (const TagFrame& frame : out.frames)
        out.names.push_back(frame.kind == TagFrame::place ? symbolizer.name(frame.file, frame.offset, true) : FrameName());
    // A single frame has no chain to search, so wanted stays empty and symbolizeText leaves out
    // its "wanted by" part.
    if (out.frames.size() > 1) {
        out.wanting = wantingOf(out.frames, out.names, rule);
        const size_t f = out.wanting.frame;
        // This test has to come first: past the chain, f is the number of frames and would index
        // beyond both lists.
        if (f == out.frames.size())
            out.wanted = "a caller past its " + std::to_string(out.frames.size()) +
                         " frames, all allocation wrappers (track it with more frames)";
        else if (out.frames[f].kind == TagFrame::place && out.names[f].function.empty())
            out.wanted = "?? (frame " + std::to_string(f + 1) + ", unnamed)";
        else
            out.wanted = placeOf(out.frames[f], out.names[f], out.wanting.inline_);
    }
    for (size_t i = 0; i < out.frames.size(); ++i)
        out.named += (i > 0 ? " < " : "") + describe(out.frames[i], out.names[i], packages);
    return out;
}

std::string symbolizeText(const std::string& text, Symbolizer& symbolizer, const WrapperRule& rule,
                          DebianPackages* packages) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        // Whitespace is copied as it stands, and each word is written before its names, so the
        // input survives intact with only bracketed text added.
        if (std::isspace(static_cast<unsigned char>(text[at]))) {
            out += text[at++];
            continue;
        }
        size_t end = at;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        const std::string word = text.substr(at, end - at);
        out += word;
        // The whole word must parse, so a tag with a comma stuck to its end is left unnamed.
        const NamedTag named = nameTag(word, symbolizer, rule, packages);
        if (!named.frames.empty())
            out += " [" + (named.wanted.empty() ? "" : "wanted by " + named.wanted + ": ") + named.named + "]";
        at = end;
    }
    return out;
}

}  // namespace vorlap_tool
