/* Reading a loaded object's program headers and dynamic section. */
#define _GNU_SOURCE
#include "objects/elf_view.h"

#include <string.h>
#include <unistd.h>

#include "agent_atomics.h"

/* glibc relocates the pointers of a writable dynamic section in place; a
 * read-only one (the vDSO's) keeps its link-time values. */
static uintptr_t dynamicPointer(const struct object_view* o, ElfW(Addr) value) {
    /* A value below the load address can only be an offset: with base 0x7f0000000000, 0x3c8
       becomes 0x7f00000003c8, while 0x7f00000003c8 is kept. With base 0 every value is kept. */
    return value < o->base ? o->base + value : value;
}

/* A count and nothing that it orders: relaxed. */
static unsigned long long objects_read;

unsigned long long vorlap_objects_read(void) { return LOAD_RELAXED(objects_read); }

/* Fills o from the program headers, then from the dynamic section. When it returns 0, soname and
   the tables may still be null, so the other functions here need an o for which it returned 1. */
int vorlap_read_object(const struct dl_phdr_info* info, struct object_view* o) {
    __atomic_add_fetch(&objects_read, 1, __ATOMIC_RELAXED);
    memset(o, 0, sizeof *o);
    o->base = info->dlpi_addr;
    o->path = info->dlpi_name != NULL ? info->dlpi_name : "";
    o->phdr = info->dlpi_phdr;
    o->phnum = info->dlpi_phnum;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    /* Starts at the maximum so that the first PT_LOAD lowers it; end starts at 0 from the memset
       and only grows. */
    o->start = UINTPTR_MAX;
    for (int i = 0; i < o->phnum; ++i) {
        const ElfW(Phdr)* p = &o->phdr[i];
        if (p->p_type == PT_LOAD) {
            const uintptr_t from = o->base + p->p_vaddr;
            if (from < o->start) o->start = from;
            if (from + p->p_memsz > o->end) o->end = from + p->p_memsz;
        } else if (p->p_type == PT_DYNAMIC) {
            o->dynamic = (const ElfW(Dyn)*)(o->base + p->p_vaddr);
        } else if (p->p_type == PT_GNU_RELRO) {
            /* The loader protects whole pages: the last partial one stays writable. */
            o->relro_start = (o->base + p->p_vaddr) & ~(page - 1);
            /* With 4096-byte pages, an end at 0x5010 becomes 0x5000. */
            o->relro_end = (o->base + p->p_vaddr + p->p_memsz) & ~(page - 1);
        }
    }
    if (o->dynamic == NULL) return 0;
    /* These are offsets into the string table, whose DT_STRTAB may come later in the section, so
       they are resolved after the loop. The maximum marks an absent entry, as 0 is a possible
       offset. */
    uintptr_t soname = UINTPTR_MAX, runpath = UINTPTR_MAX, rpath = UINTPTR_MAX;
    for (const ElfW(Dyn)* d = o->dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
            case DT_SYMTAB: o->symtab = (const ElfW(Sym)*)dynamicPointer(o, d->d_un.d_ptr); break;
            case DT_STRTAB: o->strtab = (const char*)dynamicPointer(o, d->d_un.d_ptr); break;
            case DT_JMPREL: o->jmprel = (const ElfW(Rela)*)dynamicPointer(o, d->d_un.d_ptr); break;
            case DT_PLTRELSZ: o->jmprel_size = d->d_un.d_val; break;
            case DT_RELA: o->rela = (const ElfW(Rela)*)dynamicPointer(o, d->d_un.d_ptr); break;
            case DT_RELASZ: o->rela_size = d->d_un.d_val; break;
            case DT_GNU_HASH: o->gnu_hash = (const uint32_t*)dynamicPointer(o, d->d_un.d_ptr); break;
            case DT_SONAME: soname = d->d_un.d_val; break;
            case DT_RUNPATH: runpath = d->d_un.d_val; break;
            case DT_RPATH: rpath = d->d_un.d_val; break;
            default: break;
        }
    }
    if (o->symtab == NULL || o->strtab == NULL) return 0;
    o->soname = soname != UINTPTR_MAX ? o->strtab + soname : "";
    o->runpath = runpath != UINTPTR_MAX ? o->strtab + runpath : NULL;
    o->rpath = rpath != UINTPTR_MAX ? o->strtab + rpath : NULL;
    return 1;
}

const char* vorlap_file_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

const char* vorlap_object_name(const struct object_view* o) {
    return o->soname[0] != '\0' ? o->soname : vorlap_file_name(o->path);
}

int vorlap_name_hash(const char* name, size_t limit, uint32_t* hash) {
    uint32_t h = 5381;
    size_t length = 0;
    for (const unsigned char* c = (const unsigned char*)name; *c != '\0'; ++c) {
        /* A name of exactly limit bytes is still hashed; a longer one is given up at the first
           byte beyond, without reading the rest. */
        if (++length > limit) return 0;
        /* Wraps modulo 2^32, as the table's hashes do: "a" gives 5381 * 33 + 97 = 177670. */
        h = h * 33 + *c;
    }
    *hash = h;
    return 1;
}

/* Goes from the Bloom filter to a bucket to that bucket's run of symbols, so most names that are
   absent cost one filter word and no string comparison. */
const ElfW(Sym) * vorlap_defined_symbol(const struct object_view* o, const char* name) {
    const uint32_t* table = o->gnu_hash;
    if (table == NULL) return NULL;
    const uint32_t bucket_count = table[0], symbol_offset = table[1], bloom_size = table[2], bloom_shift = table[3];
    /* After the four header words come the filter, in address-sized words, then the 32-bit
       buckets, then one chain word for each hashed symbol. */
    const ElfW(Addr)* bloom = (const ElfW(Addr)*)(table + 4);
    const uint32_t* buckets = (const uint32_t*)(bloom + bloom_size);
    const uint32_t* chain = buckets + bucket_count;
    uint32_t hash = 0;
    vorlap_name_hash(name, SIZE_MAX, &hash);
    const unsigned bits = sizeof(ElfW(Addr)) * 8;
    const ElfW(Addr) word = bloom[(hash / bits) % bloom_size];
    /* A name in the table has both bits set, so a missing one proves absence, while two set bits
       prove nothing. With 64-bit words, hash 177670 picks word 2776 % bloom_size and first bit 6. */
    const ElfW(Addr) mask = ((ElfW(Addr))1 << (hash % bits)) | ((ElfW(Addr))1 << ((hash >> bloom_shift) % bits));
    if ((word & mask) != mask) return NULL;
    uint32_t index = buckets[hash % bucket_count];
    /* An empty bucket holds 0. Symbols below symbol_offset have no chain word, and the subtraction
       below would wrap for them. */
    if (index < symbol_offset) return NULL;
    for (;;) {
        const uint32_t chained = chain[index - symbol_offset];
        const ElfW(Sym)* symbol = &o->symtab[index];
        /* The low bit of a chain word marks the end of the run and is not part of the hash, so it
           is set on both sides before comparing; strcmp then settles equal hashes. */
        if ((hash | 1) == (chained | 1) && symbol->st_shndx != SHN_UNDEF && symbol->st_value != 0 &&
            ELF64_ST_TYPE(symbol->st_info) != STT_GNU_IFUNC && strcmp(o->strtab + symbol->st_name, name) == 0)
            return symbol;
        if (chained & 1) return NULL;
        ++index;
    }
}

int vorlap_contains(const struct object_view* o, const void* address) {
    /* The range runs from the lowest segment to the end of the highest, so gaps between segments
       count as inside; end itself does not. */
    return (uintptr_t)address >= o->start && (uintptr_t)address < o->end;
}

void vorlap_visit_needed(const struct object_view* o, int (*visit)(const char* needed, void* context), void* context) {
    for (const ElfW(Dyn)* d = o->dynamic; d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_NEEDED && visit(o->strtab + d->d_un.d_val, context)) return;
}
