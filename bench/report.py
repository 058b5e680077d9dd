#!/usr/bin/env python3
"""Turns the benchmark results into a compact table of figures and ratios,
checks them against the cost targets, and draws the throughput and
live-block plots as one SVG.

usage: report.py RESULTS_DIR SVG_OUT
RESULTS_DIR holds production.json and tracking.json (Google Benchmark JSON)
and instructions.txt (lines "path instructions-per-iteration"); sqlite.json
and sqlite-peak.txt, the real workload, when the runner made them.
"""
import json
import math
import os
import sys


def chains(results, imports, instructions, out, checks):
    """Call chains, libstdc++'s own allocations, and the unwind tables."""
    frames = {f: ns(imports[f"imports/tracked_nested_pair_frames/{f}"]) for f in range(1, 5)
              if f"imports/tracked_nested_pair_frames/{f}" in imports}
    if len(frames) < 4:
        return
    plain_path = os.path.join(results, "imports_plain.json")
    plain = load(plain_path)[1] if os.path.exists(plain_path) else {}
    out("")
    out("Call chains: a tracked pair three calls deep (ns), over frames 1")
    out("  " + "  ".join(f"frames {f} {frames[f]:.1f} ({frames[f] - frames[1]:+.1f})" for f in range(1, 5)))
    checks.append(("a tag of four frames at most +60 ns over one", frames[4] - frames[1] <= 60,
                   f"{frames[4] - frames[1]:+.1f} ns"))
    untracked = ns(imports["imports/libstdcxx_string_untracked_library"])
    tracked = ns(imports["imports/libstdcxx_string_tracked_library"])
    if "imports/libstdcxx_string_untracked_library" in plain:
        before = ns(plain["imports/libstdcxx_string_untracked_library"])
        out(f"  libstdc++'s string code for an untracked library {untracked:.1f} ns, "
            f"without redirection {before:.1f} ({untracked - before:+.1f}); for a tracked library {tracked:.1f}")
        checks.append(("libstdc++'s operator new for an untracked library at most +20 ns",
                       untracked - before <= 20, f"{untracked - before:+.1f} ns"))
    counted = {k: v for k, v in instructions.items() if k.startswith("imports_")}
    if counted:
        out("  instructions (callgrind): " + ", ".join(f"{k[len('imports_'):]} {v:.0f}" for k, v in sorted(counted.items())))
    tables_path = os.path.join(results, "unwind_tables.json")
    if os.path.exists(tables_path):
        with open(tables_path) as f:
            tables = json.load(f)["benchmarks"]
        out("  unwind tables: library, build time, rules, KiB, KiB per MiB of code")
        for b in tables:
            if "rules" not in b:
                continue
            out(f"    {b['name'].split('/')[1]:<12}{b['real_time'] / 1000:>7.2f} ms{b['rules']:>9.0f}"
                f"{b['table_KiB']:>8.0f}{b['KiB_per_text_MiB']:>8.0f}")


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        # With repetitions, keep the median; without, the single run.
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        runs[name] = b
    return data["context"], runs


def ns(run):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
    return run["real_time"] * scale


def cpu(run):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
    return run["cpu_time"] * scale


def main():
    results, svg_out = sys.argv[1], sys.argv[2]
    context, production = load(os.path.join(results, "production.json"))
    _, tracking = load(os.path.join(results, "tracking.json"))
    instructions = {}
    with open(os.path.join(results, "instructions.txt")) as f:
        for line in f:
            path, count = line.split()
            instructions[path] = float(count)

    processors = context.get("num_cpus", os.cpu_count())
    lines = []
    out = lines.append
    checks = []

    out(f"Machine: {processors} processors, {context.get('mhz_per_cpu', '?')} MHz; {context.get('date', '')}")
    out("")
    out("Production path, switch off (median wall time per pair, ns)")
    out(f"  {'pair':<14}{'libc':>9}{'libvorlap':>11}{'ratio':>8}")
    for op in ["malloc", "calloc", "realloc", "strdup", "strndup"]:
        libc = ns(production[f"libc_{op}_free"])
        dbg = ns(production[f"dbg_{op}_free"])
        out(f"  {op + '/free':<14}{libc:>9.1f}{dbg:>11.1f}{dbg / libc:>8.2f}")
    off_extra = instructions["off_pair"] - instructions["libc_pair"]
    out(f"  instructions per malloc/free pair: libc {instructions['libc_pair']:.0f}, "
        f"libvorlap {instructions['off_pair']:.0f} (+{off_extra:.0f})")
    malloc_ratio = ns(production["dbg_malloc_free"]) / ns(production["libc_malloc_free"])
    checks.append(("switch-off pair adds <= 10 instructions", off_extra <= 10, f"+{off_extra:.0f}"))
    checks.append(("switch-off pair within 1.10x libc's wall time", malloc_ratio <= 1.10, f"{malloc_ratio:.2f}x"))

    out("")
    out("After the switch-over: libc blocks freed and resized through libvorlap (ns per replaced block)")
    out(f"  {'operation':<34}{'libc':>9}{'registry empty':>16}{'10^4 live':>11}")
    libc_free = ns(tracking["libc_free_pair"])
    out(f"  {'free + malloc':<34}{libc_free:>9.1f}"
        f"{ns(tracking['libc_block_dbgFree/0']):>16.1f}{ns(tracking['libc_block_dbgFree/10000']):>11.1f}")
    libc_realloc = ns(tracking["libc_realloc_pair"])
    out(f"  {'realloc':<34}{libc_realloc:>9.1f}"
        f"{ns(tracking['libc_block_dbgRealloc/0']):>16.1f}{ns(tracking['libc_block_dbgRealloc/10000']):>11.1f}")
    peek_extra = instructions["on_libc_block_dbgFree"] - instructions["on_libc_pair"]
    out(f"  instructions, malloc_OS + dbgFree of a libc block (empty bucket): "
        f"{instructions['on_libc_block_dbgFree']:.0f} vs libc pair {instructions['on_libc_pair']:.0f} (+{peek_extra:.0f})")
    checks.append(("free of a libc block, empty bucket, adds <= 20 instructions", peek_extra <= 20, f"+{peek_extra:.0f}"))

    out("")
    out("Tracking path, one thread (ns)")
    standin = ns(tracking["standin_pair"])
    tracked = ns(tracking["tracked_pair"])
    out(f"  malloc/free pair: stand-in alone {standin:.1f}, tracked {tracked:.1f} ({tracked / standin:.2f}x)")
    d_standin = ns(tracking["standin_realloc_doubling"])
    d_tracked = ns(tracking["tracked_realloc_doubling"])
    out(f"  realloc doubling 16 B -> 64 KiB: stand-in {d_standin:.0f}, tracked {d_tracked:.0f} ({d_tracked / d_standin:.2f}x)")
    registry_extra = instructions["tracked_pair"] - instructions["standin_pair"]
    out(f"  instructions per pair: stand-in {instructions['standin_pair']:.0f}, tracked "
        f"{instructions['tracked_pair']:.0f} (registry +{registry_extra:.0f})")
    checks.append(("registry adds <= 200 instructions per pair", registry_extra <= 200, f"+{registry_extra:.0f}"))

    out("")
    out("Threads: aggregate pairs per second (millions), 64 live blocks per thread")
    thread_rows = {}
    for name, run in tracking.items():
        if not name.startswith("threads/"):
            continue
        impl = name.split("/")[1]
        count = int(name.rsplit(":", 1)[1])
        thread_rows.setdefault(count, {})[impl] = run["items_per_second"] / 1e6
    impls = ["library", "stand_in", "simple_registry"]
    out(f"  {'threads':>7}" + "".join(f"{i:>17}" for i in impls))
    for count in sorted(thread_rows):
        out(f"  {count:>7}" + "".join(f"{thread_rows[count].get(i, float('nan')):>17.2f}" for i in impls))
    top = max(thread_rows)
    lib_top = thread_rows[top]["library"]
    lib_two = thread_rows.get(2, {}).get("library", 0.0)
    checks.append((f"all {top} processors: >= 12 M pairs/s", lib_top >= 12.0, f"{lib_top:.2f} M/s"))
    checks.append(("all processors: never fewer than with two threads", lib_top >= lib_two,
                   f"{lib_top:.2f} vs {lib_two:.2f} M/s"))

    out("")
    out("Live tracked blocks: cost of one more pair, and of freeing a random live block (ns)")
    live_rows = {}
    for name, run in tracking.items():
        if not name.startswith("live/"):
            continue
        _, kind, impl, count = name.split("/")
        live_rows.setdefault(int(count), {})[f"{kind}/{impl}"] = ns(run)
    cols = ["pair/library", "pair/simple_registry", "free/library", "free/simple_registry"]
    out(f"  {'live':>8}" + "".join(f"{c:>22}" for c in cols))
    for count in sorted(live_rows):
        out(f"  {count:>8}" + "".join(f"{live_rows[count].get(c, float('nan')):>22.1f}" for c in cols))

    out("")
    out("Routed frees: libc blocks freed through the library beside live tracked blocks of varied sizes,")
    out("a window of 64 replaced at random (ns per replaced block)")
    out(f"  {'live':>8}{'libc':>9}{'routed':>9}{'extra':>9}")
    for count in [0, 1000, 100000, 1000000]:
        libc = ns(tracking[f"routed/libc/{count}"])
        routed = ns(tracking[f"routed/libc_through_library/{count}"])
        out(f"  {count:>8}{libc:>9.1f}{routed:>9.1f}{routed - libc:>+9.1f}")
        if count in (1000, 100000):
            checks.append((f"routed free of a libc block at {count} live within 30 ns of libc's",
                           routed - libc <= 30, f"{routed - libc:+.1f} ns"))
    out(f"  the registry's share of a tracked pair: {registry_extra:.0f} instructions (callgrind)")
    if "libc_window" in instructions:
        window = instructions["libc_window"]
        routed = "  ".join(f"{n} live +{instructions[f'routed_window_{n}'] - window:.0f}" for n in ("1e3", "1e5", "1e6"))
        out(f"  a routed libc free in a window of 4096 (callgrind), over libc's {window:.0f} per replace: {routed}")
    checks.append(("the registry's share of a tracked pair at most 250 instructions", registry_extra <= 250,
                   f"{registry_extra:.0f}"))

    scale(results, out, checks)

    imports_json = os.path.join(results, "imports.json")
    if os.path.exists(imports_json):
        _, imports = load(imports_json)
        direct = ns(imports["imports/dbgMalloc_dbgFree"])
        library = ns(imports["imports/tracked_library_pair"])
        out("")
        out("Import redirection, one thread (ns per malloc/free pair)")
        out(f"  a tracked library's pair {library:.1f}, dbgMalloc/dbgFree called directly {direct:.1f} "
            f"({library - direct:+.1f}: the tag's lookup)")
        out(f"  an untracked library's libc pair, its free routed, beside live tracked blocks:")
        out(f"  {'live':>8}{'libc':>9}{'routed':>9}")
        for count in [0, 1000, 100000, 1000000]:
            out(f"  {count:>8}{ns(imports[f'imports/libc_pair/{count}']):>9.1f}"
                f"{ns(imports[f'imports/untracked_library_pair_routed/{count}']):>9.1f}")
        chains(results, imports, instructions, out, checks)

    jvm_json = os.path.join(results, "tracked_jvm.json")
    if os.path.exists(jvm_json):
        _, jvm = load(jvm_json)
        runs = {name.split("/")[1]: ns(run) / 1e6 for name, run in jvm.items()}
        out("")
        out("JVM workload: TrackedLibraries, six threads (median wall time of the JVM process, ms)")
        out(f"  no agent {runs['NoAgent']:.0f}, agent with tracking off {runs['Untracked']:.0f} "
            f"({runs['Untracked'] / runs['NoAgent']:.3f}x), tracked {runs['Tracked']:.0f} "
            f"({runs['Tracked'] / runs['Untracked']:.3f}x tracking off)")
        if "TrackedFourFrames" in runs:
            out(f"  tracked with tags four frames deep {runs['TrackedFourFrames']:.0f} "
                f"({runs['TrackedFourFrames'] / runs['Tracked']:.3f}x one frame)")
        if "TrackedOnDevelopmentAllocator" in runs:
            ratio = runs["TrackedOnDevelopmentAllocator"] / runs["Untracked"]
            out(f"  tracked over the development allocator {runs['TrackedOnDevelopmentAllocator']:.0f} "
                f"({ratio:.3f}x tracking off)")
            checks.append(("the JVM workload tracked over the development allocator within 1.3x untracked",
                           ratio <= 1.3, f"{ratio:.3f}x"))

    devjvm_json = os.path.join(results, "devjvm.json")
    if os.path.exists(devjvm_json):
        _, devjvm = load(devjvm_json)
        out("")
        out("Development allocator: a 64-byte pair (ns per pair and thread, CPU time)")
        for threads in [1, 2]:
            glibc = cpu(devjvm[f"devjvm/glibc_pair/real_time/threads:{threads}"])
            dev = cpu(devjvm[f"devjvm/development_pair/real_time/threads:{threads}"])
            out(f"  {threads} thread{'s' if threads > 1 else ''}: glibc {glibc:.1f}, development allocator {dev:.1f} "
                f"({dev - glibc:+.1f})")
            checks.append((f"the development allocator's pair within 25 ns of glibc's, {threads} thread(s)",
                           dev - glibc <= 25, f"{dev - glibc:+.1f} ns"))
        if "devjvm_glibc_pair" in instructions:
            extra = instructions["devjvm_development_pair"] - instructions["devjvm_glibc_pair"]
            out(f"  instructions per pair: glibc {instructions['devjvm_glibc_pair']:.0f}, "
                f"development allocator {instructions['devjvm_development_pair']:.0f} ({extra:+.0f})")

    sqlite_json = os.path.join(results, "sqlite.json")
    if os.path.exists(sqlite_json):
        _, sqlite = load(sqlite_json)
        runs = {name.split("/")[1]: ns(run) / 1e6 for name, run in sqlite.items()}
        unmapped, off, on, alone = (runs[k] for k in ["Unmapped", "MappedOff", "MappedOn", "StandInAlone"])
        out("")
        out("Real workload: the SQLite workload, one thread, 100 rounds (median wall time of the process, ms)")
        out(f"  unmapped {unmapped:.1f}, mapped with tracking off {off:.1f} ({off / unmapped:.3f}x), "
            f"mapped with tracking on {on:.1f} ({on / unmapped:.3f}x)")
        out(f"  the stand-in allocator alone {alone:.1f} ({alone / unmapped:.3f}x); "
            f"tracking on against it {on / alone:.3f}x")
        counts_path = os.path.join(results, "sqlite-instructions.txt")
        if os.path.exists(counts_path):
            with open(counts_path) as f:
                counts = {name: float(count) for name, count in (line.split() for line in f if line.strip())}
            base = counts["Unmapped"]
            out("  instructions of the whole process, 30 rounds (callgrind): unmapped "
                f"{base / 1e6:.1f} M, mapped off {counts['MappedOff'] / base:.4f}x, "
                f"on {counts['MappedOn'] / base:.4f}x, stand-in alone {counts['StandInAlone'] / base:.4f}x; "
                f"on against alone {counts['MappedOn'] / counts['StandInAlone']:.4f}x")
            checks.append(("mapped, tracking off, within 1.03x unmapped in instructions",
                           counts["MappedOff"] / base <= 1.03, f"{counts['MappedOff'] / base:.4f}x"))
        peak = os.path.join(results, "sqlite-peak.txt")
        if os.path.exists(peak):
            with open(peak) as f:
                out(f"  {f.read().strip()}")
        checks.append(("mapped, tracking off, within 1.03x unmapped", off / unmapped <= 1.03, f"{off / unmapped:.3f}x"))
        checks.append(("tracking on within 1.25x the stand-in alone", on / alone <= 1.25, f"{on / alone:.3f}x"))

    out("")
    out("Targets")
    for what, ok, figure in checks:
        out(f"  [{'met' if ok else 'MISSED'}] {what}: {figure}")
    print("\n".join(lines))

    draw(svg_out, processors, thread_rows, live_rows)


def scale(results, out, checks):
    """The registry at scale: the bench program, the registry alone, the real JVM."""
    counts = [0, 1000, 100000, 1000000, 10000000]
    scale_json = os.path.join(results, "scale.json")
    if os.path.exists(scale_json):
        _, runs = load(scale_json)
        out("")
        out("Registry at scale, bench program: tracked blocks of 16 to 512 bytes live in their own arena; libc blocks")
        out("of the same sizes in the main heap, a window of 4096 replaced at random (ns per replaced block)")
        out(f"  {'live':>9}{'libc':>9}{'routed':>9}{'extra':>9}{'tracked replace':>17}")
        replace = {}
        for count in counts:
            libc = ns(runs[f"scale/libc_pair/{count}"])
            routed = ns(runs[f"scale/routed_pair/{count}"])
            line = f"  {count:>9}{libc:>9.1f}{routed:>9.1f}{routed - libc:>+9.1f}"
            if count > 0:
                replace[count] = ns(runs[f"scale/tracked_replace/{count}"])
                line += f"{replace[count]:>17.1f}"
            out(line)
            checks.append((f"bench: a routed libc free at {count} live within 30 ns of libc's", routed - libc <= 30,
                           f"{routed - libc:+.1f} ns"))
        for count in (1000000, 10000000):
            ratio = replace[count] / replace[1000]
            checks.append((f"bench: a random tracked replace at {count} live within 2x its cost at 1000",
                           ratio <= 2.0, f"{ratio:.2f}x"))
    memory_json = os.path.join(results, "registry_memory.json")
    if os.path.exists(memory_json):
        _, runs = load(memory_json)
        out("")
        out("The registry alone (heap-like addresses, no blocks): remove a random record, add its replacement")
        out(f"  {'records':>9}{'ns':>9}{'bookkeeping bytes per record':>31}")
        for count in counts[1:]:
            run = runs[f"registry/replace/{count}"]
            per_record = run["bookkeeping_bytes_per_record"]
            out(f"  {count:>9}{ns(run):>9.1f}{per_record:>31.1f}")
            if count >= 100000:
                checks.append((f"bookkeeping at {count} records at most 48 bytes per record", per_record <= 48,
                               f"{per_record:.1f} B"))
    jvm_json = os.path.join(results, "registry_jvm.json")
    if os.path.exists(jvm_json):
        _, runs = load(jvm_json)
        plain, tracked = runs["Scale/NoAgent/iterations:1"], runs["Scale/Tracked/iterations:1"]
        out("")
        out("Registry at scale, real JVM (stand-in, bare): an untracked library's libc pair, its free routed, and the")
        out("tracked library's replacement of a random live block (ns)")
        out(f"  {'live':>9}{'no agent':>10}{'tracked':>9}{'extra':>9}{'replace, no agent':>19}{'tracked':>9}")
        for count in counts:
            a, b = plain[f"pair_ns/{count}"], tracked[f"pair_ns/{count}"]
            line = f"  {count:>9}{a:>10.1f}{b:>9.1f}{b - a:>+9.1f}"
            if count > 0:
                line += f"{plain[f'replace_ns/{count}']:>19.1f}{tracked[f'replace_ns/{count}']:>9.1f}"
            out(line)
            checks.append((f"JVM: a routed libc free at {count} live within 30 ns of the agent-free run's",
                           b - a <= 30, f"{b - a:+.1f} ns"))
        for count in (1000000, 10000000):
            ratio = tracked[f"replace_ns/{count}"] / tracked["replace_ns/1000"]
            checks.append((f"JVM: a random tracked replace at {count} live within 2x its cost at 1000",
                           ratio <= 2.0, f"{ratio:.2f}x"))


def draw(path, processors, thread_rows, live_rows):
    width, height = 900, 360
    panel_w, panel_h = 360, 250
    colours = {"library": "#1f77b4", "stand_in": "#2ca02c", "simple_registry": "#d62728"}
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
             f'font-family="sans-serif" font-size="12">',
             '<rect width="100%" height="100%" fill="white"/>']

    def panel(x0, y0, title, xs, series, xlabel, ylabel, logx, logy):
        xs_t = [math.log10(x) if logx else x for x in xs]
        all_y = [y for ys in series.values() for y in ys if y > 0]
        ys_t = [math.log10(y) if logy else y for y in all_y]
        xmin, xmax = min(xs_t), max(xs_t)
        ymin, ymax = (min(ys_t), max(ys_t)) if logy else (0.0, max(ys_t) * 1.1)
        if logy:
            ymin, ymax = math.floor(ymin), math.ceil(ymax)

        def px(x):
            v = math.log10(x) if logx else x
            return x0 + (v - xmin) / (xmax - xmin or 1) * panel_w

        def py(y):
            v = math.log10(y) if logy else y
            return y0 + panel_h - (v - ymin) / (ymax - ymin or 1) * panel_h

        parts.append(f'<text x="{x0 + panel_w / 2}" y="{y0 - 12}" text-anchor="middle" font-weight="bold">{title}</text>')
        parts.append(f'<rect x="{x0}" y="{y0}" width="{panel_w}" height="{panel_h}" fill="none" stroke="#444"/>')
        for x in xs:
            parts.append(f'<text x="{px(x):.1f}" y="{y0 + panel_h + 16}" text-anchor="middle">{x:g}</text>')
        ticks = [10 ** e for e in range(int(ymin), int(ymax) + 1)] if logy else \
            [ymax * i / 5 for i in range(6)]
        for t in ticks:
            parts.append(f'<line x1="{x0}" x2="{x0 + panel_w}" y1="{py(t):.1f}" y2="{py(t):.1f}" stroke="#ddd"/>')
            parts.append(f'<text x="{x0 - 6}" y="{py(t) + 4:.1f}" text-anchor="end">{t:g}</text>')
        parts.append(f'<text x="{x0 + panel_w / 2}" y="{y0 + panel_h + 34}" text-anchor="middle">{xlabel}</text>')
        parts.append(f'<text transform="translate({x0 - 44},{y0 + panel_h / 2}) rotate(-90)" text-anchor="middle">{ylabel}</text>')
        for i, (name, ys) in enumerate(series.items()):
            colour = colours.get(name.split("/")[-1], "#555")
            dash = ' stroke-dasharray="5,3"' if name.startswith("pair/") else ""
            points = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in zip(xs, ys) if y > 0)
            parts.append(f'<polyline points="{points}" fill="none" stroke="{colour}" stroke-width="2"{dash}/>')
            parts.append(f'<text x="{x0 + 8}" y="{y0 + 16 + 14 * i}" fill="{colour}">{name}</text>')

    counts = sorted(thread_rows)
    panel(70, 40, f"Pairs per second vs threads ({processors} processors)", counts,
          {i: [thread_rows[c].get(i, 0) for c in counts] for i in ["library", "stand_in", "simple_registry"]},
          "threads", "million pairs / s", False, True)
    lives = sorted(live_rows)
    panel(520, 40, "Cost vs tracked live blocks (dashed: one more pair)", lives,
          {c: [live_rows[n].get(c, 0) for n in lives] for c in
           ["free/library", "free/simple_registry", "pair/library", "pair/simple_registry"]},
          "live blocks", "ns per operation", True, True)
    parts.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(parts) + "\n")


if __name__ == "__main__":
    main()
