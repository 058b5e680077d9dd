/* One loaded object as the loader left it: its segments, dynamic symbols
 * and relocations, read from memory without the loader's help. Internal
 * to the agent's import redirection. */
#ifndef VORLAP_AGENT_ELF_VIEW_H
#define VORLAP_AGENT_ELF_VIEW_H

#include <elf.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct object_view {
    uintptr_t base;
    const char* path;
    const ElfW(Phdr) * phdr;
    int phnum;
    const ElfW(Dyn) * dynamic;
    const ElfW(Sym) * symtab;
    const char* strtab;
    const ElfW(Rela) * jmprel;
    size_t jmprel_size;
    const ElfW(Rela) * rela;
    size_t rela_size;
    const uint32_t* gnu_hash;
    const char* soname;
    const char* runpath; /* null when absent */
    const char* rpath;
    uintptr_t start, end;             /* the mapped segments */
    uintptr_t relro_start, relro_end; /* the pages made read-only after relocation */
};

/* 0 when the object has no dynamic symbols to read (the vDSO may not). */
int vorlap_read_object(const struct dl_phdr_info* info, struct object_view* o);

/* How many objects have been read so far: what the scans of a load cost,
 * which must grow with the objects loaded, not with their needs. */
__attribute__((__visibility__("default"))) unsigned long long vorlap_objects_read(void);

/* The file name of a path, without its directories. */
const char* vorlap_file_name(const char* path);

/* The name an object is known by: its DT_SONAME, else its file name. */
const char* vorlap_object_name(const struct object_view* o);

/* The GNU hash of name, as DT_GNU_HASH tables key symbols, into *hash; 0
 * (nothing stored) when name is longer than limit. */
int vorlap_name_hash(const char* name, size_t limit, uint32_t* hash);

/* A function or object that o defines (through its GNU hash table), or
 * null. An indirect function is not a definition here: its address is its
 * resolver's. */
const ElfW(Sym) * vorlap_defined_symbol(const struct object_view* o, const char* name);

int vorlap_contains(const struct object_view* o, const void* address);

/* Calls visit for each DT_NEEDED name, in order, until it returns nonzero. */
void vorlap_visit_needed(const struct object_view* o, int (*visit)(const char* needed, void* context), void* context);

#ifdef __cplusplus
}
#endif

#endif
