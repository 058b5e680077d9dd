// Replaces the global operator new and delete with a pool that is not
// malloc's, as some products do: a bump arena whose delete aborts on any
// block it did not hand out, so a block misrouted either way is a crash.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace {
constexpr size_t arena_size = size_t(256) << 20;
alignas(std::max_align_t) unsigned char arena[arena_size];
std::atomic<size_t> used{0};

void* take(size_t n) {
    const size_t rounded = (n + 15) & ~size_t(15);
    const size_t at = used.fetch_add(rounded != 0 ? rounded : 16, std::memory_order_relaxed);
    if (at + rounded > arena_size) return nullptr;
    return arena + at;
}

void give(void* p) {
    if (p == nullptr) return;
    if (static_cast<unsigned char*>(p) < arena || static_cast<unsigned char*>(p) >= arena + arena_size) {
        fprintf(stderr, "pool operators: delete of %p, which the pool did not hand out\n", p);
        abort();
    }
}
}  // namespace

extern "C" int pool_owns(const void* p) {
    return static_cast<const unsigned char*>(p) >= arena && static_cast<const unsigned char*>(p) < arena + arena_size;
}

void* operator new(size_t n) {
    void* p = take(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return take(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return take(n); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, size_t) noexcept { give(p); }
void operator delete[](void* p, size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }
