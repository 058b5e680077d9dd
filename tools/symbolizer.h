// Names for a place in an object's file: the function and the offset into
// it, and, where debug information exists, the source line with the
// callers inlined there. The names come from the file's .symtab, else from
// its separate debug file (by build-id under the debug directories, or by
// .gnu_debuglink), else from .dynsym; elfutils' libdwfl reads them all.
#ifndef VORLAP_TOOLS_SYMBOLIZER_H
#define VORLAP_TOOLS_SYMBOLIZER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace vorlap_tool {

// One function of a place: the innermost first, then each function it was
// inlined into; its line is where the place (or the inlined call) lies.
struct SourcePlace {
    std::string function;
    std::string file;
    int line = 0;
};

struct FrameName {
    std::string path;             // the file read, or empty when none was found
    std::string build_id;         // hex, or empty
    std::string dump_build_id;    // the dump's, when the only file found is another build: nothing is named
    std::string function;  // demangled; empty when no symbol covers the place
    uint64_t function_offset = 0;
    bool debug_info = false;           // lines come from DWARF
    std::vector<SourcePlace> inlines;  // innermost first; empty without debug information
};

class Symbolizer {
public:
    // Debug directories are searched for <dir>/.build-id/xx/yyyy.debug and
    // for .gnu_debuglink names before /usr/lib/debug; library directories
    // for a file known by its name alone, before the system's.
    Symbolizer(std::vector<std::string> debug_dirs, std::vector<std::string> library_dirs);
    ~Symbolizer();
    Symbolizer(const Symbolizer&) = delete;
    Symbolizer& operator=(const Symbolizer&) = delete;

    // offset: from the object's load bias, as the tags give it. A return
    // address is looked up one byte back, at the call.
    FrameName name(const std::string& file, uint64_t offset, bool return_address);

    // A file known by name as a dump gives it: its path, looked at first,
    // and its build-id (hex; "" when not known). With a build-id, names
    // come from the first file found that has it: the dump's path, each
    // library directory, the system's.
    void knowObject(const std::string& file, const std::string& path, const std::string& build_id);

private:
    struct Module;
    Module* moduleFor(const std::string& file);
    std::unique_ptr<Module> open(const std::string& file, const std::string& path);
    std::vector<std::string> candidates(const std::string& file) const;  // existing paths, in search order
    FrameName nameOnce(const std::string& file, uint64_t offset, bool return_address);
    std::vector<std::string> library_dirs_;
    std::map<std::string, std::string> known_paths_, known_build_ids_;
    std::string debuginfo_path_;
    char* debuginfo_path_c_ = nullptr;
    std::map<std::string, std::unique_ptr<Module>> modules_;
    // Every place named once: a series of dumps names the same places.
    std::map<std::tuple<std::string, uint64_t, bool>, FrameName> names_;
};

// A mangled C++ name demangled; any other name as it is.
std::string demangle(const char* name);

}  // namespace vorlap_tool

#endif
