/* Call chains of plain C at -O2, built with and without frame pointers:
 * a fixed frame, a frame that alloca makes variable, a frame larger than
 * a page, and recursion, each calling the probe it is handed from a
 * depth of its own. Every call is followed by work, so none is a tail
 * call and each frame stays on the stack. */
#include <alloca.h>
#include <string.h>

typedef void (*unwind_probe)(void* context);

#define EXPORT __attribute__((visibility("default")))
#define NOINLINE __attribute__((noinline))

static volatile int sink;

NOINLINE static int fixedFrame(unwind_probe probe, void* context, int n) {
    volatile char pad[48];
    pad[0] = (char)n;
    probe(context);
    return pad[0] + 1;
}

NOINLINE static int variableFrame(unwind_probe probe, void* context, int n) {
    char* buffer = alloca((size_t)n * 24 + 8);
    memset(buffer, n, (size_t)n * 24 + 8);
    const int below = fixedFrame(probe, context, n);
    return below + buffer[n];
}

NOINLINE static int largeFrame(unwind_probe probe, void* context, int n) {
    volatile char big[70000];
    big[n] = (char)n;
    const int below = variableFrame(probe, context, n);
    return below + big[n];
}

NOINLINE static int recurse(unwind_probe probe, void* context, int depth) {
    if (depth == 0) return largeFrame(probe, context, 3);
    const int below = recurse(probe, context, depth - 1);
    sink = below;
    return below + 1;
}

EXPORT int unwind_chain_run(unwind_probe probe, void* context, int depth) {
    const int result = recurse(probe, context, depth);
    sink = result;
    return result + 1;
}
