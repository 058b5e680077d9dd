// The agent's tags read back, and named. A tag is frames joined by '<',
// innermost first: "<file>+0x<offset>" (a file left out is the frame
// before's), "<file>!<function>" (the slot a tail call came through, with
// no place of its own), or "java:<Class.method>".
#ifndef VORLAP_TOOLS_TAG_NAMES_H
#define VORLAP_TOOLS_TAG_NAMES_H

#include <cstdint>
#include <string>
#include <vector>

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

// A frame as a reader wants it: "function+0x1c at file.c:120", with each
// function it was inlined into, or what would name it.
std::string describe(const TagFrame& frame, Symbolizer& symbolizer);

// Every word of text that is a tag, followed by " [" its frames named,
// joined by " < ", "]".
std::string symbolizeText(const std::string& text, Symbolizer& symbolizer);

}  // namespace vorlap_tool

#endif
