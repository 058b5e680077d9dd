// What an unwind table costs to build and to keep, per library: the time
// to read a loaded library's .eh_frame_hdr and .eh_frame into its table,
// the rules it holds, and its memory against the library's code; and what
// finding one address's rule costs without the table (its FDE through the
// header's search table) and with it, at 4096 places spread over the
// library's rows.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <link.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "objects/elf_view.h"
#include "unwind/unwind_table.h"

namespace {

struct Loaded {
    object_view view{};
    size_t text_bytes = 0;
    bool found = false;
};

struct Search {
    const char* name;
    Loaded* out;
};

int findLoaded(struct dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    object_view o;
    if (!vorlap_read_object(info, &o) || strcmp(vorlap_object_name(&o), search->name) != 0) return 0;
    search->out->view = o;
    for (int i = 0; i < o.phnum; ++i)
        if (o.phdr[i].p_type == PT_LOAD && (o.phdr[i].p_flags & PF_X)) search->out->text_bytes += o.phdr[i].p_filesz;
    search->out->found = true;
    return 1;
}

// The object loaded and found among the loader's; false after saying why.
bool loadObject(benchmark::State& state, const char* soname, Loaded* loaded) {
    if (dlopen(soname, RTLD_NOW | RTLD_LOCAL) == nullptr) {
        state.SkipWithError("not installed");
        return false;
    }
    Search search{soname, loaded};
    dl_iterate_phdr(findLoaded, &search);
    if (!loaded->found) state.SkipWithError("not found among the loaded objects");
    return loaded->found;
}

void Build(benchmark::State& state, const char* soname) {
    Loaded loaded;
    if (!loadObject(state, soname, &loaded)) return;
    const object_view& o = loaded.view;
    unwind_table table{};
    for (auto _ : state) {
        if (!vorlap_unwind_table_build(o.phdr, o.phnum, o.base, o.start, o.end, &table)) {
            state.SkipWithError("no table");
            return;
        }
        state.PauseTiming();
        munmap(table.memory, table.bytes);
        state.ResumeTiming();
    }
    const double text_mib = static_cast<double>(loaded.text_bytes) / (1024.0 * 1024.0);
    state.counters["text_MiB"] = text_mib;
    state.counters["rules"] = table.count;
    state.counters["table_KiB"] = static_cast<double>(table.bytes) / 1024.0;
    state.counters["KiB_per_text_MiB"] = static_cast<double>(table.bytes) / 1024.0 / text_mib;
}

// One place per row, from every (rows / 4096)th.
std::vector<uintptr_t> placesOf(const unwind_table& table) {
    std::vector<uintptr_t> places;
    const uint32_t step = table.count > 4096 ? table.count / 4096 : 1;
    for (uint32_t i = 0; i + 1 < table.count; i += step) places.push_back(table.base + table.starts[i]);
    return places;
}

void Lookup(benchmark::State& state, const char* soname, bool with_table) {
    Loaded loaded;
    if (!loadObject(state, soname, &loaded)) return;
    const object_view& o = loaded.view;
    unwind_table table{};
    if (!vorlap_unwind_table_build(o.phdr, o.phnum, o.base, o.start, o.end, &table)) {
        state.SkipWithError("no table");
        return;
    }
    const std::vector<uintptr_t> places = placesOf(table);
    size_t next = 0;
    for (auto _ : state) {
        const uintptr_t pc = places[next];
        next = next + 1 == places.size() ? 0 : next + 1;
        unwind_rule rule{};
        if (with_table) {
            const unwind_rule* found = vorlap_unwind_rule_at(&table, pc);
            if (found != nullptr) rule = *found;
        } else {
            vorlap_unwind_rule_direct(o.phdr, o.phnum, o.base, o.start, o.end, pc, &rule);
        }
        benchmark::DoNotOptimize(rule);
    }
    munmap(table.memory, table.bytes);
}

#define LIBRARY(name, soname)                                                                           \
    BENCHMARK_CAPTURE(Build, name, soname)->Name("unwind_table/" #name)->Unit(benchmark::kMicrosecond); \
    BENCHMARK_CAPTURE(Lookup, name##_direct, soname, false)->Name("unwind_rule_direct/" #name);         \
    BENCHMARK_CAPTURE(Lookup, name##_table, soname, true)->Name("unwind_rule_table/" #name)

LIBRARY(libstdcxx, "libstdc++.so.6");
LIBRARY(libsqlite3, "libsqlite3.so.0");
LIBRARY(libxml2, "libxml2.so.2");
LIBRARY(libz, "libz.so.1");
LIBRARY(libjansson, "libjansson.so.4");
LIBRARY(libyaml, "libyaml-0.so.2");
LIBRARY(libre2, "libre2.so.9");
LIBRARY(libc, "libc.so.6");

}  // namespace

BENCHMARK_MAIN();
