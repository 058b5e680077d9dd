// Preloaded into an untracked run: every operator new of the process, the
// C++ runtime's own out-of-line code's included, counted for the library
// named by VORLAP_COUNT_LIBRARY when the first frame outside the runtime
// (by libgcc's unwinder) lies in it. At exit, "<requests> <bytes>" goes to
// the file VORLAP_COUNT_FILE. The operators serve from libc, as the
// runtime's would.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <new>

namespace {

std::atomic<unsigned long> requests{0}, bytes{0};
thread_local bool counting = false;

struct Search {
    const char* library;
    const void* own; /* an address in this object */
    bool found = false;
};

_Unwind_Reason_Code visit(struct _Unwind_Context* context, void* data) {
    auto* search = static_cast<Search*>(data);
    const uintptr_t pc = _Unwind_GetIP(context);
    Dl_info info, own;
    if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fname == nullptr) return _URC_END_OF_STACK;
    if (dladdr(search->own, &own) != 0 && own.dli_fbase == info.dli_fbase) return _URC_NO_REASON;
    if (strstr(info.dli_fname, "libstdc++") != nullptr) return _URC_NO_REASON;
    search->found = strstr(info.dli_fname, search->library) != nullptr;
    return _URC_END_OF_STACK;
}

void count(size_t n) {
    static const char* library = getenv("VORLAP_COUNT_LIBRARY");
    if (library == nullptr || counting) return;
    counting = true;
    Search search{library, reinterpret_cast<const void*>(&count)};
    _Unwind_Backtrace(visit, &search);
    if (search.found) {
        requests.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(n, std::memory_order_relaxed);
    }
    counting = false;
}

void* allocate(size_t n) {
    count(n);
    for (;;) {
        if (void* block = malloc(n != 0 ? n : 1)) return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

struct Report {
    ~Report() {
        const char* path = getenv("VORLAP_COUNT_FILE");
        if (path == nullptr) return;
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return;
        char line[64];
        const int length = snprintf(line, sizeof line, "%lu %lu\n", requests.load(), bytes.load());
        if (length > 0 && write(fd, line, static_cast<size_t>(length)) < 0) perror("write");
        close(fd);
    }
} report;

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
