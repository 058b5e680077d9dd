#!/usr/bin/env python3
"""The benchmarks' one run, written into the pages that quote it.

usage:
  report.py RESULTS_DIR [--root DIR] [--print]
      reads the results that scripts/run-benchmarks.sh wrote, and writes the
      run block of docs/performance.md, every marked figure of the project's
      pages and docs/performance.svg; --print only prints the run block
  report.py --from-page [--root DIR]
      the same from the run block already on docs/performance.md (after a
      new marked figure, or a new target, without running the benchmarks)
  report.py --check [--root DIR]
      changes nothing; fails if the run block, a marked figure, a target's
      verdict or the plot disagrees with what the run block's own figures
      give, or if a page quotes a figure outside a mark
  report.py --names [--root DIR]
      lists every figure of the page's run block and every target line's id

The run block holds the measured figures. Every other figure (a ratio, a
difference, a verdict) is computed from the measured figures as the block
prints them, so a reader who divides two printed figures finds the printed
ratio, and parsing the block gives back everything that was written from it.

A marked figure on a page is <!-- fig:KEY -->text<!-- /fig -->, its text
written by this script from the run block. KEY is one of:
  NAME               the figure as the run block prints it
  NAME:FORMAT        the figure in a Python format (NAME:.0f, NAME:,d)
  NAME/1000:FORMAT   the figure scaled (ns to µs); also *N
  target.QUANTITY    a target (TARGETS below)
  CHECK?YES|NO       YES if the run meets the target line CHECK, else NO;
                     CHECK,CHECK?YES|NO: YES if it meets all of them
"""
import argparse
import json
import math
import os
import re
import string
import sys

PAGES = ["README.md", "docs"]
RUN_PAGE = "docs/performance.md"
SVG = "docs/performance.svg"
# Figures of other builds or other runs, kept as a record: not quoted from
# the run block, so the check for unmarked figures leaves this section alone.
RECORD_HEADING = "## Earlier builds and other runs"

# The targets, one per quantity: each target line of the run block and each
# target that a page quotes comes from here. (limit, "at most" | "at least")
TARGETS = {
    "switch_off_instructions": (10, "at most"),  # a switch-off pair over libc's pair
    "switch_off_wall": (1.10, "at most"),  # the same in wall time, as a ratio
    "libc_free_instructions": (20, "at most"),  # a libc block freed after the switch-over, empty bucket
    "registry_share": (200, "at most"),  # the registry's instructions in a tracked pair
    "throughput": (12, "at least"),  # tracked pairs per second on all processors, millions
    "routed_free": (30, "at most"),  # ns a routed libc free adds to libc's, beside live tracked blocks
    "routed_free_small": (15, "at most"),  # the same up to 10^5 live tracked blocks
    "replace_growth": (2, "at most"),  # a random tracked replace at 10^6 and 10^7 against 10^3
    "replace_over_libc": (2, "at most"),  # the same against libc's own churn of as many live blocks
    "bookkeeping": (48, "at most"),  # registry bytes per record from 10^5 records
    "frames_four": (60, "at most"),  # ns a tag of four frames adds to one frame
    "aligned_pair": (15, "at most"),  # ns a tracked aligned pair (64) adds to a tracked plain pair
    "libstdcxx_untracked": (20, "at most"),  # ns redirection adds to libstdc++'s string for an untracked library
    "jvm_development": (1.3, "at most"),  # the JVM workload tracked over the development allocator, over tracking off
    "development_pair": (25, "at most"),  # ns the development allocator's pair adds to glibc's
    "dump_pause": (50, "at most"),  # ms a dump of 10^4 callsites takes the thread that asks (JSON, the longer)
    "tool_series": (5, "at most"),  # s vorlap-report takes for the text of 100 dumps of 10^4 callsites
    "mapped_off": (1.03, "at most"),  # mapped SQLite, tracking off, over unmapped
    "tracking_on": (1.05, "at most"),  # mapped SQLite, tracking on, over the stand-in alone
    "product_frames1": (1.05, "at most"),  # a real JNI product tracked at frames 1 over its plain run (work)
    "product_frames4": (1.10, "at most"),  # the same at frames 4
    "product_rss": (5, "at most"),  # MiB of peak resident memory that frames 4 adds over frames 1 (OpenCV)
}

PRODUCTS = ["sqlite_jdbc", "opencv"]
PRODUCT_CONFIGS = ["plain", "frames1", "frames4"]

LIVE = [0, 1000, 100000, 1000000, 10000000]


# --- Reading the results ------------------------------------------------------

def load(path):
    """Google Benchmark JSON: each run's median (or its single run), and its
    coefficient of variation when it has repetitions."""
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "cv":
                runs.setdefault(name, {})["cv"] = b["real_time"]
            if b.get("aggregate_name") != "median":
                continue
        runs.setdefault(name, {}).update(b)
    return data["context"], runs


def ns(run):
    return run["real_time"] * {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]


def cpu(run):
    return run["cpu_time"] * {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]


def callgrind_self(path, pattern):
    """Instructions spent in the functions whose names match pattern (their own
    code, not their callees'), and the file's total."""
    positions, events = 1, ["Ir"]
    names, current, total, counted, after_call = {}, "", 0, 0, False
    with open(path) as f:
        for line in f:
            if line.startswith("positions:"):
                positions = len(line.split()) - 1
            elif line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split()[1 + events.index("Ir")])
            elif line.startswith(("fn=", "cfn=")):
                # Both kinds of line name functions from one table of ids.
                m = re.match(r"c?fn=(?:\((\d+)\))?\s*(.*)", line.rstrip("\n"))
                if m.group(1) and m.group(2):
                    names[m.group(1)] = m.group(2)
                if line.startswith("fn="):
                    current = m.group(2) or names.get(m.group(1), "")
            elif line.startswith("calls="):
                after_call = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                if after_call:
                    after_call = False
                    continue
                fields = line.split()
                index = positions + events.index("Ir")
                if re.search(pattern, current) and len(fields) > index:
                    counted += int(fields[index])
    return counted, total


def measure(results):
    """The figures of the results directory, unrounded, by name."""
    v = {}
    context, production = load(os.path.join(results, "production.json"))
    _, tracking = load(os.path.join(results, "tracking.json"))
    instructions = {}
    with open(os.path.join(results, "instructions.txt")) as f:
        for line in f:
            path, count = line.split()
            instructions[path] = float(count)

    v["machine.processors"] = int(context.get("num_cpus", os.cpu_count()))
    v["machine.mhz"] = int(context.get("mhz_per_cpu", 0))
    v["machine.date"] = context.get("date", "")
    build = os.path.join(results, "build.txt")
    if os.path.exists(build):
        with open(build) as f:
            v["machine.build"] = f.read().strip()
    started, finished = os.path.join(results, "started"), os.path.join(results, "finished")
    if os.path.exists(started) and os.path.exists(finished):
        with open(started) as a, open(finished) as b:
            v["machine.minutes"] = round((int(b.read()) - int(a.read())) / 60)

    for op in ["malloc", "calloc", "realloc", "strdup", "strndup"]:
        v[f"production.{op}.libc"] = ns(production[f"libc_{op}_free"])
        v[f"production.{op}.libvorlap"] = ns(production[f"dbg_{op}_free"])
    for path in instructions:
        v[f"instructions.{path}"] = instructions[path]

    for op, pair in [("free", "libc_free_pair"), ("realloc", "libc_realloc_pair")]:
        name = "dbgFree" if op == "free" else "dbgRealloc"
        v[f"switchover.{op}.libc"] = ns(tracking[pair])
        v[f"switchover.{op}.empty"] = ns(tracking[f"libc_block_{name}/0"])
        v[f"switchover.{op}.live"] = ns(tracking[f"libc_block_{name}/10000"])

    v["tracking.standin_pair"] = ns(tracking["standin_pair"])
    v["tracking.tracked_pair"] = ns(tracking["tracked_pair"])
    v["tracking.standin_doubling"] = ns(tracking["standin_realloc_doubling"])
    v["tracking.tracked_doubling"] = ns(tracking["tracked_realloc_doubling"])
    profile = os.path.join(results, "callgrind.tracked_pair")
    if os.path.exists(profile):
        mutex, total = callgrind_self(profile, r"pthread_mutex")
        if total:
            v["instructions.tracked_pair_mutex"] = mutex / total * instructions["tracked_pair"]

    threads = {}
    for name, run in tracking.items():
        if name.startswith("threads/"):
            threads.setdefault(int(name.rsplit(":", 1)[1]), {})[name.split("/")[1]] = run["items_per_second"] / 1e6
    for count in sorted(threads):
        for impl in ["library", "stand_in", "simple_registry"]:
            v[f"threads.{count}.{impl}"] = threads[count].get(impl, float("nan"))
    live = {}
    for name, run in tracking.items():
        if name.startswith("live/"):
            _, kind, impl, count = name.split("/")
            live.setdefault(int(count), {})[f"{kind}_{impl}"] = ns(run)
    for count in sorted(live):
        for column in ["pair_library", "pair_simple_registry", "free_library", "free_simple_registry"]:
            v[f"live.{count}.{column}"] = live[count].get(column, float("nan"))
    for count in [0, 1000, 100000, 1000000]:
        v[f"routed.{count}.libc"] = ns(tracking[f"routed/libc/{count}"])
        v[f"routed.{count}.routed"] = ns(tracking[f"routed/libc_through_library/{count}"])
    for n in ["1e3", "1e5", "1e6"]:
        if f"routed_window_{n}" in instructions:
            v[f"window.{n}.routed"] = instructions[f"routed_window_{n}"]

    scale_json = os.path.join(results, "scale.json")
    if os.path.exists(scale_json):
        _, runs = load(scale_json)
        for count in LIVE:
            v[f"scale.{count}.libc"] = ns(runs[f"scale/libc_pair/{count}"])
            v[f"scale.{count}.routed"] = ns(runs[f"scale/routed_pair/{count}"])
            if count > 0:
                v[f"scale.{count}.replace"] = ns(runs[f"scale/tracked_replace/{count}"])
            if f"scale/libc_replace/{count}" in runs:
                v[f"scale.{count}.libc_replace"] = ns(runs[f"scale/libc_replace/{count}"])
    memory_json = os.path.join(results, "registry_memory.json")
    if os.path.exists(memory_json):
        _, runs = load(memory_json)
        for count in LIVE[1:]:
            run = runs[f"registry/replace/{count}"]
            v[f"registry.{count}.ns"] = ns(run)
            v[f"registry.{count}.bytes"] = run["bookkeeping_bytes_per_record"]
    jvm_scale_json = os.path.join(results, "registry_jvm.json")
    if os.path.exists(jvm_scale_json):
        _, runs = load(jvm_scale_json)
        plain, tracked = runs["Scale/NoAgent/iterations:1"], runs["Scale/Tracked/iterations:1"]
        for count in LIVE:
            v[f"jvmscale.{count}.plain"] = plain[f"pair_ns/{count}"]
            v[f"jvmscale.{count}.routed"] = tracked[f"pair_ns/{count}"]
            if count > 0:
                v[f"jvmscale.{count}.replace_plain"] = plain[f"replace_ns/{count}"]
                v[f"jvmscale.{count}.replace"] = tracked[f"replace_ns/{count}"]

    imports_json = os.path.join(results, "imports.json")
    if os.path.exists(imports_json):
        _, imports = load(imports_json)
        v["imports.tracked_pair"] = ns(imports["imports/tracked_library_pair"])
        v["imports.direct"] = ns(imports["imports/dbgMalloc_dbgFree"])
        if "imports/tracked_library_aligned_pair" in imports:
            v["imports.aligned_pair"] = ns(imports["imports/tracked_library_aligned_pair"])
            v["imports.libc_aligned"] = ns(imports["imports/libc_aligned_pair"])
            v["imports.routed_aligned"] = ns(imports["imports/untracked_library_aligned_pair_routed"])
        for count in [0, 1000, 100000, 1000000]:
            v[f"imports.{count}.libc"] = ns(imports[f"imports/libc_pair/{count}"])
            v[f"imports.{count}.routed"] = ns(imports[f"imports/untracked_library_pair_routed/{count}"])
        for frames in range(1, 5):
            run = imports.get(f"imports/tracked_nested_pair_frames/{frames}")
            if run:
                v[f"chains.{frames}.ns"] = ns(run)
        if "imports/load_unload_tracked_library" in imports:
            v["imports.load_tracked"] = ns(imports["imports/load_unload_tracked_library"]) / 1000
            v["imports.load_untracked"] = ns(imports["imports/load_unload_untracked_library"]) / 1000
        v["chains.string_untracked"] = ns(imports["imports/libstdcxx_string_untracked_library"])
        v["chains.string_tracked"] = ns(imports["imports/libstdcxx_string_tracked_library"])
        plain_json = os.path.join(results, "imports_plain.json")
        if os.path.exists(plain_json):
            _, plain = load(plain_json)
            if "imports/libstdcxx_string_untracked_library" in plain:
                v["chains.string_plain"] = ns(plain["imports/libstdcxx_string_untracked_library"])
            if "imports/load_unload_tracked_library" in plain:
                v["imports.load_plain"] = ns(plain["imports/load_unload_tracked_library"]) / 1000
    dumps_json = os.path.join(results, "dumps.json")
    if os.path.exists(dumps_json):
        _, dumps = load(dumps_json)
        for count in (1000, 10000):
            for kind in ("text_report", "json_counters"):
                run = dumps.get(f"dumps/{kind}/{count}")
                if run:
                    v[f"dumps.{kind}.{count}"] = ns(run) / 1e6
    tool_json = os.path.join(results, "report_tool.json")
    if os.path.exists(tool_json):
        _, tool = load(tool_json)
        for kind in ("text", "pprof", "html"):
            run = tool.get(f"report_tool/{kind}_100_dumps_of_10000/iterations:1/repeats:3")
            if run:
                v[f"tool.{kind}_100"] = ns(run) / 1e9
    callers_json = os.path.join(results, "java_callers.json")
    if os.path.exists(callers_json):
        _, callers = load(callers_json)
        for config in ("NoAgent", "Tracked"):
            run = callers.get(f"Pairs/{config}/iterations:1")
            if run and "tail_ns" in run:
                v[f"callers.{config}.tail"] = run["tail_ns"]
                v[f"callers.{config}.own"] = run["own_ns"]
    tables_json = os.path.join(results, "unwind_tables.json")
    if os.path.exists(tables_json):
        _, tables = load(tables_json)
        for name, run in tables.items():
            if "rules" in run:
                library = name.split("/")[1]
                v[f"unwind.{library}.ms"] = ns(run) / 1e6
                v[f"unwind.{library}.rules"] = run["rules"]
                v[f"unwind.{library}.kib"] = run["table_KiB"]
                v[f"unwind.{library}.kib_per_mib"] = run["KiB_per_text_MiB"]

    products_json = os.path.join(results, "products.json")
    if os.path.exists(products_json):
        _, products = load(products_json)
        for product in PRODUCTS:
            run = products.get(f"products/{product}/iterations:1")
            if not run or "plain_work_ms" not in run:
                continue
            for config in PRODUCT_CONFIGS:
                for figure in ("work_ms", "wall_ms", "rss_MiB"):
                    v[f"products.{product}.{config}.{figure}"] = run[f"{config}_{figure}"]
            for config in PRODUCT_CONFIGS[1:]:
                v[f"products.{product}.{config}.paired"] = run[f"{config}_paired"]
            v[f"products.{product}.extra_rss"] = run["frames4_extra_rss_MiB"]

    jvm_json = os.path.join(results, "tracked_jvm.json")
    if os.path.exists(jvm_json):
        _, jvm = load(jvm_json)
        for name, run in jvm.items():
            v[f"jvm.{name.split('/')[1]}"] = ns(run) / 1e6

    devjvm_json = os.path.join(results, "devjvm.json")
    if os.path.exists(devjvm_json):
        _, devjvm = load(devjvm_json)
        for threads in [1, 2]:
            v[f"devjvm.{threads}.glibc"] = cpu(devjvm[f"devjvm/glibc_pair/real_time/threads:{threads}"])
            v[f"devjvm.{threads}.development"] = cpu(devjvm[f"devjvm/development_pair/real_time/threads:{threads}"])

    sqlite_json = os.path.join(results, "sqlite.json")
    if os.path.exists(sqlite_json):
        _, sqlite = load(sqlite_json)
        runs = {name.split("/")[1]: run for name, run in sqlite.items()}
        counts = {}
        counts_path = os.path.join(results, "sqlite-instructions.txt")
        if os.path.exists(counts_path):
            with open(counts_path) as f:
                counts = dict(line.split() for line in f if line.strip())
        for config in ["Unmapped", "MappedOff", "MappedOn", "StandInAlone"]:
            v[f"sqlite.{config}.ms"] = ns(runs[config]) / 1e6
            if "cv" in runs[config]:
                v[f"sqlite.{config}.cv"] = runs[config]["cv"]
            if config in counts:
                v[f"sqlite.{config}.instructions"] = float(counts[config]) / 1e6
        peak = os.path.join(results, "sqlite-peak.txt")
        if os.path.exists(peak):
            with open(peak) as f:
                for item in f.read().split():
                    key, value = item.split("=")
                    v[f"sqlite.{key}"] = int(value)
    return v


# --- Figures computed from the printed ones ----------------------------------

def derive(v):
    """Ratios, differences and verdicts of the measured figures, by name."""
    d = {}

    def have(*names):
        return all(n in v for n in names)

    for op in ["malloc", "calloc", "realloc", "strdup", "strndup"]:
        if have(f"production.{op}.libc", f"production.{op}.libvorlap"):
            d[f"production.{op}.ratio"] = v[f"production.{op}.libvorlap"] / v[f"production.{op}.libc"]
    if have("instructions.off_pair", "instructions.libc_pair"):
        d["production.off_extra"] = v["instructions.off_pair"] - v["instructions.libc_pair"]
    if have("instructions.on_libc_block_dbgFree", "instructions.on_libc_pair"):
        d["switchover.peek_extra"] = v["instructions.on_libc_block_dbgFree"] - v["instructions.on_libc_pair"]
    if have("tracking.tracked_pair", "tracking.standin_pair"):
        d["tracking.pair_ratio"] = v["tracking.tracked_pair"] / v["tracking.standin_pair"]
        d["tracking.doubling_ratio"] = v["tracking.tracked_doubling"] / v["tracking.standin_doubling"]
    if have("instructions.tracked_pair", "instructions.standin_pair"):
        d["tracking.registry_share"] = v["instructions.tracked_pair"] - v["instructions.standin_pair"]
    threads = sorted(int(k.split(".")[1]) for k in v if k.startswith("threads.") and k.endswith(".library"))
    if threads:
        d["threads.top"] = threads[-1]
        for impl in ["library", "stand_in", "simple_registry"]:
            d[f"threads.top_{impl}"] = v[f"threads.{threads[-1]}.{impl}"]
    for count in [0, 1000, 100000, 1000000]:
        if have(f"routed.{count}.routed"):
            d[f"routed.{count}.extra"] = v[f"routed.{count}.routed"] - v[f"routed.{count}.libc"]
        if have(f"imports.{count}.routed"):
            d[f"imports.{count}.extra"] = v[f"imports.{count}.routed"] - v[f"imports.{count}.libc"]
    for n in ["1e3", "1e5", "1e6"]:
        if have(f"window.{n}.routed", "instructions.libc_window"):
            d[f"window.{n}.extra"] = v[f"window.{n}.routed"] - v["instructions.libc_window"]
    for count in LIVE:
        for table, plain in [("scale", "libc"), ("jvmscale", "plain")]:
            if have(f"{table}.{count}.routed"):
                d[f"{table}.{count}.extra"] = v[f"{table}.{count}.routed"] - v[f"{table}.{count}.{plain}"]
            if count >= 1000000 and have(f"{table}.{count}.replace", f"{table}.1000.replace"):
                d[f"{table}.{count}.replace_growth"] = v[f"{table}.{count}.replace"] / v[f"{table}.1000.replace"]
        for table, libc in [("scale", "libc_replace"), ("jvmscale", "replace_plain")]:
            if count >= 1000000 and have(f"{table}.{count}.replace", f"{table}.{count}.{libc}"):
                d[f"{table}.{count}.replace_over_libc"] = v[f"{table}.{count}.replace"] / v[f"{table}.{count}.{libc}"]
    if have("imports.tracked_pair", "imports.direct"):
        d["imports.tag_lookup"] = v["imports.tracked_pair"] - v["imports.direct"]
    if have("callers.Tracked.tail", "callers.Tracked.own"):
        d["callers.tag_extra"] = v["callers.Tracked.tail"] - v["callers.Tracked.own"]
    if have("imports.aligned_pair", "imports.tracked_pair"):
        d["imports.aligned_extra"] = v["imports.aligned_pair"] - v["imports.tracked_pair"]
        d["imports.routed_aligned_extra"] = v["imports.routed_aligned"] - v["imports.libc_aligned"]
    for frames in range(1, 5):
        if have(f"chains.{frames}.ns", "chains.1.ns"):
            d[f"chains.{frames}.over"] = v[f"chains.{frames}.ns"] - v["chains.1.ns"]
        name = f"instructions.imports_nested_frames_{frames}"
        if have(name, "instructions.imports_nested_frames_1"):
            d[f"chains.{frames}.instructions_over"] = v[name] - v["instructions.imports_nested_frames_1"]
    if have("chains.string_untracked", "chains.string_plain"):
        d["chains.string_extra"] = v["chains.string_untracked"] - v["chains.string_plain"]
    for product in PRODUCTS:
        for config in PRODUCT_CONFIGS[1:]:
            if have(f"products.{product}.{config}.work_ms", f"products.{product}.plain.work_ms"):
                d[f"products.{product}.{config}.ratio"] = (v[f"products.{product}.{config}.work_ms"]
                                                           / v[f"products.{product}.plain.work_ms"])
                # What a target is judged by: the larger of the two ratios, so
                # that plain rounds that ran slow (a ratio of medians below 1)
                # cannot pass a run that the paired rounds fail.
                if have(f"products.{product}.{config}.paired"):
                    d[f"products.{product}.{config}.judged"] = max(d[f"products.{product}.{config}.ratio"],
                                                                   v[f"products.{product}.{config}.paired"])
    if have("jvm.NoAgent", "jvm.Untracked", "jvm.Tracked"):
        d["jvm.untracked_ratio"] = v["jvm.Untracked"] / v["jvm.NoAgent"]
        d["jvm.tracked_ratio"] = v["jvm.Tracked"] / v["jvm.Untracked"]
    if have("jvm.TrackedFourFrames", "jvm.Tracked"):
        d["jvm.four_frames_ratio"] = v["jvm.TrackedFourFrames"] / v["jvm.Tracked"]
    if have("jvm.TrackedOnDevelopmentAllocator", "jvm.Untracked", "jvm.Tracked"):
        d["jvm.development_ratio"] = v["jvm.TrackedOnDevelopmentAllocator"] / v["jvm.Untracked"]
        d["jvm.development_extra"] = v["jvm.TrackedOnDevelopmentAllocator"] - v["jvm.Tracked"]
    for threads in [1, 2]:
        if have(f"devjvm.{threads}.glibc"):
            d[f"devjvm.{threads}.extra"] = v[f"devjvm.{threads}.development"] - v[f"devjvm.{threads}.glibc"]
    if have("instructions.devjvm_development_pair", "instructions.devjvm_glibc_pair"):
        d["devjvm.instructions_extra"] = (v["instructions.devjvm_development_pair"]
                                          - v["instructions.devjvm_glibc_pair"])
    for config in ["Unmapped", "MappedOff", "MappedOn", "StandInAlone"]:
        if have(f"sqlite.{config}.ms", "sqlite.Unmapped.ms"):
            d[f"sqlite.{config}.ratio"] = v[f"sqlite.{config}.ms"] / v["sqlite.Unmapped.ms"]
        if have(f"sqlite.{config}.instructions", "sqlite.Unmapped.instructions"):
            d[f"sqlite.{config}.instructions_ratio"] = (v[f"sqlite.{config}.instructions"]
                                                       / v["sqlite.Unmapped.instructions"])
    if have("sqlite.MappedOn.ms", "sqlite.StandInAlone.ms"):
        d["sqlite.on_over_alone"] = v["sqlite.MappedOn.ms"] / v["sqlite.StandInAlone.ms"]
    if have("sqlite.MappedOn.instructions", "sqlite.StandInAlone.instructions"):
        d["sqlite.on_over_alone_instructions"] = (v["sqlite.MappedOn.instructions"]
                                                  / v["sqlite.StandInAlone.instructions"])
    return d


class Check:
    """One target line: a figure of the run block against a target."""

    def __init__(self, id, quantity, name, fmt, unit, text, against=None):
        self.id, self.quantity, self.name, self.fmt, self.unit = id, quantity, name, fmt, unit
        self.text, self.against = text, against


def checks(v):
    """Every target line whose figure the run block holds, in the block's order."""
    found = []

    def add(id, quantity, name, fmt, unit, text, against=None):
        if name in v and (against is None or against in v):
            found.append(Check(id, quantity, name, fmt, unit, text, against))

    def limit(quantity):
        return f"{TARGETS[quantity][0]:g}"

    add("switch_off_instructions", "switch_off_instructions", "production.off_extra", "+.0f", "",
        f"switch-off pair adds at most {limit('switch_off_instructions')} instructions")
    add("switch_off_wall", "switch_off_wall", "production.malloc.ratio", ".2f", "x",
        f"switch-off malloc/free pair within {limit('switch_off_wall')}x libc's wall time")
    add("libc_free_instructions", "libc_free_instructions", "switchover.peek_extra", "+.0f", "",
        f"free of a libc block, empty bucket, adds at most {limit('libc_free_instructions')} instructions")
    add("registry_share", "registry_share", "tracking.registry_share", ".0f", "",
        f"the registry's share of a tracked pair at most {limit('registry_share')} instructions")
    top = v.get("threads.top", 0)
    add("throughput", "throughput", "threads.top_library", ".2f", " M/s",
        f"all {top:g} processors: at least {limit('throughput')} M pairs/s")
    add("throughput_scaling", None, "threads.top_library", ".2f", " M/s",
        "all processors: never fewer than with two threads", against="threads.2.library")
    for count in (1000, 100000):
        add(f"routed_free.{count}", "routed_free", f"routed.{count}.extra", "+.1f", " ns",
            f"routed free of a libc block at {count} live within {limit('routed_free')} ns of libc's")
    for count in (1000, 100000):
        add(f"routed_free_small.{count}", "routed_free_small", f"routed.{count}.extra", "+.1f", " ns",
            f"routed free of a libc block at {count} live within {limit('routed_free_small')} ns of libc's")
    for count in LIVE:
        add(f"routed_free.bench.{count}", "routed_free", f"scale.{count}.extra", "+.1f", " ns",
            f"bench: a routed libc free at {count} live within {limit('routed_free')} ns of libc's")
        if count <= 100000:
            add(f"routed_free_small.bench.{count}", "routed_free_small", f"scale.{count}.extra", "+.1f", " ns",
                f"bench: a routed libc free at {count} live within {limit('routed_free_small')} ns of libc's")
    for count in LIVE[-2:]:
        add(f"replace_growth.bench.{count}", "replace_growth", f"scale.{count}.replace_growth", ".2f", "x",
            f"bench: a random tracked replace at {count} live within {limit('replace_growth')}x its cost at 1000")
        add(f"replace_over_libc.bench.{count}", "replace_over_libc", f"scale.{count}.replace_over_libc", ".2f",
            "x", f"bench: a random tracked replace at {count} live within {limit('replace_over_libc')}x "
            "libc's own churn of as many blocks")
    for count in LIVE[2:]:
        add(f"bookkeeping.{count}", "bookkeeping", f"registry.{count}.bytes", ".1f", " B",
            f"bookkeeping at {count} records at most {limit('bookkeeping')} bytes per record")
    for count in LIVE:
        add(f"routed_free.jvm.{count}", "routed_free", f"jvmscale.{count}.extra", "+.1f", " ns",
            f"JVM: a routed libc free at {count} live within {limit('routed_free')} ns of the agent-free run's")
    for count in LIVE[-2:]:
        add(f"replace_growth.jvm.{count}", "replace_growth", f"jvmscale.{count}.replace_growth", ".2f", "x",
            f"JVM: a random tracked replace at {count} live within {limit('replace_growth')}x its cost at 1000")
        add(f"replace_over_libc.jvm.{count}", "replace_over_libc", f"jvmscale.{count}.replace_over_libc", ".2f",
            "x", f"JVM: a random tracked replace at {count} live within {limit('replace_over_libc')}x "
            "the agent-free run's churn of as many blocks")
    for count in [0, 1000, 100000, 1000000]:
        add(f"routed_free.imports.{count}", "routed_free", f"imports.{count}.extra", "+.1f", " ns",
            f"an untracked library's routed pair at {count} live within {limit('routed_free')} ns of libc's")
    add("aligned_pair", "aligned_pair", "imports.aligned_extra", "+.1f", " ns",
        f"a tracked aligned pair at most +{limit('aligned_pair')} ns over a tracked plain pair")
    add("frames_four", "frames_four", "chains.4.over", "+.1f", " ns",
        f"a tag of four frames at most +{limit('frames_four')} ns over one")
    add("libstdcxx_untracked", "libstdcxx_untracked", "chains.string_extra", "+.1f", " ns",
        f"libstdc++'s operator new for an untracked library at most +{limit('libstdcxx_untracked')} ns")
    add("jvm_development", "jvm_development", "jvm.development_ratio", ".3f", "x",
        f"the JVM workload tracked over the development allocator within {limit('jvm_development')}x "
        "tracking off")
    for threads in [1, 2]:
        add(f"development_pair.{threads}", "development_pair", f"devjvm.{threads}.extra", "+.1f", " ns",
            f"the development allocator's pair within {limit('development_pair')} ns of glibc's, "
            f"{threads} thread{'s' if threads > 1 else ''}")
    add("dump_pause", "dump_pause", "dumps.json_counters.10000", ".2f", " ms",
        f"a dump of 10^4 callsites at most {limit('dump_pause')} ms")
    add("tool_series", "tool_series", "tool.text_100", ".2f", " s",
        f"vorlap-report renders 100 dumps of 10^4 callsites as text in at most {limit('tool_series')} s")
    add("tool_page", "tool_series", "tool.html_100", ".2f", " s",
        f"vorlap-report makes one page of 100 dumps of 10^4 callsites in at most {limit('tool_series')} s")
    add("mapped_off.instructions", "mapped_off", "sqlite.MappedOff.instructions_ratio", ".4f", "x",
        f"mapped, tracking off, within {limit('mapped_off')}x unmapped in instructions")
    add("mapped_off.wall", "mapped_off", "sqlite.MappedOff.ratio", ".3f", "x",
        f"mapped, tracking off, within {limit('mapped_off')}x unmapped")
    add("tracking_on", "tracking_on", "sqlite.on_over_alone", ".3f", "x",
        f"tracking on within {limit('tracking_on')}x the stand-in alone")
    for product, title in (("sqlite_jdbc", "sqlite-jdbc"), ("opencv", "OpenCV")):
        for frames in (1, 4):
            add(f"product_frames{frames}.{product}", f"product_frames{frames}",
                f"products.{product}.frames{frames}.judged", ".3f", "x",
                f"{title} tracked at frames {frames} within {limit(f'product_frames{frames}')}x its plain run, "
                "by medians and paired")
    add("product_rss", "product_rss", "products.opencv.extra_rss", "+.1f", " MiB",
        f"OpenCV (271 objects): frames 4 adds at most {limit('product_rss')} MiB of peak RSS to frames 1")
    return found


def met(check, v):
    """The verdict on the figure as printed."""
    value = float(format(v[check.name], check.fmt))
    if check.against is not None:
        return value >= float(format(v[check.against], check.fmt))
    target, sense = TARGETS[check.quantity]
    return value >= target if sense == "at least" else value <= target


# --- The run block: its lines, rendered and parsed ---------------------------

NUMBER = r"[-+]?(?:\d[\d,]*(?:\.\d*)?|nan|inf)"
KEY = r"[^\s:,()]+"


def fields_of(template):
    """A template's parts: (literal text, field name or None, format)."""
    return [(literal, name, fmt or "") for literal, name, fmt, _ in string.Formatter().parse(template)]


def convert(text, fmt):
    kind = fmt[-1:] if fmt[-1:].isalpha() or fmt[-1:] == "%" else ""
    if kind == "s" or kind == "":
        return text
    if kind == "d":
        return int(text.replace(",", ""))
    if kind == "%":
        return float(text[:-1]) / 100
    return float(text.replace(",", ""))


def pattern(fmt, is_key):
    if is_key:
        return rf"\s*({KEY})"
    kind = fmt[-1:]
    if kind == "s" or kind == "":
        return r"(.+?)"
    return rf"\s*({NUMBER}{'%' if kind == '%' else ''})"


class Line:
    """A line of fixed text and named figures; left out when a figure is missing."""

    def __init__(self, template):
        self.parts = fields_of(template)

    def names(self):
        return [name for _, name, _ in self.parts if name]

    def render(self, v, printed, key=None):
        text, shown = "", 0
        for literal, name, fmt in self.parts:
            if name is not None and name != "#" and name.replace("#", str(key)) not in v:
                # A row may end early (no replace at 0 live); a line may not.
                return text.rstrip() if key is not None and shown else None
            text += literal
            if name is None:
                continue
            if name == "#":
                text += format(key, fmt)
                continue
            name = name.replace("#", str(key))
            shown += 1
            figure = format(v[name], fmt)
            printed.setdefault(name, figure.strip())
            text += figure
        return text.rstrip()

    def regex(self, optional_tail=False):
        regex = ""
        for literal, name, fmt in reversed(self.parts):
            part = re.escape(literal) + (pattern(fmt, name == "#") if name else "")
            regex = f"(?:{part}{regex})?" if optional_tail and name and name != "#" else part + regex
        return re.compile(regex + r"\s*$")

    def parse(self, text, key_from_text=False):
        m = self.regex(optional_tail=key_from_text).match(text)
        if not m:
            return None
        found, key, groups = {}, None, iter(m.groups())
        for _, name, fmt in self.parts:
            if name is None:
                continue
            value = next(groups)
            if name == "#":
                key = value
            elif value is not None:
                found[name.replace("#", str(key))] = convert(value, fmt)
        return found


class Rows(Line):
    """Lines of one template, one for each key that the figures hold ({#} the key)."""

    def keys(self, v):
        keys = []
        for name in self.names():
            if name == "#":
                continue
            head, tail = name.split("#")
            for k in v:
                if k.startswith(head) and k.endswith(tail) and len(k) > len(head) + len(tail):
                    key = k[len(head):len(k) - len(tail)]
                    if "." not in key and key not in keys:
                        keys.append(key)
        return keys


class Section:
    """A title line and what follows it, or nothing when none of it has figures."""

    def __init__(self, title, *elements):
        self.title, self.elements = title, elements


class Targets:
    """The target lines, computed from the figures before them."""


def layout():
    """The run block, section by section. {name:format} is a figure; in Rows,
    {#} is the row's key and the names hold it (one row per key found)."""
    return [
        Section(None,
                Line("Machine: {machine.processors:d} processors, {machine.mhz:d} MHz; {machine.date:s}"),
                Line("Build measured: {machine.build:s}; the run took {machine.minutes:d} minutes")),
        Section("Production path, switch off: each call with its free (median wall time per pair, ns)",
                Line("  call               libc  libvorlap   ratio"),
                Rows("  {#:<14}{production.#.libc:>9.1f}{production.#.libvorlap:>11.1f}"
                     "{production.#.ratio:>8.2f}"),
                Line("  instructions per malloc/free pair: libc {instructions.libc_pair:.0f}, "
                     "libvorlap {instructions.off_pair:.0f} ({production.off_extra:+.0f})")),
        Section("After the switch-over: libc blocks freed and resized through libvorlap (ns per replaced block)",
                Line("  operation                              libc  registry empty  10^4 live"),
                Line("  free + malloc{switchover.free.libc:>30.1f}{switchover.free.empty:>16.1f}"
                     "{switchover.free.live:>11.1f}"),
                Line("  realloc{switchover.realloc.libc:>36.1f}{switchover.realloc.empty:>16.1f}"
                     "{switchover.realloc.live:>11.1f}"),
                Line("  instructions, malloc_OS + dbgFree of a libc block (empty bucket): "
                     "{instructions.on_libc_block_dbgFree:.0f} vs libc pair {instructions.on_libc_pair:.0f} "
                     "({switchover.peek_extra:+.0f})")),
        Section("Tracking path, one thread (ns)",
                Line("  malloc/free pair: stand-in alone {tracking.standin_pair:.1f}, "
                     "tracked {tracking.tracked_pair:.1f} ({tracking.pair_ratio:.2f}x)"),
                Line("  realloc doubling 16 B -> 64 KiB: stand-in {tracking.standin_doubling:.0f}, "
                     "tracked {tracking.tracked_doubling:.0f} ({tracking.doubling_ratio:.2f}x)"),
                Line("  instructions per pair (callgrind): stand-in {instructions.standin_pair:.0f}, "
                     "tracked {instructions.tracked_pair:.0f}, the registry's share "
                     "{tracking.registry_share:.0f}"),
                Line("  of them in glibc's mutex functions: {instructions.tracked_pair_mutex:.0f}")),
        Section("Threads: aggregate pairs per second (millions), 64 live blocks per thread",
                Line("  threads          library         stand_in  simple_registry"),
                Rows("  {#:>7}{threads.#.library:>17.2f}{threads.#.stand_in:>17.2f}"
                     "{threads.#.simple_registry:>17.2f}")),
        Section("Live tracked blocks: cost of one more pair, and of freeing a random live block (ns)",
                Line("      live          pair/library  pair/simple_registry          free/library  "
                     "free/simple_registry"),
                Rows("  {#:>8}{live.#.pair_library:>22.1f}{live.#.pair_simple_registry:>22.1f}"
                     "{live.#.free_library:>22.1f}{live.#.free_simple_registry:>22.1f}")),
        Section("Routed frees: libc blocks freed through the library beside live tracked blocks of varied sizes,",
                Line("a window of 64 replaced at random (ns per replaced block)"),
                Line("      live     libc   routed    extra"),
                Rows("  {#:>8}{routed.#.libc:>9.1f}{routed.#.routed:>9.1f}{routed.#.extra:>+9.1f}"),
                Line("  a routed libc free in a window of 4096, instructions per replace (callgrind): "
                     "libc {instructions.libc_window:.0f}"),
                Line("      live   routed    extra"),
                Rows("  {#:>8}{window.#.routed:>9.0f}{window.#.extra:>+9.0f}")),
        Section("Registry at scale, bench program: tracked blocks of 16 to 512 bytes live in their own arena; "
                "libc blocks",
                Line("of the same sizes in the main heap, a window of 4096 replaced at random "
                     "(ns per replaced block)"),
                Line("       live     libc   routed    extra  tracked replace"),
                Rows("  {#:>9}{scale.#.libc:>9.1f}{scale.#.routed:>9.1f}{scale.#.extra:>+9.1f}"
                     "{scale.#.replace:>17.1f}")),
        Section("The registry alone (heap-like addresses, no blocks): remove a random record, add its replacement",
                Line("    records       ns   bookkeeping bytes per record"),
                Rows("  {#:>9}{registry.#.ns:>9.1f}{registry.#.bytes:>31.1f}")),
        Section("Registry at scale, real JVM (stand-in, bare): an untracked library's libc pair, its free routed, "
                "and the",
                Line("tracked library's replacement of a random live block (ns)"),
                Line("       live  no agent  tracked    extra  replace, no agent  tracked"),
                Rows("  {#:>9}{jvmscale.#.plain:>10.1f}{jvmscale.#.routed:>9.1f}{jvmscale.#.extra:>+9.1f}"
                     "{jvmscale.#.replace_plain:>19.1f}{jvmscale.#.replace:>9.1f}")),
        Section("Import redirection, one thread (ns per malloc/free pair)",
                Line("  a tracked library's pair {imports.tracked_pair:.1f}, dbgMalloc/dbgFree called directly "
                     "{imports.direct:.1f} ({imports.tag_lookup:+.1f}: the tag's lookup)"),
                Line("  at an alignment of 64: a tracked library's pair {imports.aligned_pair:.1f} "
                     "({imports.aligned_extra:+.1f} over its plain pair); an untracked library's, its free routed, "
                     "{imports.routed_aligned:.1f} against libc's {imports.libc_aligned:.1f} "
                     "({imports.routed_aligned_extra:+.1f})"),
                Line("  a library whose constructor makes 8 requests, loaded and unloaded (us): tracked "
                     "{imports.load_tracked:.1f}, untracked {imports.load_untracked:.1f}, without redirection "
                     "{imports.load_plain:.1f}"),
                Line("  an untracked library's libc pair, its free routed, beside live tracked blocks:"),
                Line("      live     libc   routed    extra"),
                Rows("  {#:>8}{imports.#.libc:>9.1f}{imports.#.routed:>9.1f}{imports.#.extra:>+9.1f}")),
        Section("Call chains: a tracked pair three calls deep, its tag of 1 to 4 frames (ns; instructions, "
                "callgrind)",
                Line("   frames       ns     over  instructions     over"),
                Rows("  {#:>7}{chains.#.ns:>9.1f}{chains.#.over:>+9.1f}"
                     "{instructions.imports_nested_frames_#:>14.0f}{chains.#.instructions_over:>+9.0f}"),
                Line("  libstdc++'s string code for an untracked library {chains.string_untracked:.1f} ns, "
                     "without redirection {chains.string_plain:.1f} ({chains.string_extra:+.1f}); "
                     "for a tracked library {chains.string_tracked:.1f}"),
                Line("  instructions (callgrind): a tracked library's pair {instructions.imports_tracked_pair:.0f}; "
                     "libstdc++'s string for an untracked library {instructions.imports_libstdcxx_untracked:.0f}, "
                     "for a tracked library {instructions.imports_libstdcxx_tracked:.0f}"),
                Line("  unwind tables: library, build time, rules, KiB, KiB per MiB of code"),
                Rows("    {#:<12}{unwind.#.ms:>7.2f} ms{unwind.#.rules:>9.0f}{unwind.#.kib:>8.0f}"
                     "{unwind.#.kib_per_mib:>8.0f}")),
        Section("Dumps: the development allocator's report and its JSON counters, to /dev/null (ms)",
                Line("  10^3 callsites: text {dumps.text_report.1000:.2f}, JSON {dumps.json_counters.1000:.2f}; "
                     "10^4: text {dumps.text_report.10000:.2f}, JSON {dumps.json_counters.10000:.2f}"),
                Line("  vorlap-report on 100 dumps of 10^4 callsites (s): text {tool.text_100:.2f}, "
                     "pprof {tool.pprof_100:.2f}, one page of all {tool.html_100:.2f}")),
        Section("Java callers, real JVM (stand-in, bare): a pair from Java code through a native method (ns)",
                Line("  through a tail call of malloc: no agent {callers.NoAgent.tail:.1f}, tracked "
                     "{callers.Tracked.tail:.1f}; through a call: no agent {callers.NoAgent.own:.1f}, tracked "
                     "{callers.Tracked.own:.1f}"),
                Line("  the Java caller's tag (the JVM names the method) costs {callers.tag_extra:+.1f} a request")),
        Section("JVM workload: TrackedLibraries, six threads (median wall time of the JVM process, ms)",
                Line("  no agent {jvm.NoAgent:.1f}, agent with tracking off {jvm.Untracked:.1f} "
                     "({jvm.untracked_ratio:.3f}x), tracked {jvm.Tracked:.1f} ({jvm.tracked_ratio:.3f}x tracking off)"),
                Line("  tracked with tags four frames deep {jvm.TrackedFourFrames:.1f} "
                     "({jvm.four_frames_ratio:.3f}x one frame)"),
                Line("  tracked over the development allocator {jvm.TrackedOnDevelopmentAllocator:.1f} "
                     "({jvm.development_ratio:.3f}x tracking off, {jvm.development_extra:+.1f} over the bare "
                     "stand-in)")),
        Section("Real JNI products from Debian through their Java APIs (stock JDK, development allocator; "
                "interleaved rounds, medians of the work's ms, paired ratios, peak RSS in MiB)",
                Rows("  {#}: plain {products.#.plain.work_ms:.1f}; frames 1 {products.#.frames1.work_ms:.1f} "
                     "({products.#.frames1.ratio:.3f}x, paired {products.#.frames1.paired:.3f}); frames 4 "
                     "{products.#.frames4.work_ms:.1f} ({products.#.frames4.ratio:.3f}x, paired "
                     "{products.#.frames4.paired:.3f}); RSS {products.#.plain.rss_MiB:.1f}, "
                     "{products.#.frames1.rss_MiB:.1f}, {products.#.frames4.rss_MiB:.1f}"),
                Line("  opencv: frames 4 adds {products.opencv.extra_rss:+.1f} MiB of peak RSS to frames 1 "
                     "(median of the rounds' differences)")),
        Section("Development allocator: a 64-byte pair (ns per pair and thread, CPU time)",
                Rows("  threads {#}: glibc {devjvm.#.glibc:.1f}, development allocator {devjvm.#.development:.1f} "
                     "({devjvm.#.extra:+.1f})"),
                Line("  instructions per pair: glibc {instructions.devjvm_glibc_pair:.0f}, development allocator "
                     "{instructions.devjvm_development_pair:.0f} ({devjvm.instructions_extra:+.0f})")),
        Section("Real workload: the SQLite workload, one thread, 100 rounds (median wall time of the process, ms,",
                Line("and its coefficient of variation over the repetitions; instructions of the whole process at "
                     "30 rounds, callgrind)"),
                Line("  configuration        ms    ratio     cv  instructions (M)    ratio"),
                Rows("  {#:<14}{sqlite.#.ms:>9.1f}{sqlite.#.ratio:>9.3f}{sqlite.#.cv:>7.0%}"
                     "{sqlite.#.instructions:>18.3f}{sqlite.#.instructions_ratio:>9.4f}"),
                Line("  tracking on against the stand-in alone: {sqlite.on_over_alone:.3f}x, in instructions "
                     "{sqlite.on_over_alone_instructions:.4f}x"),
                Line("  tracked run: peak live blocks {sqlite.peak_live_blocks:,d}, blocks in all "
                     "{sqlite.total_blocks:,d}, peak bytes {sqlite.peak_bytes:,d}")),
        Section("Targets", Targets()),
    ]


def render(v):
    """The run block's lines, and each figure's text as the block prints it."""
    lines, printed, marks = [], {}, checks(v)
    for section in layout():
        body = []
        for element in section.elements:
            if isinstance(element, Targets):
                for check in marks:
                    figure = format(v[check.name], check.fmt)
                    printed.setdefault(check.name, figure)
                    if check.against:
                        figure += f" vs {format(v[check.against], check.fmt)}"
                    body.append(f"  [{'met' if met(check, v) else 'MISSED'}] {check.text}: {figure}{check.unit}")
            elif isinstance(element, Rows):
                body += [t for t in (element.render(v, printed, key) for key in element.keys(v)) if t]
            else:
                text = element.render(v, printed)
                if text is not None:
                    body.append(text)
        if not body:
            continue
        if lines:
            lines.append("")
        if section.title:
            lines.append(section.title)
        lines += body
    return lines, printed


def parse(lines):
    """The measured figures of a run block's lines (the derived ones too, to be
    computed again)."""
    v, i = {}, 0

    def fail(why):
        raise ValueError(f"run block, line {i + 1}: {why}: {lines[i] if i < len(lines) else '(end)'}")

    for section in layout():
        if i < len(lines) and lines[i] == "" and v:
            i += 1
        if section.title:
            if i >= len(lines) or lines[i] != section.title:
                continue
            i += 1
        for element in section.elements:
            if isinstance(element, Targets):
                while i < len(lines) and lines[i].startswith("  ["):
                    i += 1
            elif isinstance(element, Rows):
                while i < len(lines) and (found := element.parse(lines[i], key_from_text=True)) is not None:
                    v.update(found)
                    i += 1
            elif i < len(lines) and (found := element.parse(lines[i])) is not None:
                v.update(found)
                i += 1
    if i < len(lines):
        fail("not understood")
    return v


def figures_of(block_lines):
    """All figures of a run block: the measured ones as printed, and those
    computed from them."""
    v = parse(block_lines)
    v.update(derive(v))
    return v


# --- The pages ----------------------------------------------------------------

RUN_BLOCK = re.compile(r"(<!-- run -->\n```text\n)(.*?)(```\n<!-- /run -->)", re.S)
MARK = re.compile(r"<!-- fig:(.*?) -->(.*?)<!-- /fig -->")
SCALED = re.compile(r"^(?P<name>[\w.#-]+?)(?:(?P<op>[*/])(?P<by>\d+(?:\.\d+)?))?(?::(?P<fmt>.+))?$")


def figure(key, v, printed):
    """The text of a marked figure."""
    if "?" in key:
        ids, words = key.split("?", 1)
        yes, no = (w.strip() for w in words.split("|"))
        by_id = {c.id: c for c in checks(v)}
        missing = [i for i in ids.split(",") if i.strip() not in by_id]
        if missing:
            raise KeyError(f"no target line {', '.join(missing)}")
        return yes if all(met(by_id[i.strip()], v) for i in ids.split(",")) else no
    if key.startswith("target."):
        return f"{TARGETS[key[len('target.'):]][0]:g}"
    m = SCALED.match(key)
    if not m or m.group("name") not in v:
        raise KeyError(f"no figure {key}")
    name, op, by, fmt = m.group("name", "op", "by", "fmt")
    if not op and not fmt:
        if name not in printed:
            raise KeyError(f"{name} is not printed in the run block; give a format")
        return printed[name]
    value = v[name]
    if op:
        value = value * float(by) if op == "*" else value / float(by)
    return format(value, fmt or "g")


def pages(root):
    found = []
    for entry in PAGES:
        path = os.path.join(root, entry)
        if os.path.isdir(path):
            found += sorted(os.path.join(path, p) for p in os.listdir(path) if p.endswith(".md"))
        else:
            found.append(path)
    return found


def written(text, v, printed, block_lines, problems, page):
    """The page with its run block and its marked figures as the figures give them."""
    if block_lines is not None:
        text = RUN_BLOCK.sub(lambda m: m.group(1) + "\n".join(block_lines) + "\n" + m.group(3), text)

    def one(m):
        try:
            return f"<!-- fig:{m.group(1)} -->{figure(m.group(1), v, printed)}<!-- /fig -->"
        except (KeyError, ValueError) as e:
            problems.append(f"{page}: <!-- fig:{m.group(1)} -->: {e}")
            return m.group(0)
    return MARK.sub(one, text)


# A figure of a run in the prose: a number with the unit of a measurement
# (the unit perhaps on the next line).
UNMARKED = re.compile(r"(?<![\w.^])\d[\d,]*(?:\.\d+)?(?:[ \t]*\n?[ \t]*"
                      r"(?:ns|µs|ms|s|x|instructions|million|M|MB|processors|minutes)\b|%)")
LINE_START_MARK = re.compile(r"\s*(?:[-*+]\s+|\d+\.\s+|>\s*)*<!-- fig:")


def unmarked(text, page):
    """Figures quoted without a mark, and marks that would start an HTML block."""
    problems, kept = [], []
    fenced, record = False, False
    for number, line in enumerate(text.split("\n"), 1):
        if line.startswith("```"):
            fenced = not fenced
        if line.startswith("#") and not fenced:
            # The record's own subsections are the record too.
            record = line.strip() == RECORD_HEADING or (record and line.startswith("###"))
        if not fenced and LINE_START_MARK.match(line):
            problems.append(f"{page}:{number}: a mark starts the line (Markdown would take it for an HTML block)")
        if line.count("<!-- fig:") != len(MARK.findall(line)) or line.count("<!-- /fig") != len(MARK.findall(line)):
            problems.append(f"{page}:{number}: a mark that does not end on its line")
        kept.append("" if fenced or record or line.startswith("```") else line)
    # Marks and code spans go, their line breaks stay, so line numbers hold.
    prose = "\n".join(kept)
    prose = re.sub(MARK.pattern + r"|`[^`]*`", lambda m: "\n" * m.group(0).count("\n"), prose)
    for m in UNMARKED.finditer(prose):
        number = prose.count("\n", 0, m.start()) + 1
        problems.append(f"{page}:{number}: '{' '.join(m.group(0).split())}' is not marked as a figure of the run")
    return problems


# --- The plot -------------------------------------------------------------------

def draw(v):
    processors = v["machine.processors"]
    thread_rows, live_rows = {}, {}
    for name, value in v.items():
        parts = name.split(".")
        if parts[0] == "threads" and len(parts) == 3 and parts[1].isdigit():
            thread_rows.setdefault(int(parts[1]), {})[parts[2]] = value
        if parts[0] == "live" and len(parts) == 3:
            live_rows.setdefault(int(parts[1]), {})[parts[2].replace("_", "/", 1)] = value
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
            t = math.log10(x) if logx else x
            return x0 + (t - xmin) / (xmax - xmin or 1) * panel_w

        def py(y):
            t = math.log10(y) if logy else y
            return y0 + panel_h - (t - ymin) / (ymax - ymin or 1) * panel_h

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
    return "\n".join(parts) + "\n"


# --- Main -----------------------------------------------------------------------

def page_block(root):
    with open(os.path.join(root, RUN_PAGE)) as f:
        m = RUN_BLOCK.search(f.read())
    if not m:
        raise ValueError(f"{RUN_PAGE} has no run block (<!-- run -->, a text fence, <!-- /run -->)")
    return m.group(2).rstrip("\n").split("\n")


def from_results(results):
    """The run block of a results directory: its measured figures rounded as
    printed, everything else computed from them."""
    raw = measure(results)
    raw.update(derive(raw))
    first, _ = render(raw)
    v = figures_of(first)
    lines, printed = render(v)
    again, _ = render(figures_of(lines))
    if again != lines:
        raise AssertionError("the run block does not read back as it was written")
    return v, lines, printed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("results", nargs="?", help="the directory that scripts/run-benchmarks.sh wrote")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="the source tree (default: this script's)")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--from-page", action="store_true", help="take the figures from the page's run block")
    mode.add_argument("--check", action="store_true", help="change nothing; fail on any disagreement")
    mode.add_argument("--names", action="store_true", help="list the run block's figures and target lines")
    mode.add_argument("--print", action="store_true", help="only print the run block of RESULTS")
    args = parser.parse_args()
    root = os.path.normpath(args.root)
    if bool(args.results) == (args.from_page or args.check or args.names):
        parser.error("give either RESULTS or one of --from-page, --check, --names")

    problems = []
    if args.results:
        v, lines, printed = from_results(args.results)
        if args.print:
            print("\n".join(lines))
            return 0
    else:
        try:
            on_page = page_block(root)
            v = figures_of(on_page)
        except ValueError as e:
            if not args.check:
                raise
            # Still look for figures quoted without a mark.
            problems.append(str(e))
            on_page, v = None, {}
        lines, printed = render(v) if v else (None, {})
        if args.names:
            for name in sorted(v):
                print(f"{name} = {printed.get(name, v[name])}")
            for check in checks(v):
                print(f"{check.id}: {'met' if met(check, v) else 'missed'} ({check.text})")
            return 0
        if args.check and on_page is not None and lines != on_page:
            diff = [f"  page:     {a}\n  computed: {b}" for a, b in zip(on_page, lines) if a != b]
            if len(on_page) != len(lines):
                diff.append(f"  {len(on_page)} lines on the page, {len(lines)} computed")
            problems.append(f"{RUN_PAGE}: the run block disagrees with its own figures:\n" + "\n".join(diff[:10]))

    for path in pages(root):
        page = os.path.relpath(path, root)
        with open(path) as f:
            text = f.read()
        new = written(text, v, printed, lines if page == RUN_PAGE else None, problems, page)
        if MARK.search(text) or page in (RUN_PAGE, "README.md"):
            problems += unmarked(new, page)
        if new == text:
            continue
        if args.check:
            for (key, was), (_, now) in zip(MARK.findall(text), MARK.findall(new)):
                if was != now:
                    problems.append(f"{page}: <!-- fig:{key} --> reads '{was}', the run block gives '{now}'")
        else:
            with open(path, "w") as f:
                f.write(new)
    if v:
        svg, svg_path = draw(v), os.path.join(root, SVG)
        if args.check:
            with open(svg_path) as f:
                if f.read() != svg:
                    problems.append(f"{SVG}: not the plot of the run block's figures")
        else:
            with open(svg_path, "w") as f:
                f.write(svg)
            print("\n".join(lines))
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
