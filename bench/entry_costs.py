#!/usr/bin/env python3
"""What a tracked product's heap requests cost, from a callgrind profile.

    bench/entry_costs.py CALLGRIND_OUT

Sums, for each of the agent's heap entry points (the functions behind a
redirected import slot: malloc_0, release_0, ...), the calls made into it
from outside the agent and their inclusive instructions (the agent, the
library, the JVM allocator and libc's own work inside them). Prints the
busiest entry points and the whole: instructions per request. Made for the
interpreted run of docs/performance.md's "Real products" section, where
every request comes from the product's code.
"""
import collections
import re
import sys

ENTRY = re.compile(r"^(malloc|calloc|realloc|release|resize|strdup|strndup|new|new_array|aligned_alloc)\w*_\d+$")
AGENT = "libvorlapagent"


def named(text, table):
    """A compressed name, "(id) name" where it first appears, "(id)" after."""
    m = re.match(r"\((\d+)\)(?: (.*))?$", text)
    if not m:
        return text
    if m.group(2) is not None:
        table[m.group(1)] = m.group(2)
    return table.get(m.group(1), "?")


def entry_calls(path):
    functions, objects = {}, {}
    ob = cob = cfn = None
    calls = None
    totals = collections.defaultdict(lambda: [0, 0])
    with open(path) as profile:
        for line in profile:
            line = line.rstrip("\n")
            if calls is not None:
                # The line after calls= is the call's inclusive cost.
                target = cob if cob is not None else ob
                if ENTRY.match(cfn or "") and AGENT in (target or "") and AGENT not in (ob or ""):
                    totals[cfn][0] += calls
                    totals[cfn][1] += int(line.split()[-1])
                calls = cob = None
            elif line.startswith("ob="):
                ob = named(line[3:], objects)
            elif line.startswith("fn="):
                named(line[3:], functions)
                cob = None
            elif line.startswith("cob="):
                cob = named(line[4:], objects)
            elif line.startswith("cfn="):
                cfn = named(line[4:], functions)
            elif line.startswith("calls="):
                calls = int(line[6:].split()[0])
    return totals


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    totals = entry_calls(sys.argv[1])
    if not totals:
        sys.exit("no call into the agent's heap entry points in " + sys.argv[1])
    for name, (n, cost) in sorted(totals.items(), key=lambda kv: -kv[1][1])[:8]:
        print(f"{name:20s} {n:10d} calls {cost / n:9.1f} instructions a call")
    n = sum(c[0] for c in totals.values())
    cost = sum(c[1] for c in totals.values())
    print(f"{'every entry point':20s} {n:10d} calls {cost / n:9.1f} instructions a call")


if __name__ == "__main__":
    main()
