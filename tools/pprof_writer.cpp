// Built on the profile.proto that pprof publishes (Debian's
// golang-github-google-pprof-dev), compiled by protoc at build time.
#include "pprof_writer.h"

#include <zlib.h>

#include <map>
#include <tuple>

#include "profile.pb.h"

namespace vorlap_tool {

namespace {

// The string table: index 0 is "".
class Strings {
public:
    // The constructor enters "" while the table is still empty, so it takes index 0, as
    // profile.proto requires. A string field left unset therefore reads as empty. Build this
    // object before anything else adds a string to the profile.
    explicit Strings(perftools::profiles::Profile* profile) : profile_(profile) { index(""); }
    // The index of text in the profile's table, which is added at its first request only. A new
    // string's index is the table's size before the add: with three strings present, the fourth
    // gets 3.
    int64_t index(const std::string& text) {
        const auto found = indexes_.find(text);
        if (found != indexes_.end()) return found->second;
        const int64_t at = profile_->string_table_size();
        profile_->add_string_table(text);
        indexes_.emplace(text, at);
        return at;
    }

private:
    // Borrowed, so the profile must outlive this object.
    perftools::profiles::Profile* profile_;
    // The table turned round, text to index, so a repeat is found without scanning the profile.
    std::map<std::string, int64_t> indexes_;
};

// Compresses in with a single deflate call into a buffer sized beforehand. False when zlib cannot
// start or the stream does not reach its end; in the second case *out holds partial bytes that the
// caller must drop.
bool gzip(const std::string& in, std::string* out) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound works from the initialised stream, so this must follow deflateInit2. With that
    // much room Z_FINISH can complete in one call, and no loop is needed.
    out->resize(deflateBound(&z, in.size()) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out->data());
    z.avail_out = static_cast<uInt>(out->size());
    const int status = deflate(&z, Z_FINISH);
    // Shrinks the buffer from the bound to the bytes written.
    out->resize(z.total_out);
    deflateEnd(&z);
    return status == Z_STREAM_END;
}

}  // namespace

// Names each callsite's tag, enters mappings, functions and locations as they are first met, and
// has samples refer to them by id; the finished profile is then serialised and compressed. The
// copy of naming shares its pointers with the caller, and symbolizer and rule are dereferenced, so
// neither may be null.
std::string pprofProfile(const Dump& dump, Naming naming, std::string* error) {
    for (const LoadedObject& o : dump.objects) naming.symbolizer->knowObject(o.file, o.path, o.build_id);
    perftools::profiles::Profile profile;
    Strings strings(&profile);
    // This order gives a sample's values their meaning: the loop that adds the four values below
    // follows it, so a change to one needs the same change to the other.
    for (const auto& [type, unit] : {std::pair<const char*, const char*>{"inuse_objects", "count"},
                                     {"inuse_space", "bytes"},
                                     {"alloc_objects", "count"},
                                     {"alloc_space", "bytes"}}) {
        auto* sample_type = profile.add_sample_type();
        sample_type->set_type(strings.index(type));
        sample_type->set_unit(strings.index(unit));
    }
    profile.set_default_sample_type(strings.index("inuse_space"));
    const int64_t epoch = epochOf(dump.time);
    // A time that cannot be read (-1) leaves the field unset instead of giving a moment before
    // 1970.
    if (epoch >= 0) profile.set_time_nanos(epoch * 1000000000);
    profile.add_comment(strings.index("vorlap dump " + std::to_string(dump.sequence) + " of pid " +
                                      std::to_string(dump.pid) + "; " + dump.jvm));

    // Ids already given, so that callsites with an object, function or frame in common share one
    // entry. Each id is the list's size plus one, because profile.proto wants ids that are not
    // zero.
    std::map<std::string, uint64_t> mappings;                              // file -> id
    std::map<std::tuple<std::string, std::string>, uint64_t> functions;    // (name, file) -> id
    std::map<std::string, uint64_t> locations;                             // frame text -> id
    // The first frame met in a file makes its mapping; later frames of that file only get the id,
    // and their name is not read. Path and build-id come from name if it has them, then from the
    // dump's object; the path falls back to file itself.
    auto mappingOf = [&](const std::string& file, const FrameName& name) -> uint64_t {
        const auto found = mappings.find(file);
        if (found != mappings.end()) return found->second;
        const uint64_t id = profile.mapping_size() + 1;
        auto* mapping = profile.add_mapping();
        mapping->set_id(id);
        const LoadedObject* object = dump.object(file);
        const uint64_t bias = object != nullptr ? object->bias : 0;
        mapping->set_memory_start(bias);
        mapping->set_memory_limit(bias + (uint64_t{1} << 40));
        mapping->set_file_offset(0);
        mapping->set_filename(strings.index(!name.path.empty() ? name.path : object != nullptr ? object->path : file));
        mapping->set_build_id(strings.index(!name.build_id.empty() ? name.build_id
                                            : object != nullptr     ? object->build_id
                                                                    : ""));
        mapping->set_has_functions(!name.function.empty());
        mapping->set_has_filenames(name.debug_info);
        mapping->set_has_line_numbers(name.debug_info);
        mapping->set_has_inline_frames(name.debug_info);
        mappings.emplace(file, id);
        return id;
    };
    // Keyed by name and source file together, so static functions of the same name in two files
    // stay apart.
    auto functionOf = [&](const std::string& function, const std::string& file) -> uint64_t {
        const auto key = std::make_tuple(function, file);
        const auto found = functions.find(key);
        if (found != functions.end()) return found->second;
        const uint64_t id = profile.function_size() + 1;
        auto* f = profile.add_function();
        f->set_id(id);
        f->set_name(strings.index(function));
        f->set_system_name(strings.index(function));
        f->set_filename(strings.index(file));
        functions.emplace(key, id);
        return id;
    };

    for (const Callsite& c : dump.callsites) {
        const NamedTag named = nameTag(c.tag, *naming.symbolizer, *naming.rule, naming.packages);
        auto* sample = profile.add_sample();
        if (named.frames.empty()) {
            // A callsite that is no tag ("vorlap/dbgmalloc:642"): one place of its own name.
            auto found = locations.find(c.tag);
            if (found == locations.end()) {
                const uint64_t id = profile.location_size() + 1;
                auto* location = profile.add_location();
                location->set_id(id);
                location->add_line()->set_function_id(functionOf(c.tag, ""));
                found = locations.emplace(c.tag, id).first;
            }
            sample->add_location_id(found->second);
        }
        // names[f] belongs to frames[f]. Both run innermost first, which is also the order pprof
        // expects of a sample's locations.
        for (size_t f = 0; f < named.frames.size(); ++f) {
            const TagFrame& frame = named.frames[f];
            const FrameName& name = named.names[f];
            // A tail call's slot or a Java frame has no place of its own.
            const std::string key = frame.kind == TagFrame::place ? frame.file + "+" + std::to_string(frame.offset)
                                                                  : frame.text;
            auto found = locations.find(key);
            if (found == locations.end()) {
                const uint64_t id = profile.location_size() + 1;
                auto* location = profile.add_location();
                location->set_id(id);
                if (frame.kind == TagFrame::place) {
                    location->set_mapping_id(mappingOf(frame.file, name));
                    const LoadedObject* object = dump.object(frame.file);
                    // The bias turns an offset in the file into an address in the process: bias
                    // 0x7f0000000000 and offset 0x1234 give 0x7f0000001234. For an object the dump
                    // does not list, the offset stands alone, in line with a mapping that starts
                    // at 0.
                    location->set_address((object != nullptr ? object->bias : 0) + frame.offset);
                    // Without inline data there is one line with no source file or number; a place
                    // without a function name goes by its key, such as "libz.so.1+4660" (the
                    // offset in decimal).
                    if (name.inlines.empty()) {
                        auto* line = location->add_line();
                        line->set_function_id(functionOf(name.function.empty() ? key : name.function, ""));
                    }
                    // Innermost first; the last is the function they were inlined into.
                    for (const SourcePlace& place : name.inlines) {
                        auto* line = location->add_line();
                        line->set_function_id(functionOf(place.function, place.file));
                        line->set_line(place.line);
                    }
                } else {
                    location->add_line()->set_function_id(functionOf(frame.text, ""));
                }
                found = locations.emplace(key, id).first;
            }
            sample->add_location_id(found->second);
        }
        // Must keep the order of the sample types declared at the top.
        for (int64_t v : {c.counters.live_blocks, c.counters.live_bytes, c.counters.requests, c.counters.requested_bytes})
            sample->add_value(v);
        std::string library;
        // The innermost frame that is not Java decides the library, the same choice that libraryOf
        // makes for the text views.
        for (const TagFrame& frame : named.frames)
            if (frame.kind != TagFrame::java) {
                library = frame.file;
                break;
            }
        // A library with no category in the dump gets no such label, so its samples can be told
        // from those of a numbered category.
        if (const Category* category = dump.categoryOf(library)) {
            auto* label = sample->add_label();
            label->set_key(strings.index("category"));
            label->set_num(category->number);
        }
        auto* label = sample->add_label();
        label->set_key(strings.index("library"));
        label->set_str(strings.index(library));
    }
    std::string bytes;
    if (!profile.SerializeToString(&bytes)) {
        *error = "the profile could not be encoded";
        return "";
    }
    std::string zipped;
    if (!gzip(bytes, &zipped)) {
        *error = "the profile could not be compressed";
        return "";
    }
    return zipped;
}

}  // namespace vorlap_tool
