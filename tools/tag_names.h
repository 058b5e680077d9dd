// The agent's tags read back, and named. A tag is frames joined by '<',
// innermost first: "<file>+0x<offset>" (a file left out is the frame
// before's), "<file>!<function>" (the slot a tail call came through, with
// no place of its own), or "java:<Class.method>".
#ifndef VORLAP_TOOLS_TAG_NAMES_H
#define VORLAP_TOOLS_TAG_NAMES_H

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "debian_packages.h"
#include "symbolizer.h"

namespace vorlap_tool {

struct TagFrame {
    enum Kind { place, slot, java } kind = place;
    std::string file;  // place and slot
    uint64_t offset = 0;
    std::string text;  // the frame as the tag spells it
};

// The frames, or none when text is not a tag.
std::vector<TagFrame> parseTag(const std::string& text);

// Which functions are allocation wrappers: a function whose name holds
// "alloc", "strdup", "strndup" or "memdup" (any case), unless a keep
// pattern matches it, and any function a drop pattern matches (patterns
// are ECMAScript regular expressions searched in the demangled name).
class WrapperRule {
public:
    WrapperRule() = default;
    // Each pattern must be a valid expression (std::regex_error otherwise).
    WrapperRule(const std::vector<std::string>& drop, const std::vector<std::string>& keep);
    bool isWrapper(const std::string& function) const;

private:
    std::vector<std::regex> drop_, keep_;
};

// The place that wanted a request's memory: the innermost function of
// the chain that is not an allocation wrapper in the library the request
// came through (a function inlined into a frame counts as that frame's).
// A frame out of that library, a Java frame, or a frame that cannot be
// named ends the search there; a chain of wrappers alone ends past it.
struct Wanting {
    size_t frame = 0;   // index into the tag's frames; their count when past the chain
    size_t inline_ = 0; // index into that frame's functions
};

// A frame as a reader wants it: "function+0x1c at file.c:120", with each
// function it was inlined into, or what would name it (the Debian debug
// package, when packages knows the file's).
std::string describe(const TagFrame& frame, const FrameName& name, DebianPackages* packages = nullptr);

// A tag with its frames named, what wanted it, and both as text.
struct NamedTag {
    std::vector<TagFrame> frames;  // none when the text is not a tag
    std::vector<FrameName> names;  // one per frame
    Wanting wanting;
    std::string wanted;  // "<function> at <file>:<line>", or what stands for it; "" for a single frame
    std::string named;   // the frames described, joined by " < "
};

NamedTag nameTag(const std::string& tag, Symbolizer& symbolizer, const WrapperRule& rule,
                 DebianPackages* packages = nullptr);

// Every word of text that is a tag, followed by " [" its frames named,
// joined by " < ", "]"; a chain of more than one frame begins with
// "wanted by <function at file:line>: " (or says that the caller lies past
// the chain).
std::string symbolizeText(const std::string& text, Symbolizer& symbolizer, const WrapperRule& rule = WrapperRule(),
                          DebianPackages* packages = nullptr);

}  // namespace vorlap_tool

#endif
