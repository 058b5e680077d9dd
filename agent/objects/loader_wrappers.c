/* The loader's functions as a redirected object calls them: dlopen, which
 * searches as the calling object would and then lets the scans see the
 * new objects, dlclose, after which the records of what it unloaded
 * retire, and dlsym and dlvsym, which answer a lookup of a heap
 * function with the function a slot of the caller would get. Every other
 * lookup is the loader's own: the entries jump to dlsym with the caller's
 * return address in place, so RTLD_NEXT and RTLD_DEFAULT keep their
 * meaning and dlerror its text. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "objects/loader_wrappers.h"

#include "heap_functions.h"
#include "objects/elf_view.h"
#include "objects/loaded_objects.h"
#include "objects/object_scan.h"
#include "replacements/owner_routing.h"
#include "replacements/tracked_sets.h"

#define HIDDEN __attribute__((__visibility__("hidden")))

/* ------------------------------------------------------------------------
 * The calling object
 * ---------------------------------------------------------------------- */
struct caller {
    struct object_view view;
    struct link_map* map;
};

static int viewOfMap(struct link_map* map, struct caller* out) {
    /* The program headers give the segments; the map gives the rest. */
    struct dl_phdr_info info;
    memset(&info, 0, sizeof info);
    info.dlpi_addr = map->l_addr;
    info.dlpi_name = map->l_name;
    const ElfW(Ehdr)* header = NULL;
    Dl_info where;
    if (dladdr((const void*)map->l_ld, &where) != 0) header = (const ElfW(Ehdr)*)where.dli_fbase;
    if (header == NULL || memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) return 0;
    info.dlpi_phdr = (const ElfW(Phdr)*)((const char*)header + header->e_phoff);
    info.dlpi_phnum = header->e_phnum;
    out->map = map;
    return vorlap_read_object(&info, &out->view);
}

static int callerOf(uintptr_t address, struct caller* out) {
    Dl_info info;
    struct link_map* map = NULL;
    if (dladdr1((const void*)address, &info, (void**)&map, RTLD_DL_LINKMAP) == 0 || map == NULL) return 0;
    return viewOfMap(map, out);
}

/* ------------------------------------------------------------------------
 * dlopen as the caller would: a name without a slash is searched in the
 * caller's DT_RPATH (when it has no DT_RUNPATH) and the program's, then
 * LD_LIBRARY_PATH, then the caller's DT_RUNPATH, each with $ORIGIN
 * expanded; what none of them holds is the loader's to find (cache and
 * default directories).
 * ---------------------------------------------------------------------- */
/* The directory of an object's path; the program's (listed with an empty
 * name) from /proc/self/exe. */
static void originOf(const char* path, char* out, size_t capacity) {
    out[0] = '\0';
    char program[PATH_MAX];
    if (path == NULL || path[0] == '\0') {
        const ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
        if (n <= 0) return;
        program[n] = '\0';
        path = program;
    }
    const char* slash = strrchr(path, '/');
    if (slash == NULL) return;
    const size_t length = (size_t)(slash - path);
    if (length + 1 > capacity) return;
    memcpy(out, path, length);
    out[length] = '\0';
}

/* Opens dir/file when that file exists. */
static void* openIn(const char* dir, size_t dir_length, const char* origin, const char* file, int mode) {
    char path[PATH_MAX];
    size_t used = 0;
    for (size_t i = 0; i < dir_length;) {
        const char* token = NULL;
        size_t token_length = 0;
        if (strncmp(dir + i, "$ORIGIN", 7) == 0) token_length = 7;
        else if (strncmp(dir + i, "${ORIGIN}", 9) == 0) token_length = 9;
        if (token_length > 0) {
            if (origin[0] == '\0') return NULL;
            token = origin;
        } else if (dir[i] == '$') {
            return NULL; /* $LIB, $PLATFORM: the loader's own business */
        }
        const char* piece = token != NULL ? token : dir + i;
        const size_t piece_length = token != NULL ? strlen(token) : 1;
        if (used + piece_length >= sizeof path) return NULL;
        memcpy(path + used, piece, piece_length);
        used += piece_length;
        i += token_length > 0 ? token_length : 1;
    }
    /* An empty entry is the working directory. */
    const size_t file_length = strlen(file);
    if (used + 1 + file_length >= sizeof path) return NULL;
    if (used == 0) path[used++] = '.';
    path[used++] = '/';
    memcpy(path + used, file, file_length + 1);
    if (access(path, F_OK) != 0) return NULL;
    return dlopen(path, mode);
}

/* Each entry of a colon- (or semicolon-) separated list, in order. */
static void* openInList(const char* list, const char* origin, const char* file, int mode) {
    if (list == NULL) return NULL;
    const char* at = list;
    for (;;) {
        const size_t length = strcspn(at, ":;");
        void* handle = openIn(at, length, origin, file, mode);
        if (handle != NULL) return handle;
        if (at[length] == '\0') return NULL;
        at += length + 1;
    }
}

struct program_view {
    struct object_view view;
    int read;
};

/* The first object listed is the program. */
static int programOf(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct program_view* program = data;
    program->read = vorlap_read_object(info, &program->view);
    return 1;
}

static void* openAsCaller(const char* file, int mode, uintptr_t caller_address) {
    if (file == NULL || strchr(file, '/') != NULL) return dlopen(file, mode);
    /* Loaded already under that name: the loader matches names first. */
    void* handle = dlopen(file, mode | RTLD_NOLOAD);
    if (handle != NULL) return handle;
    struct caller c;
    if (callerOf(caller_address, &c)) {
        char origin[PATH_MAX];
        originOf(c.map->l_name, origin, sizeof origin);
        if (c.view.runpath == NULL) {
            handle = openInList(c.view.rpath, origin, file, mode);
            struct program_view program = {{0}, 0};
            if (handle == NULL) dl_iterate_phdr(programOf, &program);
            if (handle == NULL && program.read && program.view.runpath == NULL && program.view.base != c.view.base) {
                char program_origin[PATH_MAX];
                originOf("", program_origin, sizeof program_origin);
                handle = openInList(program.view.rpath, program_origin, file, mode);
            }
        }
        if (handle == NULL && getauxval(AT_SECURE) == 0) handle = openInList(getenv("LD_LIBRARY_PATH"), origin, file, mode);
        if (handle == NULL) handle = openInList(c.view.runpath, origin, file, mode);
        if (handle != NULL) return handle;
    }
    return dlopen(file, mode);
}

void* vorlap_dlopen_wrapper(const char* file, int mode) {
    const uintptr_t caller = (uintptr_t)__builtin_return_address(0);
    vorlap_load_begin(mode);
    void* handle = openAsCaller(file, mode, caller);
    const int saved = errno;
    struct link_map* map = NULL;
    if (handle != NULL && (mode & RTLD_DEEPBIND) != 0 && dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) map = NULL;
    /* dlerror is untouched: the scan makes no call that sets it. */
    vorlap_load_end(handle, map != NULL ? map->l_addr : 0, map != NULL, mode);
    errno = saved;
    return handle;
}

int vorlap_dlclose_wrapper(void* handle) {
    const int closed = dlclose(handle);
    const int saved = errno;
    /* dlerror is untouched: the sweep makes no call that sets it. */
    vorlap_unload_end();
    errno = saved;
    return closed;
}

/* ------------------------------------------------------------------------
 * dlsym and dlvsym
 * ---------------------------------------------------------------------- */
HIDDEN char vorlap_forward_lookup;
HIDDEN void* vorlap_real_dlsym = (void*)dlsym;
HIDDEN void* vorlap_real_dlvsym = (void*)dlvsym;

/* The answer to a lookup, or &vorlap_forward_lookup: the loader answers. */
HIDDEN void* vorlap_lookup_answer(void* handle, const char* name, const char* version, uintptr_t caller_address);

void* vorlap_lookup_answer(void* handle, const char* name, const char* version, uintptr_t caller_address) {
    void* const forward = &vorlap_forward_lookup;
    if (name == NULL) return forward;
    const int function = vorlap_heap_function_of(name);
    if (function < 0) return forward;
    struct caller c;
    if (!callerOf(caller_address, &c)) return forward;
    /* An object that defines the function itself (an interposer) gets the
     * real definition, so that its own forwarding cannot come back. */
    if (vorlap_defined_symbol(&c.view, name) != NULL) return forward;
    const int index = loaded_objects_tracked_index_at(c.view.base);
    const int form = vorlap_form_of(function);
    if (index < 0 && form < 0) return forward;

    void* found;
    if (handle == RTLD_NEXT) {
        /* The next definition after the caller: its own dependencies'. */
        void* own = dlopen(c.map->l_name[0] != '\0' ? c.map->l_name : NULL, RTLD_LAZY | RTLD_NOLOAD);
        if (own == NULL) return forward;
        found = version != NULL ? dlvsym(own, name, version) : dlsym(own, name);
        dlclose(own);
        if (found == NULL) return forward;
    } else {
        found = version != NULL ? dlvsym(handle, name, version) : dlsym(handle, name);
        if (found == NULL) return NULL; /* dlerror says why, as the loader would */
    }
    void* routed = index >= 0 ? vorlap_tracked_lookup(index, function, found) : vorlap_routed_for(form, found);
    return routed != NULL ? routed : found;
}

/* The entries: save the arguments, ask for an answer with the caller's
 * return address, then either return it or jump to the loader's function
 * as if called directly. */
#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".p2align 4\n"
    ".globl vorlap_dlsym_entry\n"
    ".hidden vorlap_dlsym_entry\n"
    ".type vorlap_dlsym_entry, @function\n"
    "vorlap_dlsym_entry:\n"
    ".cfi_startproc\n"
    "    pushq %rdi\n"
    ".cfi_adjust_cfa_offset 8\n"
    "    pushq %rsi\n"
    ".cfi_adjust_cfa_offset 8\n"
    "    subq $8, %rsp\n"
    ".cfi_adjust_cfa_offset 8\n"
    "    xorl %edx, %edx\n"
    "    movq 24(%rsp), %rcx\n"
    "    call vorlap_lookup_answer\n"
    "    addq $8, %rsp\n"
    ".cfi_adjust_cfa_offset -8\n"
    "    popq %rsi\n"
    ".cfi_adjust_cfa_offset -8\n"
    "    popq %rdi\n"
    ".cfi_adjust_cfa_offset -8\n"
    "    leaq vorlap_forward_lookup(%rip), %rcx\n"
    "    cmpq %rcx, %rax\n"
    "    jne 1f\n"
    "    jmpq *vorlap_real_dlsym(%rip)\n"
    "1:  ret\n"
    ".cfi_endproc\n"
    ".size vorlap_dlsym_entry, .-vorlap_dlsym_entry\n"
    "\n"
    ".p2align 4\n"
    ".globl vorlap_dlvsym_entry\n"
    ".hidden vorlap_dlvsym_entry\n"
    ".type vorlap_dlvsym_entry, @function\n"
    "vorlap_dlvsym_entry:\n"
    ".cfi_startproc\n"
    "    pushq %rdi\n"
    ".cfi_adjust_cfa_offset 8\n"
    "    pushq %rsi\n"
    ".cfi_adjust_cfa_offset 8\n"
    "    pushq %rdx\n"
    ".cfi_adjust_cfa_offset 8\n"
    "    movq 24(%rsp), %rcx\n"
    "    call vorlap_lookup_answer\n"
    "    popq %rdx\n"
    ".cfi_adjust_cfa_offset -8\n"
    "    popq %rsi\n"
    ".cfi_adjust_cfa_offset -8\n"
    "    popq %rdi\n"
    ".cfi_adjust_cfa_offset -8\n"
    "    leaq vorlap_forward_lookup(%rip), %rcx\n"
    "    cmpq %rcx, %rax\n"
    "    jne 1f\n"
    "    jmpq *vorlap_real_dlvsym(%rip)\n"
    "1:  ret\n"
    ".cfi_endproc\n"
    ".size vorlap_dlvsym_entry, .-vorlap_dlvsym_entry\n");
#elif defined(__aarch64__)
__asm__(
    ".text\n"
    ".p2align 4\n"
    ".globl vorlap_dlsym_entry\n"
    ".hidden vorlap_dlsym_entry\n"
    ".type vorlap_dlsym_entry, %function\n"
    "vorlap_dlsym_entry:\n"
    ".cfi_startproc\n"
    "    stp x29, x30, [sp, #-32]!\n"
    ".cfi_def_cfa_offset 32\n"
    ".cfi_offset 29, -32\n"
    ".cfi_offset 30, -24\n"
    "    mov x29, sp\n"
    "    stp x0, x1, [sp, #16]\n"
    "    mov x2, xzr\n"
    "    mov x3, x30\n"
    "    bl vorlap_lookup_answer\n"
    "    adrp x9, vorlap_forward_lookup\n"
    "    add x9, x9, :lo12:vorlap_forward_lookup\n"
    "    cmp x0, x9\n"
    "    b.eq 1f\n"
    "    ldp x29, x30, [sp], #32\n"
    "    ret\n"
    "1:  ldp x0, x1, [sp, #16]\n"
    "    ldp x29, x30, [sp], #32\n"
    "    adrp x9, vorlap_real_dlsym\n"
    "    ldr x9, [x9, :lo12:vorlap_real_dlsym]\n"
    "    br x9\n"
    ".cfi_endproc\n"
    ".size vorlap_dlsym_entry, .-vorlap_dlsym_entry\n"
    "\n"
    ".p2align 4\n"
    ".globl vorlap_dlvsym_entry\n"
    ".hidden vorlap_dlvsym_entry\n"
    ".type vorlap_dlvsym_entry, %function\n"
    "vorlap_dlvsym_entry:\n"
    ".cfi_startproc\n"
    "    stp x29, x30, [sp, #-48]!\n"
    ".cfi_def_cfa_offset 48\n"
    ".cfi_offset 29, -48\n"
    ".cfi_offset 30, -40\n"
    "    mov x29, sp\n"
    "    stp x0, x1, [sp, #16]\n"
    "    str x2, [sp, #32]\n"
    "    mov x3, x30\n"
    "    bl vorlap_lookup_answer\n"
    "    adrp x9, vorlap_forward_lookup\n"
    "    add x9, x9, :lo12:vorlap_forward_lookup\n"
    "    cmp x0, x9\n"
    "    b.eq 1f\n"
    "    ldp x29, x30, [sp], #48\n"
    "    ret\n"
    "1:  ldp x0, x1, [sp, #16]\n"
    "    ldr x2, [sp, #32]\n"
    "    ldp x29, x30, [sp], #48\n"
    "    adrp x9, vorlap_real_dlvsym\n"
    "    ldr x9, [x9, :lo12:vorlap_real_dlvsym]\n"
    "    br x9\n"
    ".cfi_endproc\n"
    ".size vorlap_dlvsym_entry, .-vorlap_dlvsym_entry\n");
#else
#error "the lookup entries know x86-64 and aarch64 only"
#endif
