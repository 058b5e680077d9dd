// A C++ chain at -O2 whose probe runs on the throwing path: in a catch
// handler, and in a destructor that a landing pad runs while an exception
// passes through its frame.
#include <stdexcept>
#include <string>

typedef void (*unwind_probe)(void* context);

#define EXPORT __attribute__((visibility("default")))
#define NOINLINE __attribute__((noinline))

namespace {

volatile int sink;

struct ProbeOnUnwind {
    unwind_probe probe;
    void* context;
    ~ProbeOnUnwind() {
        probe(context);
        sink = sink + 1;
    }
};

NOINLINE void thrower(int depth) {
    if (depth > 0) {
        thrower(depth - 1);
        sink = depth;
        return;
    }
    throw std::runtime_error("unwind " + std::to_string(sink));
}

NOINLINE void passesThrough(unwind_probe probe, void* context, int depth) {
    ProbeOnUnwind guard{probe, context};
    thrower(depth);
    sink = sink + 2;
}

NOINLINE int catches(unwind_probe probe, void* context, int depth) {
    try {
        thrower(depth);
    } catch (const std::exception& e) {
        probe(context);
        return static_cast<int>(e.what()[0]);
    }
    return 0;
}

NOINLINE int catchesPassing(unwind_probe probe, void* context, int depth) {
    try {
        passesThrough(probe, context, depth);
    } catch (const std::exception& e) {
        return static_cast<int>(e.what()[1]);
    }
    return 0;
}

}  // namespace

// which: 0 probes in a catch handler, 1 in a destructor during unwinding.
extern "C" EXPORT int unwind_throwing_run(unwind_probe probe, void* context, int which) {
    const int result = which == 0 ? catches(probe, context, 3) : catchesPassing(probe, context, 3);
    sink = result;
    return result + 1;
}
