// What an unwind table costs to build and to keep, per library: the time
// to read a loaded library's .eh_frame_hdr and .eh_frame into its table,
// the rules it holds, and its memory against the library's code.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <link.h>
#include <string.h>
#include <sys/mman.h>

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

void Build(benchmark::State& state, const char* soname) {
    if (dlopen(soname, RTLD_NOW | RTLD_LOCAL) == nullptr) {
        state.SkipWithError("not installed");
        return;
    }
    Loaded loaded;
    Search search{soname, &loaded};
    dl_iterate_phdr(findLoaded, &search);
    if (!loaded.found) {
        state.SkipWithError("not found among the loaded objects");
        return;
    }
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

#define LIBRARY(name, soname) \
    BENCHMARK_CAPTURE(Build, name, soname)->Name("unwind_table/" #name)->Unit(benchmark::kMicrosecond)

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
