#!/usr/bin/env python3
"""Where a build's time went, from its .ninja_log: step count and summed seconds of library
objects, test objects, links and the rest (the newest entry of each output counts).

    bench/build/ninja_cost.py BUILD_DIR
"""
import collections, sys

last = {}
for line in open(sys.argv[1] + "/.ninja_log"):
    if line.startswith("#"):
        continue
    start, end, _, out, _ = line.rstrip("\n").split("\t")
    last[out] = (int(end) - int(start)) / 1000

cost, count = collections.Counter(), collections.Counter()
for out, seconds in last.items():
    if out.endswith(".o"):
        kind = "test objects" if out.startswith("tests/") else "fuzz objects" if out.startswith("fuzz/") else "library objects"
    elif out.endswith((".a", ".gch")):
        kind = "archives, headers"
    else:
        kind = "links"
    cost[kind] += seconds
    count[kind] += 1
for kind, seconds in cost.most_common():
    print(f"{kind:18} {count[kind]:4} steps {seconds / 60:7.1f} min  {seconds / count[kind]:6.1f} s each")
print(f"{'all':18} {sum(count.values()):4} steps {sum(cost.values()) / 60:7.1f} min")
