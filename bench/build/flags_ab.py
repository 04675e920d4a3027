#!/usr/bin/env python3
"""Compile cost of two build folders' flags, side by side, on the same translation units.

    bench/build/flags_ab.py OLD_BUILD NEW_BUILD [every]

Takes every Nth translation unit (default 12) of OLD_BUILD's compile_commands.json, compiles it
with each folder's own command (ccache left out, output to a temporary file), alternating old and
new so both see the same machine load, and prints the CPU seconds (user + system) of each.
"""
import json, os, resource, shlex, subprocess, sys, tempfile

def commands(build):
    out = {}
    for c in json.load(open(os.path.join(build, "compile_commands.json"))):
        args = shlex.split(c["command"])
        # Drop the launcher (cmake -E env ... ccache) in front of the compiler.
        while args and not os.path.basename(args[0]).startswith(("c++", "g++", "clang", "cc", "gcc")):
            args.pop(0)
        out[c["file"]] = (c["directory"], args)
    return out

def cpu_seconds(directory, args):
    with tempfile.NamedTemporaryFile(suffix=".o") as obj:
        a = list(args)
        a[a.index("-o") + 1] = obj.name
        a = [x for x in a if x not in ("-MD",)]
        if "-MF" in a:
            i = a.index("-MF"); del a[i:i + 2]
        if "-MT" in a:
            i = a.index("-MT"); del a[i:i + 2]
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(a, cwd=directory, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

def main():
    old, new = commands(sys.argv[1]), commands(sys.argv[2])
    every = int(sys.argv[3]) if len(sys.argv) > 3 else 12
    # Units that include a precompiled header need that folder's header built first (e.g.
    # `ninja $(ninja -t targets all | grep -o '^[^:]*cmake_pch[^:]*\.\(pch\|gch\)')`).
    files = sorted(f for f in old if f in new and "cmake_pch" not in f)[::every]
    total = {"old": 0.0, "new": 0.0}
    for f in files:
        o = cpu_seconds(*old[f]); n = cpu_seconds(*new[f])
        total["old"] += o; total["new"] += n
        print(f"{o:7.1f} {n:7.1f}  {os.path.relpath(f)}", flush=True)
    print(f"{total['old']:7.1f} {total['new']:7.1f}  total of {len(files)} units; old/new = {total['old'] / total['new']:.2f}")

main()
