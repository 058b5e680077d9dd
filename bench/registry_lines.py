#!/usr/bin/env python3
"""Lines and pages the registry touches per operation at scale.

    bench/registry_lines.py BUILD_BENCH_DIR [LIVE ...]

Runs registry_line_counts under callgrind's cache simulation twice per path
and live count: once with this machine's L1d and L3 (64-byte lines: a miss
is a line fetched from beyond L1, or from memory), once with 4 KiB "lines"
sized as its TLBs (64 entries fully associative, 2048 entries 16-way: a
miss is a page not in the first TLB, or a page walk). Prints, per
operation, the whole path, the stand-in JVM allocator's share (its two
functions, inclusive, libc's work inside them included) and the registry's
(the library's functions without the stand-in; for a routed free, the
routed window over libc's own window beside the same live blocks).
"""
import os
import re
import subprocess
import sys
import tempfile

ITERATIONS = 100000
CONFIGS = {
    "lines": ["--D1=32768,8,64", "--LL=33554432,16,64"],
    "pages": ["--D1=262144,64,4096", "--LL=8388608,16,4096"],
}
EVENTS = ["Ir", "D1mr", "D1mw", "DLmr", "DLmw"]
ROW = re.compile(r"^\s*((?:[\d,]+|\.)(?:\s+\([^)]*\))?(?:\s+(?:[\d,]+|\.)(?:\s+\([^)]*\))?)*)\s+\S*:(.+?) \[")


def inclusive(out):
    """Each function's inclusive events, as callgrind_annotate totals them."""
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100",
                           "--show=" + ",".join(EVENTS), out],
                          check=True, capture_output=True, text=True).stdout
    costs = {}
    for line in text.splitlines():
        m = ROW.match(line)
        if not m:
            continue
        numbers = re.sub(r"\([^)]*\)", "", m.group(1)).split()
        values = [0 if n == "." else int(n.replace(",", "")) for n in numbers]
        if len(values) == len(EVENTS):
            costs.setdefault(m.group(2).strip(), dict(zip(EVENTS, values)))
    return costs


def run(binary, path, live, config):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--instr-atstart=no", "--cache-sim=yes",
                        *CONFIGS[config], "--toggle-collect=measured_loop",
                        f"--callgrind-out-file={out}", binary, path, str(live), str(ITERATIONS)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return inclusive(out)


def per_op(costs, *names):
    """(instructions, first-level misses, last-level misses) per operation."""
    total = {e: sum(costs.get(n, {}).get(e, 0) for n in names) for e in EVENTS}
    return (total["Ir"] / ITERATIONS, (total["D1mr"] + total["D1mw"]) / ITERATIONS,
            (total["DLmr"] + total["DLmw"]) / ITERATIONS)


def minus(a, b):
    return tuple(x - y for x, y in zip(a, b))


STAND_IN = ("JVM_RawAllocateInCategory", "JVM_RawFree")


def main():
    bench = sys.argv[1]
    counts = [int(c) for c in sys.argv[2:]] or [1000, 1000000, 10000000]
    binary = os.path.join(bench, "registry_line_counts")
    print("| live | operation | part | instructions | lines past L1 | lines from memory "
          "| pages past the L1 TLB | page walks |")
    print("|---|---|---|---|---|---|---|---|")
    for live in counts:
        figures = {}
        for config in CONFIGS:
            replace = run(binary, "replace", live, config)
            libc_replace = run(binary, "libc_replace", live, config)
            routed = run(binary, "routed", live, config)
            libc_window = run(binary, "libc_window", live, config)
            whole = per_op(replace, "measured_loop")
            stand_in = per_op(replace, *STAND_IN)
            library = per_op(replace, "dbgFree", "dbgMalloc")
            figures[config] = {
                "replace": whole,
                "replace.stand_in": stand_in,
                "replace.registry": minus(library, stand_in),
                "libc_replace": per_op(libc_replace, "measured_loop"),
                "routed": per_op(routed, "measured_loop"),
                "routed.registry": minus(per_op(routed, "measured_loop"), per_op(libc_window, "measured_loop")),
                "libc_window": per_op(libc_window, "measured_loop"),
            }
        rows = [("tracked replace", "whole", "replace"), ("", "stand-in JVM allocator", "replace.stand_in"),
                ("", "registry", "replace.registry"), ("libc's replace, no tracking", "whole", "libc_replace"),
                ("routed libc free (window pair)", "whole", "routed"), ("", "registry", "routed.registry"),
                ("libc's window pair", "whole", "libc_window")]
        for operation, part, key in rows:
            ir, l1, ll = figures["lines"][key]
            _, t1, t2 = figures["pages"][key]
            print(f"| {live:,} | {operation} | {part} | {ir:.0f} | {l1:.2f} | {ll:.2f} | {t1:.2f} | {t2:.2f} |")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
