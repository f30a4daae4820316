"""The workloads of bench/run that build generated projects with trelm's
CMake, Meson and Bazel support, and the Release build of this tree that
bench/run times when it is given no trelm."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time

from sources import small_sources, write
from timing import ratio_row, rounds, run_quietly, spawn_each

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_trelm():
    build = os.path.join(ROOT, "build-bench")
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        run_quietly(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DBUILD_TESTING=OFF"] + generator)
    run_quietly(["cmake", "--build", build, "--target", "trelm"])
    return os.path.join(build, "trelm")


# The header steps of a build are the steps that neither compile nor link,
# whatever form trelm_add_headers gives them (a regeneration of build.ninja
# counts too, for headers made when the project is configured).
COMPILE_OR_LINK = (".o", ".obj", ".a", ".so", ".lib", ".dll", ".exe")


def new_steps(log, before):
    """Durations in seconds of the steps .ninja_log gained since it held the
    lines `before`, one per step (a step logs a line for each output), split
    into header steps and the rest."""
    header, other = {}, {}
    with open(log) as f:
        lines = f.read().splitlines()
    for line in lines[1:]:
        fields = line.split("\t")
        if line in before or len(fields) < 5:
            continue
        start, end, _, output, command = fields[:5]
        key = (start, end, command)
        duration = (int(end) - int(start)) / 1000
        if output.endswith(COMPILE_OR_LINK):
            other[key] = duration
        else:
            header[key] = duration
    return sum(header.values()), len(header), sum(other.values())


def read_lines(path):
    with open(path) as f:
        return set(f.read().splitlines())



def touched_rounds(build, src, sources, workload, pairs):
    """The rounds of the build and meson workloads: each touches every source
    in `src` and builds again with Ninja at -j1 in `build`, the header steps
    summed from .ninja_log, against one cat process per source; gives the
    times of both sides and the median count of header steps."""
    log = os.path.join(build, ".ninja_log")
    cat = shutil.which("cat")
    found = []

    def header_steps():
        before = read_lines(log)
        for name in sources:
            os.utime(os.path.join(src, name))
        if run_quietly(["ninja", "-C", build, "-j1"]) is None:
            sys.exit("bench/run: the %s workload failed" % workload)
        seconds, steps, _ = new_steps(log, before)
        found.append(steps)
        return seconds
    times = rounds([header_steps, lambda: spawn_each(cat, sources, src)], pairs)
    return times, statistics.median(found)

# The build and meson workloads run trelm through trelm-step: the one beside
# TRELM, or one built in build-bench.
def runner_for(trelm):
    """The trelm-step that runs the trelm under test."""
    step = os.path.join(os.path.dirname(trelm), "trelm-step")
    if not os.access(step, os.X_OK):
        build = os.path.join(ROOT, "build-bench")
        if not os.path.isdir(build):
            build_trelm()
        run_quietly(["cmake", "--build", build, "--target", "trelm-step"])
        step = os.path.join(build, "trelm-step")
    if not os.access(step, os.X_OK):
        sys.exit("bench/run: no trelm-step beside %s, and none could be built" % trelm)
    return step


def build_project(folder, trelm, count):
    """A CMake project of `count` sources in one library, each with a section
    brought up to date by trelm_add_headers of this tree's cmake/ folder,
    running the trelm under test."""
    os.mkdir(folder)
    sources = small_sources(os.path.join(folder, "src"), count)
    for name in sources:
        os.remove(os.path.join(folder, "src", name[:-4] + ".HPP"))
    listed = "\n".join("  src/" + name for name in sources)
    write(os.path.join(folder, "CMakeLists.txt"), (
        "cmake_minimum_required(VERSION 3.25)\n"
        "project(trelm_bench_build CXX)\n"
        "add_executable(trelm::trelm IMPORTED GLOBAL)\n"
        "set_target_properties(trelm::trelm PROPERTIES IMPORTED_LOCATION \"%s\")\n"
        "add_executable(trelm::trelm-step IMPORTED GLOBAL)\n"
        "set_target_properties(trelm::trelm-step PROPERTIES IMPORTED_LOCATION \"%s\")\n"
        "include(\"%s/cmake/TrelmAddHeaders.cmake\")\n"
        "add_library(units STATIC\n%s)\n"
        "trelm_add_headers(units\n%s)\n"
        % (trelm, runner_for(trelm), ROOT, listed, listed)).encode())
    return sources


def bench_build(trelm, work, args):
    if not shutil.which("ninja"):
        print("no ninja: build not measured", file=sys.stderr)
        return []
    folder = os.path.join(work, "build")
    sources = build_project(folder, trelm, args.sections)
    build = os.path.join(folder, "b")
    if (run_quietly(["cmake", "-S", folder, "-B", build, "-G", "Ninja",
                     "-DCMAKE_BUILD_TYPE=Release"]) is None
            or run_quietly(["ninja", "-C", build, "-j1"]) is None):
        return []
    times, steps = touched_rounds(build, os.path.join(folder, "src"), sources, "build",
                                  args.pairs)
    row = ratio_row("%d sections in one target, all touched, Ninja -j1 (%d header steps)"
                    % (len(sources), steps), "one `cat` process per source", "<= 3.0", 3.0,
                    *times)
    return [row]


def meson_project(folder, trelm, count):
    """A Meson project of `count` sources in one library, whose headers one
    custom_target writes through trelm-step."""
    sources = small_sources(folder, count)
    for name in sources:
        os.remove(os.path.join(folder, name[:-4] + ".HPP"))
    listed = lambda names: ",\n".join("  '%s'" % n for n in names)
    write(os.path.join(folder, "meson.build"), (
        "project('trelm_bench_meson', 'cpp', meson_version: '>=0.50')\n"
        "trelm = find_program('%s')\n"
        "trelm_step = find_program('%s')\n"
        "unit_headers = custom_target('unit_headers',\n"
        "  input: [\n%s],\n"
        "  output: [\n%s],\n"
        "  depfile: 'unit_headers.d',\n"
        "  command: [trelm_step, '--trelm', trelm, '--private', '@PRIVATE_DIR@', '--in-tree-check',\n"
        "            '--depfile', '@DEPFILE@', '--outputs', '@OUTPUT@', '--', '@INPUT@'])\n"
        "static_library('units', unit_headers,\n%s)\n"
        % (trelm, runner_for(trelm), listed(sources), listed(n[:-4] + ".HPP" for n in sources),
           listed(sources))).encode())
    return sources


def bench_meson(trelm, work, args):
    for tool in ("meson", "ninja"):
        if not shutil.which(tool):
            print("no %s: the Meson build not measured" % tool, file=sys.stderr)
            return []
    src = os.path.join(work, "meson")
    sources = meson_project(src, trelm, args.sections)
    build = os.path.join(work, "meson-build")
    if (run_quietly(["meson", "setup", "--buildtype=release", build, src]) is None
            or run_quietly(["ninja", "-C", build, "-j1"]) is None):
        return []
    times, steps = touched_rounds(build, src, sources, "Meson build", args.pairs)
    return [ratio_row("%d sections in one folder, all touched, Meson, Ninja -j1 (%d header steps)"
                      % (len(sources), steps), "one `cat` process per source", "<= 3.0", 3.0,
                      *times)]


# The configure workload: the configure run of the build workload's CMake
# project against the same with trelm_add_headers as it would be without its
# run of trelm-step at configure time, and the setup of a Meson project of
# the same sources with the run_command of doc/meson.md against the same
# without it; each run is a first configure of a fresh build folder, as
# when an editor first opens the project.
def bench_configure(trelm, work, args):
    rows = []
    if not shutil.which("ninja"):
        print("no ninja: configure not measured", file=sys.stderr)
        return rows
    folder = os.path.join(work, "configure")
    sources = build_project(folder, trelm, args.sections)
    cmake_lists = os.path.join(folder, "CMakeLists.txt")
    with open(cmake_lists) as f:
        text = f.read()
    plain = os.path.join(work, "configure-plain")
    shutil.copytree(folder, plain)
    with open(os.path.join(ROOT, "cmake/TrelmAddHeaders.cmake")) as f:
        helper = f.read()
    later = helper.replace("\n  _trelm_headers_now(", "\n  # _trelm_headers_now(")
    if later == helper:
        sys.exit("bench/run: no _trelm_headers_now call in cmake/TrelmAddHeaders.cmake")
    write(os.path.join(plain, "TrelmAddHeaders.cmake"), later.encode())
    write(os.path.join(plain, "CMakeLists.txt"),
          text.replace("%s/cmake/TrelmAddHeaders.cmake" % ROOT,
                       os.path.join(plain, "TrelmAddHeaders.cmake")).encode())
    src = os.path.join(folder, "src")
    headers = [os.path.join(src, n[:-4] + ".HPP") for n in sources]

    def configure(project, *extra):
        def run():
            for header in headers:
                if os.path.exists(header):
                    os.remove(header)
            shutil.rmtree(os.path.join(project, "b"), ignore_errors=True)
            start = time.perf_counter()
            if run_quietly(["cmake", "-S", project, "-B", os.path.join(project, "b"),
                            "-G", "Ninja"] + list(extra)) is None:
                sys.exit("bench/run: the configure workload failed")
            return time.perf_counter() - start
        return run
    configure(folder)()
    if not all(os.path.exists(h) for h in headers):
        sys.exit("bench/run: the configure run made no headers")
    times = rounds([configure(folder), configure(plain)], args.pairs)
    rows.append(ratio_row("CMake's first configure, %d sections in one target, headers made then"
                          % len(sources), "the same, headers left to the build", "<= 1.1",
                          1.1, *times))
    if not shutil.which("meson"):
        print("no meson: the Meson setup not measured", file=sys.stderr)
        return rows
    names = ",\n".join("  '%s'" % n for n in sources)
    outputs = ",\n".join("  meson.current_build_dir() / '%s'" % (n[:-4] + ".HPP") for n in sources)
    marked = ",\n".join("  ':%s'" % n for n in sources)
    with open(os.path.join(ROOT, "tests/integration/consumer-c/meson.build")) as f:
        top = f.read()
    start = top.index("sh = find_program(")
    now = top[start:top.index("'--outputs']\n", start)] + "'--outputs']\n"
    base = ("project('trelm_bench_setup', 'cpp', meson_version: '>=0.51')\n"
            "trelm = find_program('%s')\ntrelm_step = find_program('%s')\n"
            "static_library('units',\n%s)\n" % (trelm, runner_for(trelm), names))
    meson_src = os.path.join(src, "meson.build")
    with_run = base + now + "run_command(trelm_now,\n%s, '--',\n%s, check: false)\n" % (outputs,
                                                                                        marked)
    build = os.path.join(work, "setup-build")
    made = [os.path.join(build, n[:-4] + ".HPP") for n in sources]

    def setup(text):
        def run():
            write(meson_src, text.encode())
            shutil.rmtree(build, ignore_errors=True)
            start = time.perf_counter()
            if run_quietly(["meson", "setup", build, src]) is None:
                sys.exit("bench/run: the Meson setup workload failed")
            return time.perf_counter() - start
        return run
    setup(with_run)()
    if not all(os.path.exists(h) for h in made):
        sys.exit("bench/run: the Meson setup made no headers")
    times = rounds([setup(with_run), setup(base)], args.pairs)
    rows.append(ratio_row("Meson's first setup, %d sections in one folder, headers made then"
                          % len(sources), "the same without the run_command", "<= 1.1", 1.1,
                          *times))
    return rows


# The Bazel row: a workspace of its own whose trelm_header targets run the
# trelm under test as a prebuilt one, with this tree as the trelm repository
# and its offline stand-ins.
BAZEL_WORKSPACE = """workspace(name = "trelm_bench_bazel")
local_repository(name = "trelm", path = "{root}")
local_repository(name = "rules_cc", path = "{root}/bazel/offline/rules_cc")
local_repository(name = "rules_java", path = "{root}/bazel/offline/rules_java")
local_repository(name = "remote_coverage_tools", path = "{root}/bazel/offline/remote_coverage_tools")
"""

# The ratios the header actions had with bazel/run_trelm.cpp, the action's
# program before trelm-step (medians of five runs here, 13.5 and 10.0): the
# step must not grow slower.
BAZEL_GOALS = {"--spawn_strategy=sandboxed": ("<= 13.5", 13.5),
               "--spawn_strategy=local": ("<= 10.0", 10.0)}


def bazel_project(folder, trelm, count):
    """A Bazel workspace of `count` sources with a trelm_header each, run by
    the trelm under test."""
    sources = small_sources(folder, count)
    for name in sources:
        os.remove(os.path.join(folder, name[:-4] + ".HPP"))
    shutil.copy(trelm, os.path.join(folder, "trelm"))
    write(os.path.join(folder, "WORKSPACE.bazel"), BAZEL_WORKSPACE.format(root=ROOT).encode())
    # Debian's /etc/bazel/bazelrc keeps every sandbox (--sandbox_debug).
    write(os.path.join(folder, ".bazelrc"),
          b"build --nosandbox_debug --incompatible_strict_action_env\n")
    write(os.path.join(folder, "BUILD.bazel"), (
        'load("@trelm//bazel:trelm_header.bzl", "trelm_header")\n'
        'exports_files(["trelm"])\n'
        + "".join('trelm_header(name = "h%d", src = "%s", trelm = ":trelm")\n' % (i, name)
                  for i, name in enumerate(sources))).encode())
    return sources


def bazel_actions(profile):
    """The actions of a Bazel profile (--profile): each one's description and
    duration in seconds."""
    with open(profile) as f:
        data = json.load(f)
    events = data["traceEvents"] if isinstance(data, dict) else data
    return [(e.get("name", ""), e["dur"] / 1e6) for e in events
            if e.get("cat") == "action processing" and "dur" in e]


def bench_bazel(trelm, work, args):
    """Each round edits every source outside its section (Bazel goes by
    content, not dates) and builds the headers again, one action at a time:
    the header actions summed from Bazel's profile, sandboxed and not."""
    if not shutil.which("bazel"):
        print("no bazel: the Bazel build not measured", file=sys.stderr)
        return []
    folder = os.path.join(work, "bazel")
    sources = bazel_project(folder, trelm, args.sections)
    startup = ["bazel", "--nohome_rc", "--output_user_root=" + os.path.join(work, "bazel-root"),
               "--max_idle_secs=60"]
    profile = os.path.join(work, "bazel-profile.json")
    cat = shutil.which("cat")
    rows = []
    edits = [0]
    try:
        for strategy in (["--spawn_strategy=sandboxed"], ["--spawn_strategy=local"]):
            found = []

            def header_actions():
                edits[0] += 1
                for name in sources:
                    with open(os.path.join(folder, name), "a") as f:
                        f.write("// edit %d\n" % edits[0])
                if run_quietly(startup + ["build", "--jobs=1", "--profile=" + profile]
                               + strategy + ["//:all"], cwd=folder) is None:
                    sys.exit("bench/run: the Bazel build workload failed")
                header = [seconds for name, seconds in bazel_actions(profile)
                             if name.startswith("trelm: ")]
                found.append(len(header))
                return sum(header)
            times = rounds([header_actions, lambda: spawn_each(cat, sources, folder)],
                           args.pairs)
            rows.append(ratio_row(
                "%d sections, each edited outside it, Bazel %s, --jobs=1 (%d header actions)"
                % (len(sources), strategy[0][len("--spawn_strategy="):],
                   statistics.median(found)),
                "one `cat` process per source", BAZEL_GOALS[strategy[0]][0],
                BAZEL_GOALS[strategy[0]][1], *times))
    finally:
        subprocess.run(startup + ["shutdown"], cwd=folder, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return rows
