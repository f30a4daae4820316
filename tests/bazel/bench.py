#!/usr/bin/env python3
"""What the header actions of trelm_header cost a Bazel build.

    tests/bazel/bench.py [--sections N] [--rounds N]

Generates one library of N sources (300), each holding the section of its
header, twice: once with a trelm_header per source, once with the same
headers written beforehand as plain files of the source tree.  Each is built
from clean (bazel clean, no disk cache) in several rounds, sandboxed and
unsandboxed (--spawn_strategy=local), with every job Bazel wants and with
--jobs=1, and the table gives the median wall time of the builds and, from
Bazel's profile, the median time of one trelm action and of one compile, and
what building trelm and trelm-step took in the build with headers.
It asserts nothing; everything lives in a temporary folder that is removed,
and the Bazel servers are shut down at the end.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import test_bazel  # noqa: E402  (its helpers for Bazel's startup, shutdown and output bases)

SOURCE = """#include "s{i}.HPP"
#if 0 // $HPP:Start
#pragma once
int f{i}(int x);
#endif // $HPP:End
int f{i}(int x) {{ return x + {i}; }}
"""

WITH_HEADERS = """load("@trelm//bazel:trelm_header.bzl", "trelm_header")

[trelm_header(name = "s%d_hpp" % i, src = "s%d.cpp" % i) for i in range({n})]

cc_library(
    name = "all",
    srcs = glob(["s*.cpp"]),
    hdrs = [":s%d_hpp" % i for i in range({n})],
)
"""

WITHOUT = """cc_library(
    name = "all",
    srcs = glob(["s*.cpp"]),
    hdrs = glob(["s*.HPP"]),
)
"""


def workspace(path, sections, with_headers):
    test_bazel.make_workspace(path)
    for name in ("BUILD.bazel", "main.cpp", "lib"):
        p = os.path.join(path, name)
        if os.path.isdir(p):
            shutil.rmtree(p)
        else:
            os.remove(p)
    for i in range(sections):
        text = SOURCE.format(i=i)
        test_bazel.write(os.path.join(path, "s%d.cpp" % i), text.encode())
        if not with_headers:
            test_bazel.write(os.path.join(path, "s%d.HPP" % i), test_bazel.section(text.encode()))
    rules = WITH_HEADERS.format(n=sections) if with_headers else WITHOUT
    test_bazel.write(os.path.join(path, "BUILD.bazel"), rules.encode())
    return path


def actions(profile):
    """Durations in seconds of the actions in a profile, by the action's description."""
    with open(profile) as f:
        data = json.load(f)
    events = data["traceEvents"] if isinstance(data, dict) else data
    return [(e["name"], e["dur"] / 1e6) for e in events
            if e.get("cat") == "action processing" and "dur" in e]


def measure(path, options, rounds):
    walls, trelm, compiles, tool = [], [], [], []
    profile = os.path.join(test_bazel.TMP, "profile.json")
    for _ in range(rounds):
        status, out = test_bazel.bazel(path, "clean")
        assert status == 0, out
        start = time.monotonic()
        status, out = test_bazel.bazel(path, "build", "--profile=" + profile, *options, "//:all")
        walls.append(time.monotonic() - start)
        assert status == 0, out
        for name, seconds in actions(profile):
            if name.startswith("trelm:"):
                trelm.append(seconds)
            elif "external/trelm" in name or name.startswith("Compiling src/"):
                tool.append(seconds)
            elif name.startswith("Compiling "):
                compiles.append(seconds)
    return {"wall": statistics.median(walls),
            "trelm": statistics.median(trelm) if trelm else None,
            "trelm_count": len(trelm) // rounds,
            "compile": statistics.median(compiles),
            "tool": sum(tool) / rounds}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sections", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not shutil.which("bazel"):
        sys.exit("bazel not found (package bazel-bootstrap)")
    test_bazel.TMP = tempfile.mkdtemp(prefix="trelm-bazel-bench-")
    test_bazel.USER_ROOT = os.path.join(test_bazel.TMP, "root")
    os.makedirs(os.path.join(test_bazel.TMP, "home"))
    rows = []
    try:
        paths = {w: workspace(os.path.join(test_bazel.TMP, "with" if w else "without"),
                              args.sections, w) for w in (True, False)}
        for strategy in ([], ["--spawn_strategy=local"]):
            for jobs in ([], ["--jobs=1"]):
                options = strategy + jobs
                found = {w: measure(paths[w], options, args.rounds) for w in (True, False)}
                rows.append((options, found))
                print("measured", " ".join(options) or "defaults", file=sys.stderr)
    finally:
        test_bazel.stop_everything()
    print("%d sections, %d rounds, median of each\n" % (args.sections, args.rounds))
    print("| options | build without headers | build with headers | difference "
          "| one trelm action | one compile | building trelm and trelm-step |")
    print("|---|---|---|---|---|---|---|")
    for options, found in rows:
        with_h, without = found[True], found[False]
        print("| %s | %.2f s | %.2f s | %+.2f s | %.0f ms (%d actions) | %.0f ms | %.2f s |"
              % (" ".join("`%s`" % o for o in options) or "sandboxed, all jobs",
                 without["wall"], with_h["wall"], with_h["wall"] - without["wall"],
                 with_h["trelm"] * 1000, with_h["trelm_count"], with_h["compile"] * 1000,
                 with_h["tool"]))


if __name__ == "__main__":
    main()
