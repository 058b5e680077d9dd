#!/usr/bin/env python3
"""bench/report.py --check passes on the pages as they are, and fails on a copy
of them with one figure out of step with the run block: each case edits one
thing by hand, as a drifting edit would.

usage: figures_drift.py SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def edit_mark(text):
    """The first marked figure of the README, changed."""
    return re.sub(r"(<!-- fig:[^>]*-->)([^<]*)(<!-- /fig -->)", r"\g<1>\g<2>1\g<3>", text, count=1)


def edit_block_figure(text):
    """The first figure of the run block's production table, changed."""
    block = text.index("<!-- run -->")
    row = re.compile(r"^(  malloc +)(\d+\.\d)", re.M)
    m = row.search(text, block)
    return text[:m.start(2)] + f"{float(m.group(2)) + 1:.1f}" + text[m.end(2):]


def edit_verdict(text):
    """A target line's verdict turned over."""
    m = re.search(r"^  \[(met|MISSED)\]", text, re.M)
    other = "MISSED" if m.group(1) == "met" else "met"
    return text[:m.start(1)] + other + text[m.end(1):]


def add_unmarked(text):
    """A figure of a run written into the prose by hand."""
    return text.replace("\n## Import redirection\n", "\nA tracked pair took 64.3 ns.\n\n## Import redirection\n", 1)


def edit_plot(text):
    return text.replace("<polyline points=\"", "<polyline points=\"1.0,1.0 ", 1)


CASES = [
    ("a marked figure of the README edited", "README.md", edit_mark, "reads"),
    ("a figure of the run block edited", "docs/performance.md", edit_block_figure, "disagrees"),
    ("a target line's verdict edited", "docs/performance.md", edit_verdict, "disagrees"),
    ("a figure of a run quoted without a mark", "docs/performance.md", add_unmarked, "not marked"),
    ("the plot of other figures", "docs/performance.svg", edit_plot, "not the plot"),
]


def check(report, tree):
    return subprocess.run([sys.executable, report, "--check", "--root", tree], capture_output=True, text=True)


def main():
    source = sys.argv[1]
    report = os.path.join(source, "bench", "report.py")
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        def copy(name):
            tree = os.path.join(scratch, name)
            os.makedirs(tree)
            shutil.copy(os.path.join(source, "README.md"), tree)
            shutil.copytree(os.path.join(source, "docs"), os.path.join(tree, "docs"))
            return tree

        result = check(report, copy("as-is"))
        if result.returncode != 0:
            failures.append(f"the pages as they are: the check fails\n{result.stdout}{result.stderr}")
        for number, (what, page, edit, reason) in enumerate(CASES):
            tree = copy(f"case{number}")
            path = os.path.join(tree, page)
            with open(path) as f:
                text = f.read()
            edited = edit(text)
            if edited == text:
                failures.append(f"{what}: the edit found nothing to change")
                continue
            with open(path, "w") as f:
                f.write(edited)
            result = check(report, tree)
            if result.returncode == 0:
                failures.append(f"{what}: the check passes")
            elif reason not in result.stdout + result.stderr:
                failures.append(f"{what}: the check fails, but not with '{reason}':\n{result.stderr}")
            else:
                print(f"{what}: caught")
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
