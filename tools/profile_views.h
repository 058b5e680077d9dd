// What the tool prints of dumps: the text report, the difference between
// two dumps, and the stacks for flame graphs.
#ifndef VORLAP_TOOLS_PROFILE_VIEWS_H
#define VORLAP_TOOLS_PROFILE_VIEWS_H

#include <string>

#include "dump_model.h"
#include "tag_names.h"

namespace vorlap_tool {

struct Naming {
    Symbolizer* symbolizer;
    const WrapperRule* rule;
    DebianPackages* packages;
};

// The categories (with their libraries), the ledger (tracked, glibc's
// heap, RSS), then the callsites with the most live bytes and with the
// most bytes requested, at most `top` each (0: all), each named; the
// library's own bookkeeping in one line after them.
std::string textReport(const Dump& dump, Naming naming, size_t top);

// Per category and per callsite, live blocks and bytes in each dump and
// their change, callsites by the size of the change.
std::string diffReport(const Dump& before, const Dump& after, Naming naming, size_t top);

// What a collapsed stack counts.
enum class Value { inuse_space, inuse_objects, alloc_space, alloc_objects };
bool valueOf(const std::string& name, Value* value);
int64_t valueIn(const Counters& counters, Value value);

// A callsite's stack, its root first: "category 57 (libz.so.1)", then the
// functions outermost first, each inlined function a frame of its own; the
// library's own bookkeeping is "category 24 (the library's own)" and its
// callsite; any other callsite that is no tag is "callsite" and the callsite.
struct Stack {
    std::vector<std::string> frames;
    Counters counters;
};
std::vector<Stack> stacksOf(const Dump& dump, Naming naming);

// One line per callsite with a value: "category 57 (libz.so.1);outer;...;inner <value>",
// the functions outermost first, each inlined function a frame of its own.
std::string collapsedStacks(const Dump& dump, Naming naming, Value value);

// The functions of a callsite for a stack, outermost first; a frame that
// cannot be named stands as the tag spells it.
std::vector<std::string> stackOf(const NamedTag& named);

// "category 57 (libz.so.1)", the root of a callsite's stack.
std::string categoryRoot(const Dump& dump, const NamedTag& named);

}  // namespace vorlap_tool

#endif
