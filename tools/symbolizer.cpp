// Each file is reported to a libdwfl session of its own, offline (as on
// disk, not as mapped), so that its addresses are its own virtual
// addresses plus the session's bias: a tag's offset from the load bias is
// such an address.
#include "symbolizer.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vorlap_tool {

// A null name gives an empty string, and a name that fails to demangle comes back as it was, so
// the result can be printed without a test.
std::string demangle(const char* name) {
    if (name == nullptr) return "";
    if (name[0] != '_' || name[1] != 'Z') return name;
    int status = 0;
    // Given no buffer, __cxa_demangle allocates the result with malloc, hence the copy and the
    // free below.
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) return name;
    std::string out(plain);
    std::free(plain);
    return out;
}

// One file's session, kept in modules_. An object left as constructed, with no session and an
// empty path, stands for a file that was not found.
struct Symbolizer::Module {
    Dwfl_Callbacks callbacks{};  // read by the session for its whole life
    Dwfl* dwfl = nullptr;
    // Belongs to the session: dwfl_end frees it together with dwfl.
    Dwfl_Module* module = nullptr;
    std::string path;
    std::string build_id;
    std::string dump_build_id;  // set when this file is not the dump's build
    ~Module() {
        if (dwfl != nullptr) dwfl_end(dwfl);
    }
};

Symbolizer::Symbolizer(std::vector<std::string> debug_dirs, std::vector<std::string> library_dirs)
    : library_dirs_(std::move(library_dirs)) {
    // "-": a debug link's checksum is not checked (a rebuilt debug file
    // keeps its build-id); ".debug" beside the file; then each directory.
    debuginfo_path_ = "-:.debug";
    // libdwfl takes a relative entry as relative to the file's directory.
    for (const std::string& dir : debug_dirs) {
        // realpath gives null for a directory that does not exist; the entry then stays as it was
        // spelled, and free(nullptr) does nothing.
        char* absolute = realpath(dir.c_str(), nullptr);
        debuginfo_path_ += ":" + std::string(absolute != nullptr ? absolute : dir.c_str());
        std::free(absolute);
    }
    debuginfo_path_ += ":/usr/lib/debug";
    // libdwfl wants the address of a char*, so this member points into the string's buffer.
    // Changing debuginfo_path_ after this line could leave it dangling.
    debuginfo_path_c_ = debuginfo_path_.data();
}

// Defined here because destroying the unique_ptrs in modules_ needs the complete Module type,
// which the header only declares.
Symbolizer::~Symbolizer() = default;

// Must come before the first name() for the file: moduleFor keeps its choice, so a path or
// build-id learned later has no effect. An empty argument leaves an earlier value in place.
void Symbolizer::knowObject(const std::string& file, const std::string& path, const std::string& build_id) {
    if (!path.empty()) known_paths_[file] = path;
    if (!build_id.empty()) known_build_ids_[file] = build_id;
}

std::vector<std::string> Symbolizer::candidates(const std::string& file) const {
    // A name with a slash is a path already: it is the sole candidate, and neither the known path
    // nor the library directories are tried.
    if (file.find('/') != std::string::npos) return access(file.c_str(), R_OK) == 0 ? std::vector<std::string>{file}
                                                                                    : std::vector<std::string>{};
    std::vector<std::string> paths;
    if (const auto known = known_paths_.find(file); known != known_paths_.end()) paths.push_back(known->second);
    for (const std::string& dir : library_dirs_) paths.push_back(dir + "/" + file);
#if defined(__x86_64__)
    const char* multiarch = "x86_64-linux-gnu";
#elif defined(__aarch64__)
    const char* multiarch = "aarch64-linux-gnu";
#else
    const char* multiarch = "";
#endif
    for (const char* root : {"/usr/lib/", "/lib/"}) paths.push_back(std::string(root) + multiarch + "/" + file);
    for (const char* dir : {"/usr/lib/jni", "/usr/lib", "/lib"}) paths.push_back(std::string(dir) + "/" + file);
    // Duplicates are dropped by spelling, keeping the earliest, so a directory given twice does
    // not have its file opened twice.
    std::vector<std::string> found;
    for (const std::string& path : paths)
        if (access(path.c_str(), R_OK) == 0 && std::find(found.begin(), found.end(), path) == found.end())
            found.push_back(path);
    return found;
}

// Never returns null. When libdwfl cannot take the file, module stays null but path is set, which
// lets describe tell an unreadable file from one not found.
std::unique_ptr<Symbolizer::Module> Symbolizer::open(const std::string& file, const std::string& path) {
    auto module = std::make_unique<Module>();
    module->path = path;
    module->callbacks.find_elf = dwfl_build_id_find_elf;
    module->callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
    module->callbacks.section_address = dwfl_offline_section_address;
    // The session keeps this pointer to a member of the Symbolizer, so the Symbolizer must stay at
    // one address while sessions live; its deleted copy operations see to that.
    module->callbacks.debuginfo_path = &debuginfo_path_c_;
    module->dwfl = dwfl_begin(&module->callbacks);
    if (module->dwfl != nullptr) {
        dwfl_report_begin(module->dwfl);
        // The descriptor -1 makes libdwfl open the path itself.
        module->module = dwfl_report_offline(module->dwfl, file.c_str(), path.c_str(), -1);
        dwfl_report_end(module->dwfl, nullptr, nullptr);
    }
    if (module->module != nullptr) {
        const unsigned char* bits = nullptr;
        GElf_Addr vaddr = 0;
        // The length is zero without a build-id and negative on an error; either way the loop adds
        // nothing and build_id stays empty.
        const int length = dwfl_module_build_id(module->module, &bits, &vaddr);
        static const char hex[] = "0123456789abcdef";
        for (int i = 0; i < length; ++i) {
            // High half first, in lower case: the byte 0xa5 becomes "a5". moduleFor compares the
            // result as text, so the dump's build-id has to be spelled the same way.
            module->build_id += hex[bits[i] >> 4];
            module->build_id += hex[bits[i] & 15];
        }
    }
    return module;
}

// Chooses a file once per name and remembers the choice, failures included. The pointer returned
// stays valid as long as the Symbolizer, since entries are never removed from modules_.
Symbolizer::Module* Symbolizer::moduleFor(const std::string& file) {
    auto found = modules_.find(file);
    if (found != modules_.end()) return found->second.get();
    const auto known = known_build_ids_.find(file);
    const std::string wanted = known != known_build_ids_.end() ? known->second : "";
    std::unique_ptr<Module> chosen, first;
    for (const std::string& path : candidates(file)) {
        std::unique_ptr<Module> module = open(file, path);
        // Names from another build of the file would be wrong names.
        if (wanted.empty() || module->build_id == wanted) {
            chosen = std::move(module);
            break;
        }
        // The first file of another build is kept only to be reported; later ones are closed as
        // the loop goes on.
        if (first == nullptr) first = std::move(module);
    }
    if (chosen == nullptr && first != nullptr) {
        chosen = std::move(first);
        // This point is reached only with a wanted build-id, so dump_build_id is not empty here,
        // and that is what makes nameOnce refuse to name anything from the file.
        chosen->dump_build_id = wanted;
    }
    if (chosen == nullptr) chosen = std::make_unique<Module>();
    Module* kept = chosen.get();
    modules_.emplace(file, std::move(chosen));
    return kept;
}

namespace {

// An inlined subroutine's or a function's name: its linkage name
// demangled where it has one, else its own name, through its abstract
// origin or its declaration.
std::string nameOf(Dwarf_Die* die) {
    Dwarf_Attribute attribute;
    for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
        if (dwarf_attr_integrate(die, name, &attribute) != nullptr) {
            const char* text = dwarf_formstring(&attribute);
            if (text != nullptr) return demangle(text);
        }
    }
    const char* plain = dwarf_diename(die);
    if (plain == nullptr && dwarf_attr_integrate(die, DW_AT_name, &attribute) != nullptr)
        plain = dwarf_formstring(&attribute);
    return plain != nullptr ? plain : "";
}

std::string callFileOf(Dwarf_Die* cu, Dwarf_Die* die) {
    Dwarf_Attribute attribute;
    Dwarf_Word index = 0;
    // Read from the entry itself, not through its abstract origin: the call site belongs to this
    // one inlined copy. The value indexes the unit's file table, hence the bounds test.
    if (dwarf_attr(die, DW_AT_call_file, &attribute) == nullptr || dwarf_formudata(&attribute, &index) != 0) return "";
    Dwarf_Files* files = nullptr;
    size_t count = 0;
    if (dwarf_getsrcfiles(cu, &files, &count) != 0 || index >= count) return "";
    const char* name = dwarf_filesrc(files, index, nullptr, nullptr);
    return name != nullptr ? name : "";
}

int callLineOf(Dwarf_Die* die) {
    Dwarf_Attribute attribute;
    Dwarf_Word line = 0;
    if (dwarf_attr(die, DW_AT_call_line, &attribute) == nullptr || dwarf_formudata(&attribute, &line) != 0) return 0;
    return static_cast<int>(line);
}

}  // namespace

FrameName Symbolizer::name(const std::string& file, uint64_t offset, bool return_address) {
    // return_address is part of the key because the same offset is looked up one byte apart in the
    // two cases.
    const auto key = std::make_tuple(file, offset, return_address);
    const auto known = names_.find(key);
    if (known != names_.end()) return known->second;
    FrameName named = nameOnce(file, offset, return_address);
    names_.emplace(key, named);
    return named;
}

FrameName Symbolizer::nameOnce(const std::string& file, uint64_t offset, bool return_address) {
    FrameName out;
    Module* module = moduleFor(file);
    out.path = module->path;
    out.build_id = module->build_id;
    out.dump_build_id = module->dump_build_id;
    // The path and build-ids are filled in before this return, so describe can still say why the
    // frame has no name.
    if (module->module == nullptr || !module->dump_build_id.empty()) return out;
    GElf_Addr bias = 0;
    if (dwfl_module_getelf(module->module, &bias) == nullptr) return out;
    // A call may be the last instruction of its function, and its return address then lies in the
    // next one. A return address at offset 0x1234 is therefore looked up at 0x1233; offset 0 is
    // not moved, as it would fall below the bias.
    const GElf_Addr address = bias + offset - (return_address && offset > 0 ? 1 : 0);

    GElf_Off into = 0;
    GElf_Sym symbol;
    const char* symbol_name = dwfl_module_addrinfo(module->module, address, &into, &symbol, nullptr, nullptr, nullptr);
    if (symbol_name != nullptr) {
        // The byte taken off above is added back: for a function at 0x1200, the lookup at 0x1233
        // gives 0x33, and 0x34 is reported.
        out.function = demangle(symbol_name);
        // The offset of the return address itself, as a tag would print it.
        out.function_offset = into + (return_address && offset > 0 ? 1 : 0);
    }

    Dwarf_Addr cu_bias = 0;
    Dwarf_Die* cu = dwfl_module_addrdie(module->module, address, &cu_bias);
    // Declared outside the walk because cu may point to it until the scopes have been read.
    Dwarf_Die found_cu;
    int line_number = 0;
    const char* source = nullptr;
    if (Dwfl_Line* line = cu != nullptr ? dwfl_module_getsrc(module->module, address) : nullptr) {
        source = dwfl_lineinfo(line, nullptr, &line_number, nullptr, nullptr, nullptr);
    } else {
        // No .debug_aranges (clang writes none by default): the unit whose
        // ranges hold the address, found by walking the units.
        cu = nullptr;
        // This sets cu_bias afresh; the DWARF calls below take addresses without it, hence address
        // - cu_bias.
        Dwarf* dwarf = dwfl_module_getdwarf(module->module, &cu_bias);
        Dwarf_Off offset = 0, next = 0;
        size_t header = 0;
        while (dwarf != nullptr && cu == nullptr &&
               dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
            // A unit's first entry follows its header, so it lies at offset + header. dwarf_haspc
            // is negative on an error, which counts as no match.
            if (dwarf_offdie(dwarf, offset + header, &found_cu) != nullptr && dwarf_haspc(&found_cu, address - cu_bias) > 0)
                cu = &found_cu;
            offset = next;
        }
        Dwarf_Line* unit_line = cu != nullptr ? dwarf_getsrc_die(cu, address - cu_bias) : nullptr;
        if (unit_line != nullptr) {
            source = dwarf_linesrc(unit_line, nullptr, nullptr);
            dwarf_lineno(unit_line, &line_number);
        }
    }
    // Without a source line the frame keeps just its symbol and offset, and debug_info stays
    // false.
    if (cu == nullptr || source == nullptr) return out;
    out.debug_info = true;
    Dwarf_Die* scopes = nullptr;
    // The scopes come innermost first in an array the caller frees. On an error the count is
    // negative, the loop is skipped, and the symbol's function alone gets the source line.
    const int count = dwarf_getscopes(cu, address - cu_bias, &scopes);
    std::string place_file = source != nullptr ? source : "";
    int place_line = line_number;
    bool reached_function = false;
    // Each function is paired with the place reached inside it, and the call site then becomes the
    // place for the next one out. With f from f.h:7 inlined into g at g.c:40, f is recorded at
    // f.h:7 and g at g.c:40.
    for (int i = 0; i < count && !reached_function; ++i) {
        const int tag = dwarf_tag(&scopes[i]);
        if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
        reached_function = tag == DW_TAG_subprogram;
        // The enclosing function takes the symbol's name where there is one, since describe
        // compares the two to see whether the innermost function was inlined.
        out.inlines.push_back({reached_function && !out.function.empty() ? out.function : nameOf(&scopes[i]),
                               place_file, place_line});
        if (reached_function) break;
        // The next function out holds the inlined call.
        place_file = callFileOf(cu, &scopes[i]);
        place_line = callLineOf(&scopes[i]);
    }
    std::free(scopes);
    // The scopes may stop at the unit: the function that holds the place
    // is then the symbol's.
    if (!reached_function) out.inlines.push_back({out.function, place_file, place_line});
    return out;
}

}  // namespace vorlap_tool
