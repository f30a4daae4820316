"""trelm under Bazel: the trelm_header rule of bazel/trelm_header.bzl.

    test_bazel.py [UNITTEST-ARGS...]

Exits with 77 (skipped) when bazel is not installed.  A workspace like a
user's (tests/bazel/consumer, with the sources of tests/integration/consumer)
pulls this tree in with local_repository under the name trelm, and the
offline stand-ins of bazel/offline for rules_cc, rules_java and
remote_coverage_tools, as its WORKSPACE.bazel shows a user.  Bazel's
execution log tells what each build ran: which trelm actions, which
compiles, which came from a cache, and where they ran.  Everything lives in
one temporary folder: the output user root that all builds share, the disk
cache, the HTTP cache's and the remote worker's files.  Every server the
suite starts (Bazel's, the HTTP cache, the remote worker) is stopped at the
end, also when a test fails or the suite is interrupted; Bazel's servers
stop by themselves after a short idle time should the suite be killed.

Remote execution needs Bazel's own remote worker, built from Debian's
bazel-bootstrap-source (remote_worker.py).  Without it, that case is skipped,
or fails when CI is set in the environment.
"""

import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import http_cache  # noqa: E402
import remote_worker  # noqa: E402

FIXTURE = os.path.join(HERE, "consumer")
CONSUMER = os.path.join(ROOT, "tests/integration/consumer")
# Where the sources of tests/integration/consumer go in the Bazel workspace.
SOURCES = {"greeting.cpp": "lib/greeting.cpp", "report.cpp": "lib/report.cpp",
           "main.cpp": "main.cpp"}
# What a Bazel repository of trelm needs; a copy of these is trelm at another path.
TRELM_FILES = ["WORKSPACE.bazel", "BUILD.bazel", ".bazelignore", "LICENSE", "bazel", "src"]
IN_CI = os.environ.get("CI", "") not in ("", "0", "false")
COMMAND_TIMEOUT = 240
# The suite stops itself, servers and temporary folder included, before
# CTest's time limit (300 s) would kill it outright.
SUITE_TIMEOUT = 270

SECTION_SOURCE = "lib/greeting.cpp"
HEADER = "bazel-bin/lib/greeting.HPP"
ALL_SOURCES = {"lib/greeting.cpp", "lib/plain.cpp", "lib/report.cpp", "main.cpp"}
INCLUDERS = {"lib/greeting.cpp", "lib/report.cpp", "main.cpp"}

TMP = None           # the suite's temporary folder
USER_ROOT = None     # Bazel's --output_user_root, shared by every build
DISK_CACHE = None
MAIN = None          # the workspace most cases build in
FIRST_BUILD = None   # its first build, from an empty output base
_servers = set()     # (workspace, startup options) of every Bazel server started
_stops = []          # what stops the other servers the suite started
_logs = 0


def section(text):
    """The lines strictly between the first line holding $HPP:Start and the
    next one holding $HPP:End."""
    lines = text.splitlines(keepends=True)
    start = next(i for i, l in enumerate(lines) if b"$HPP:Start" in l)
    end = next(i for i in range(start + 1, len(lines)) if b"$HPP:End" in lines[i])
    return b"".join(lines[start + 1:end])


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def edit(path, old, new, count=1):
    text = read(path)
    assert old in text, (old, path)
    write(path, text.replace(old, new, count))


def copy_trelm(to):
    """The files of a Bazel repository of trelm, copied to folder to."""
    os.makedirs(to)
    for name in TRELM_FILES:
        src = os.path.join(ROOT, name)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(to, name))
        else:
            shutil.copy2(src, to)
    return to


def make_workspace(path, trelm=ROOT):
    """A copy of the consumer at path, with trelm's repository at trelm: its
    WORKSPACE.bazel is the one a user writes for trelm in third_party/trelm,
    offline."""
    shutil.copytree(FIXTURE, path)
    for name, where in SOURCES.items():
        shutil.copy2(os.path.join(CONSUMER, name), os.path.join(path, where))
    edit(os.path.join(path, "WORKSPACE.bazel"), b'"third_party/trelm', b'"' + trelm.encode(),
         count=-1)
    return path


def startup_options(extra=()):
    """Bazel's startup options: no ~/.bazelrc, the suite's output user root,
    and a server that goes after 90 s without a command."""
    return ("--nohome_rc", "--output_user_root=" + USER_ROOT, "--max_idle_secs=90") + tuple(extra)


def bazel_env():
    env = {k: v for k, v in os.environ.items() if k != "TEST_TMPDIR"}
    env["HOME"] = os.path.join(TMP, "home")
    return env


def bazel(workspace, *args, startup=()):
    """Runs bazel in workspace; returns its status and output (stdout and stderr)."""
    startup = startup_options(startup)
    _servers.add((workspace, startup))
    proc = subprocess.run(["bazel"] + list(startup) + list(args), cwd=workspace, env=bazel_env(),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT)
    return proc.returncode, proc.stdout.decode(errors="replace")


def spawns(path):
    """The entries of an execution log in JSON: one object after another."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        text = f.read()
    decoder, at, found = json.JSONDecoder(), 0, []
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at == len(text):
            return found
        entry, at = decoder.raw_decode(text, at)
        found.append(entry)


class Build:
    """One bazel build: its status, output and the spawns of its execution log."""

    def __init__(self, workspace, *args, startup=(), disk_cache=True):
        global _logs
        _logs += 1
        log = os.path.join(TMP, "logs", "%d.json" % _logs)
        os.makedirs(os.path.dirname(log), exist_ok=True)
        options = ["--execution_log_json_file=" + log]
        if disk_cache:
            options.append("--disk_cache=" + DISK_CACHE)
        self.status, self.output = bazel(workspace, "build", *options, *args, startup=startup)
        self.spawns = spawns(log)

    def of(self, mnemonic):
        return [s for s in self.spawns if s["mnemonic"] == mnemonic]

    def trelm_runs(self):
        """The sources trelm ran on, as the action names them."""
        return sorted(s["commandArgs"][-1] for s in self.of("TrelmHeader"))

    def compiled(self, external=False):
        """The sources compiled; those of other repositories only with external."""
        found = set()
        for s in self.of("CppCompile"):
            source = s["commandArgs"][s["commandArgs"].index("-c") + 1]
            if external or not source.startswith("external/"):
                found.add(source)
        return found

    def summary(self):
        return "status %d, ran %s\n%s" % (self.status, [(s["mnemonic"], s["runner"])
                                                      for s in self.spawns], self.output)


def remove_tree(path):
    """shutil.rmtree for Bazel's output bases, which hold read-only folders."""
    def make_writable(function, name, _):
        parent = os.path.dirname(name)
        for p in (parent, name):
            if os.path.lexists(p) and not os.path.islink(p):
                os.chmod(p, os.stat(p).st_mode | stat.S_IWUSR | stat.S_IXUSR | stat.S_IRUSR)
        function(name)
    shutil.rmtree(path, onerror=make_writable)


def remove_path(path):
    """Removes the file or folder at path, if there is one."""
    if os.path.isdir(path) and not os.path.islink(path):
        remove_tree(path)
    elif os.path.lexists(path):
        os.remove(path)


def shut_down(workspace, startup):
    """Stops the Bazel server of that workspace and those (full) startup options."""
    try:
        subprocess.run(["bazel"] + list(startup) + ["shutdown"], cwd=workspace, env=bazel_env(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        pass
    _servers.discard((workspace, startup))


def stop_everything():
    """Stops every server the suite started and removes its temporary folder."""
    while _stops:
        _stops.pop()()
    for workspace, startup in list(_servers):
        shut_down(workspace, startup)
    # A server that did not answer: its process id is in its output base,
    # and its command line names that output base.
    if TMP and os.path.isdir(TMP):
        for top, dirs, names in os.walk(TMP):
            dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(top, d))]
            if "server.pid.txt" in names and os.path.basename(top) == "server":
                try:
                    pid = int(read(os.path.join(top, "server.pid.txt")))
                    if os.path.dirname(top).encode() in read("/proc/%d/cmdline" % pid):
                        os.kill(pid, signal.SIGKILL)
                except (OSError, ValueError):
                    pass
        remove_tree(TMP)


def setUpModule():
    global TMP, USER_ROOT, DISK_CACHE, MAIN, FIRST_BUILD
    TMP = tempfile.mkdtemp(prefix="trelm-bazel-")
    USER_ROOT = os.path.join(TMP, "root")
    DISK_CACHE = os.path.join(TMP, "disk-cache")
    os.makedirs(os.path.join(TMP, "home"))
    MAIN = make_workspace(os.path.join(TMP, "main"))
    FIRST_BUILD = Build(MAIN, "//:greet")


def tearDownModule():
    stop_everything()


class Case(unittest.TestCase):
    """What the cases in the main workspace share; each leaves its sources as it found them."""

    maxDiff = None

    def keep(self, *names):
        """Puts files of the main workspace back as they are now when the case ends."""
        for name in names:
            path = os.path.join(MAIN, name)
            if os.path.isfile(path):
                self.addCleanup(write, path, read(path))
            else:
                assert not os.path.exists(path), path
                self.addCleanup(remove_path, path)

    def serve(self, server):
        """Stops server when the case ends, or with the suite, whichever comes first."""
        _stops.append(server.stop)

        def stop():
            if server.stop in _stops:
                _stops.remove(server.stop)
                server.stop()
        self.addCleanup(stop)
        return server

    def build(self, *args, workspace=None, **options):
        """A build that must succeed; of //:greet when args name no target."""
        if all(a.startswith("-") for a in args):
            args += ("//:greet",)
        result = Build(workspace or MAIN, *args, **options)
        self.assertEqual(result.status, 0, result.summary())
        return result

    def check_program(self, workspace=None, output=b"hello\n1 greeting\n"):
        workspace = workspace or MAIN
        proc = subprocess.run([os.path.join(workspace, "bazel-bin/greet")], capture_output=True,
                              timeout=10)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, output, b""))
        self.assertEqual(read(os.path.join(workspace, HEADER)),
                         section(read(os.path.join(workspace, SECTION_SOURCE))))


# An edit of lib/greeting.cpp, the trelm actions the next build runs, what it
# compiles, and what the program prints then.  A step that changes nothing
# runs nothing at all: no action, not even from a cache.
TOUCH = (b"", b"")  # the same bytes again: only the date changes
INSIDE = (b"int greeting_count();", b"int greeting_count();\nint unused();")
STEPS = [
    ("build again", None, [], set(), b"hello\n1 greeting\n"),
    ("touch the source", TOUCH, [], set(), b"hello\n1 greeting\n"),
    ("edit outside the section", (b"return 1;", b"return 2;"), [SECTION_SOURCE],
     {SECTION_SOURCE}, b"hello\n2 greeting\n"),
    ("build again", None, [], set(), b"hello\n2 greeting\n"),
    ("edit inside the section", INSIDE, [SECTION_SOURCE], INCLUDERS, b"hello\n2 greeting\n"),
    ("build again", None, [], set(), b"hello\n2 greeting\n"),
]

# A section trelm cannot use: the edit, and trelm's line, naming the user's
# source and not the copy the action runs trelm on, followed by the line an
# editor jumps to (%d: the line of the start marker).
BROKEN = [
    ("no start marker", b"$HPP:Start", b"HPP-Start",
     'No HPP section found in file "lib/greeting.cpp"\n'
     "lib/greeting.cpp:1: error: no line holds $HPP:Start, so there is no section to make its "
     "header from\n"),
    ("no end marker", b"$HPP:End", b"HPP-End",
     'No $HPP:End section found in file "lib/greeting.cpp"\n'
     "lib/greeting.cpp:%d: error: the section that starts here has no $HPP:End line\n"),
]


def start_line(text):
    """The line number of the first line holding $HPP:Start."""
    return next(i for i, l in enumerate(text.splitlines(), 1) if b"$HPP:Start" in l)


class Incremental(Case):
    def test_first_build(self):
        """Everything compiled once, trelm and its action program included, without a warning."""
        self.assertEqual(FIRST_BUILD.status, 0, FIRST_BUILD.summary())
        self.assertEqual(FIRST_BUILD.trelm_runs(), [SECTION_SOURCE])
        self.assertEqual(FIRST_BUILD.compiled(), ALL_SOURCES)
        self.assertLessEqual({"external/trelm/src/driver/main.cpp",
                              "external/trelm/src/extract/os_posix.cpp",
                              "external/trelm/src/step/main.cpp"},
                             FIRST_BUILD.compiled(external=True))
        self.assertNotIn("external/trelm/src/extract/os_windows.cpp",
                         FIRST_BUILD.compiled(external=True))
        self.assertNotIn("warning:", FIRST_BUILD.output)
        self.assertNotIn("TRELM : HPP Extract utility", FIRST_BUILD.output)
        # The workspace's .bazelrc: the header action skips the sandbox, the
        # compiles keep theirs.
        self.assertEqual([s["runner"] for s in FIRST_BUILD.of("TrelmHeader")], ["local"])
        self.assertNotIn("local", {s["runner"] for s in FIRST_BUILD.of("CppCompile")})

    def test_steps(self):
        self.keep(SECTION_SOURCE)
        source = os.path.join(MAIN, SECTION_SOURCE)
        self.build()
        for what, change, trelm_runs, compiled, output in STEPS:
            with self.subTest(step=what):
                if change:
                    edit(source, *change)
                result = self.build()
                self.assertEqual(result.trelm_runs(), trelm_runs, result.summary())
                self.assertEqual(result.compiled(external=True), compiled, result.summary())
                if not trelm_runs:
                    self.assertEqual(result.spawns, [], result.summary())
                self.check_program(output=output)

    def test_broken_section_fails_every_build_until_mended(self):
        self.keep(SECTION_SOURCE)
        source = os.path.join(MAIN, SECTION_SOURCE)
        good = read(source)
        for what, old, new, report in BROKEN:
            with self.subTest(what=what):
                self.build()
                write(source, good.replace(old, new))
                if "%d" in report:
                    report %= start_line(good)
                for _ in range(2):
                    result = Build(MAIN, "//:greet")
                    self.assertNotEqual(result.status, 0, result.summary())
                    self.assertIn("\n" + report, result.output)
                    self.assertEqual(result.trelm_runs(), [SECTION_SOURCE], result.summary())
                    self.assertEqual(result.compiled(), set(), result.summary())
                write(source, good)
                self.build()
                self.check_program()


def shared_header_names():
    """The cases of tests/header_names.txt, that every copy of the header-name
    rule is run against: (source, header) pairs."""
    rows = []
    with open(os.path.join(ROOT, "tests/header_names.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                source, header = line.split("\t")
                rows.append((source, header))
    return rows


# trelm_header targets, one package each below names/: the source, and the
# header below bazel-bin/names/N, which mirrors the source's path inside its
# package, with trelm's rule for the name.  Bazel's own cases follow the
# shared ones: a label of another package, and names CMake cannot take.
NAMES = shared_header_names() + [
    ("sub/tool.cc", "sub/tool.HPP"),
    ("semi;colon.cpp", "semi;colon.HPP"),
    ("//lib:greeting.cpp", "greeting.HPP"),
]
# The names Bazel refuses as the package loads, with what it says why.
REFUSED = {"./io": "invalid target name './io': target names may not contain '.' as a path "
                   "segment"}


class Names(Case):
    def packages(self, rows):
        """A package names/N for each row, its source holding a section that
        names it; gives the header each package's target must make."""
        self.keep("names")
        expected = {}
        for i, (src, header) in enumerate(rows):
            rules = 'load("@trelm//bazel:trelm_header.bzl", "trelm_header")\n'
            rules += ('trelm_header(name = "h", src = "%s", visibility = ["//visibility:public"])\n'
                      % src)
            if src.startswith("//"):
                text = section(read(os.path.join(MAIN, SECTION_SOURCE)))
            else:
                text = b"const char *name_%d = \"%s\";\n" % (i, src.encode())
                write(os.path.join(MAIN, "names/%d" % i, src),
                      b"#if 0 // $HPP:Start\n" + text + b"#endif // $HPP:End\n")
            if header:
                expected[("%d/" % i) + header] = text
            write(os.path.join(MAIN, "names/%d/BUILD.bazel" % i), rules.encode())
        return expected

    def test_header_names_and_folders(self):
        rows = [(src, header) for src, header in NAMES if src not in REFUSED]
        expected = self.packages(rows)
        # The output folders are on the include path.
        used = [rows.index(row) for row in [("dir.v2/io", "dir.v2/io.HPP"),
                                             ("sub/tool.cc", "sub/tool.HPP")]]
        write(os.path.join(MAIN, "names/use/BUILD.bazel"),
              b'cc_library(name = "use", srcs = ["use.cpp"],\n'
              b'           hdrs = ["//names/%d:h", "//names/%d:h"])\n' % tuple(used))
        write(os.path.join(MAIN, "names/use/use.cpp"),
              b'#include "names/%d/dir.v2/io.HPP"\n#include "names/%d/sub/tool.HPP"\n'
              % tuple(used))
        result = self.build("//names/...")
        self.assertEqual(len(result.trelm_runs()), len(rows), result.summary())
        self.assertEqual(result.compiled(), {"names/use/use.cpp"})
        made = {}
        folder = os.path.join(MAIN, "bazel-bin/names")
        for top, _, names in os.walk(folder):
            for n in names:
                if n.endswith(".HPP"):
                    made[os.path.relpath(os.path.join(top, n), folder)] = read(os.path.join(top, n))
        self.assertEqual(made, expected)

    def test_leading_dash_on_the_command_line(self):
        """In the top package the action's command line names the source
        as it is: -io.cpp is still a file, not an option."""
        self.keep("BUILD.bazel", "-io.cpp")
        write(os.path.join(MAIN, "-io.cpp"), b"// $HPP:Start\nint io();\n// $HPP:End\n")
        with open(os.path.join(MAIN, "BUILD.bazel"), "ab") as f:
            f.write(b'load("@trelm//bazel:trelm_header.bzl", "trelm_header")\n'
                    b'trelm_header(name = "dash_hpp", src = "-io.cpp")\n')
        result = self.build("//:dash_hpp")
        self.assertEqual(result.trelm_runs(), ["-io.cpp"], result.summary())
        self.assertEqual(read(os.path.join(MAIN, "bazel-bin/-io.HPP")), b"int io();\n")

    def test_names_bazel_refuses(self):
        for src, header in NAMES:
            if src in REFUSED:
                with self.subTest(src=src):
                    self.packages([(src, None)])
                    result = Build(MAIN, "//names/...")
                    self.assertNotEqual(result.status, 0, result.summary())
                    self.assertIn(REFUSED[src], result.output)
                    self.assertEqual(result.spawns, [], result.summary())
                    remove_path(os.path.join(MAIN, "names"))

    def test_two_sources_of_one_header_name(self):
        """a.c and a.cpp in one package: the analysis fails before any
        action runs, with both targets and both sources named."""
        self.keep("names")
        write(os.path.join(MAIN, "names/a.c"), b"// $HPP:Start\nint c;\n// $HPP:End\n")
        write(os.path.join(MAIN, "names/a.cpp"), b"// $HPP:Start\nint cpp;\n// $HPP:End\n")
        write(os.path.join(MAIN, "names/BUILD.bazel"),
              b'load("@trelm//bazel:trelm_header.bzl", "trelm_header")\n'
              b'trelm_header(name = "c_hpp", src = "a.c")\n'
              b'trelm_header(name = "cpp_hpp", src = ":a.cpp")\n')
        result = Build(MAIN, "//names:all")
        self.assertNotEqual(result.status, 0, result.summary())
        self.assertIn("\nERROR: file 'names/a.HPP' is generated by these conflicting actions:\n",
                      result.output)
        self.assertRegex(result.output, r"\nLabel: //names:(c_hpp, //names:cpp_hpp|cpp_hpp, "
                                        r"//names:c_hpp)\n")
        progress = re.search(r"\nProgress message: (.*)\n", result.output).group(1)
        self.assertEqual(sorted(progress.split(", ")), ["trelm: names/a.HPP from names/a.c",
                                                        "trelm: names/a.HPP from names/a.cpp"])
        self.assertEqual(result.spawns, [], result.summary())


class Tests(Case):
    def test_cc_test_offline(self):
        """A cc_test, whose srcs take no .HPP file, gets the header through a
        cc_library's hdrs, and runs offline with the stand-ins."""
        self.keep("tested")
        write(os.path.join(MAIN, "tested/t.cpp"),
              b'#include "tested/t.HPP"\n#if 0 // $HPP:Start\nint t();\n#endif // $HPP:End\n'
              b'int t() { return 0; }\nint main() { return t(); }\n')
        write(os.path.join(MAIN, "tested/BUILD.bazel"),
              b'load("@trelm//bazel:trelm_header.bzl", "trelm_header")\n'
              b'trelm_header(name = "t_hpp", src = "t.cpp")\n'
              b'cc_library(name = "t_header", hdrs = [":t_hpp"])\n'
              b'cc_test(name = "t", srcs = ["t.cpp"], deps = [":t_header"])\n')
        status, output = bazel(MAIN, "test", "--disk_cache=" + DISK_CACHE, "//tested:t")
        self.assertEqual(status, 0, output)
        self.assertRegex(output, r"\n//tested:t +PASSED in ")


class SourceTree(Case):
    def test_nothing_left_but_the_header(self):
        """Unsandboxed, the action's folder, the copy and the scratch file go
        again, when trelm succeeds and when it fails."""
        self.keep(SECTION_SOURCE)
        source = os.path.join(MAIN, SECTION_SOURCE)
        execroot = os.path.join(bazel(MAIN, "info", "execution_root")[1].strip().splitlines()[-1])
        before = self.tree(MAIN)
        for what, old, new, fails in [("a new header", b"return 1;", b"return 3;", False),
                                      ("a broken section", b"$HPP:End", b"HPP-End", True)]:
            with self.subTest(what=what):
                edit(source, old, new)
                result = Build(MAIN, "//:greet", "--spawn_strategy=local")
                self.assertEqual(result.status != 0, fails, result.summary())
                self.assertEqual([s["runner"] for s in result.of("TrelmHeader")], ["local"])
                left = [p for p in self.tree(execroot)
                        if "KWEBO" in p or any(part.endswith(".trelm") for part in p.split("/"))]
                self.assertEqual(left, [])
                folder = os.path.join(execroot, "bazel-out/k8-fastbuild/bin/lib")
                self.assertEqual(sorted(n for n in os.listdir(folder) if n != "_objs"),
                                 [] if fails else ["greeting.HPP"])
                self.assertEqual(self.tree(MAIN), before)
                edit(source, new, old)

    @staticmethod
    def tree(top):
        """The paths of the files and folders below top, links not followed,
        Bazel's own links in top left out."""
        found = []
        for where, dirs, names in os.walk(top):
            rel = os.path.relpath(where, top)
            if rel == ".":
                dirs[:] = [d for d in dirs if not d.startswith("bazel-")]
                names = [n for n in names if not n.startswith("bazel-")]
            found += [os.path.normpath(os.path.join(rel, n)) for n in dirs + names]
        return sorted(found)

    def test_header_in_the_source_tree_is_refused(self):
        """Unsandboxed, lib/greeting.HPP would be included in place of the
        declared header: the package does not load while it is there."""
        self.keep("lib/greeting.HPP")
        stale = os.path.join(MAIN, "lib/greeting.HPP")
        write(stale, b"#pragma once\nconst char *greeting();\n")
        for _ in range(2):
            result = Build(MAIN, "//:greet", "--spawn_strategy=local")
            self.assertNotEqual(result.status, 0, result.summary())
            self.assertIn("lib/greeting.HPP is in the source tree, where an #include would find "
                          "it before the header that greeting_hpp makes from lib/greeting.cpp; "
                          "remove it", result.output)
            self.assertEqual(result.spawns, [], result.summary())
        os.remove(stale)
        self.build("--spawn_strategy=local")
        self.check_program()


class Tool(Case):
    def test_prebuilt_trelm(self):
        """The action runs the trelm it is given, whose bytes are part of its key."""
        self.keep("prebuilt")
        built = os.path.join(MAIN, "bazel-bin/external/trelm/trelm")
        # Linked as the CMake build links it: static on Linux, unless told not to.
        for options, static in [(["--define=trelm_static=off"], False), ([], True)]:
            with self.subTest(options=options):
                self.build("@trelm//:trelm", *options)
                if sys.platform.startswith("linux"):
                    self.assertEqual(not self.interpreter(built), static)
                proc = subprocess.run([built], capture_output=True, timeout=10)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (1, b"", b"usage: trelm <filename> <filename>....\n"))
        prebuilt = os.path.join(MAIN, "prebuilt/trelm")
        os.makedirs(os.path.dirname(prebuilt))
        shutil.copyfile(built, prebuilt)
        os.chmod(prebuilt, 0o755)
        write(os.path.join(MAIN, "prebuilt/p.cpp"), b"// $HPP:Start\nint p();\n// $HPP:End\n")
        write(os.path.join(MAIN, "prebuilt/BUILD.bazel"),
              b'load("@trelm//bazel:trelm_header.bzl", "trelm_header")\n'
              b'trelm_header(name = "p_hpp", src = "p.cpp", trelm = "trelm")\n')
        # From a clean output base: trelm from source is not built at all.
        self.assertEqual(bazel(MAIN, "clean")[0], 0)
        result = self.build("//prebuilt:p_hpp")
        self.assertEqual(read(os.path.join(MAIN, "bazel-bin/prebuilt/p.HPP")), b"int p();\n")
        compiled = result.compiled(external=True)
        self.assertIn("external/trelm/src/step/main.cpp", compiled)
        self.assertNotIn("external/trelm/src/driver/main.cpp", compiled)
        run, = result.of("TrelmHeader")
        self.assertEqual(run["commandArgs"][1:3], ["--trelm", "prebuilt/trelm"])
        self.assertIn("prebuilt/trelm", [i["path"] for i in run["inputs"]])
        # The same source, another trelm (one more byte after its end).
        with open(prebuilt, "ab") as f:
            f.write(b"\0")
        result = self.build("//prebuilt:p_hpp")
        self.assertEqual(result.trelm_runs(), ["prebuilt/p.cpp"], result.summary())
        self.assertEqual([s["remoteCacheHit"] for s in result.spawns], [False])

    def test_prebuilt_trelm_in_the_top_package(self):
        """A trelm beside the top package's BUILD file is run by its path,
        not looked up on PATH by its bare name."""
        self.keep("BUILD.bazel", "trelm", "top.cpp")
        self.build("@trelm//:trelm")
        shutil.copyfile(os.path.join(MAIN, "bazel-bin/external/trelm/trelm"),
                        os.path.join(MAIN, "trelm"))
        os.chmod(os.path.join(MAIN, "trelm"), 0o755)
        write(os.path.join(MAIN, "top.cpp"), b"// $HPP:Start\nint top();\n// $HPP:End\n")
        with open(os.path.join(MAIN, "BUILD.bazel"), "ab") as f:
            f.write(b'load("@trelm//bazel:trelm_header.bzl", "trelm_header")\n'
                    b'trelm_header(name = "top_hpp", src = "top.cpp", trelm = "trelm")\n')
        result = self.build("//:top_hpp")
        run, = result.of("TrelmHeader")
        self.assertEqual(run["commandArgs"][1:3], ["--trelm", "./trelm"])
        self.assertEqual(read(os.path.join(MAIN, "bazel-bin/top.HPP")), b"int top();\n")

    def test_what_fails_the_action(self):
        """Stand-ins for trelm: a report on stderr, whatever the status, and
        a non-zero status, whatever the report, fail the action."""
        self.keep("fake")
        write(os.path.join(MAIN, "fake/f.cpp"), b"// $HPP:Start\nint f();\n// $HPP:End\n")
        write(os.path.join(MAIN, "fake/BUILD.bazel"),
              b'load("@trelm//bazel:trelm_header.bzl", "trelm_header")\n'
              b'trelm_header(name = "f_hpp", src = "f.cpp", trelm = "trelm")\n')
        fake = os.path.join(MAIN, "fake/trelm")
        writes_header = 'printf "int f();\\n" > "${1%.*}.HPP"\n'
        for what, script, report in [
                ("status 3, no report", writes_header + "exit 3\n",
                 "trelm-step: trelm exited with status 3 and no report\n"),
                ("a report, status 0",
                 writes_header + 'echo "No HPP section found in file \\"$1\\"" >&2\n',
                 'No HPP section found in file "fake/f.cpp"\n'),
                # Shown as it came: only trelm's own texts are read back.
                ("other text, status 0", writes_header + 'echo "Odd \\"$1\\"" >&2\n',
                 'Odd "f.cpp"\n'),
                ("killed", "kill -9 $$\n", "trelm-step: trelm was killed by signal 9\n"),
                ("status 0, no header", "exit 0\n",
                 "trelm-step: trelm made no header from fake/f.cpp\n")]:
            with self.subTest(what=what):
                write(fake, ("#!/bin/sh\n" + script).encode())
                os.chmod(fake, 0o755)
                result = Build(MAIN, "//fake:f_hpp")
                self.assertNotEqual(result.status, 0, result.summary())
                self.assertIn("\n" + report, result.output)
        write(fake, ("#!/bin/sh\necho banner\n" + writes_header).encode())
        result = self.build("//fake:f_hpp")
        self.assertNotIn("banner", result.output)
        self.assertEqual(read(os.path.join(MAIN, "bazel-bin/fake/f.HPP")), b"int f();\n")

    @staticmethod
    def interpreter(path):
        """Whether the ELF program at path names a dynamic loader (PT_INTERP)."""
        data = read(path)
        if data[:4] != b"\x7fELF" or data[4] != 2:
            raise AssertionError(path + " is not a 64-bit ELF file")
        order = "little" if data[5] == 1 else "big"
        phoff = int.from_bytes(data[32:40], order)
        phentsize, phnum = int.from_bytes(data[54:56], order), int.from_bytes(data[56:58], order)
        return any(int.from_bytes(data[phoff + i * phentsize:phoff + i * phentsize + 4], order) == 3
                   for i in range(phnum))


class Caches(Case):
    def test_disk_cache_after_clean(self):
        self.build()
        self.assertEqual(bazel(MAIN, "clean")[0], 0)
        result = self.build()
        self.assertEqual(result.trelm_runs(), [SECTION_SOURCE])
        self.assertGreater(len(result.spawns), len(result.of("TrelmHeader")))
        self.assertEqual([s["mnemonic"] for s in result.spawns if not s["remoteCacheHit"]], [],
                         result.summary())
        self.check_program()

    def test_another_path_and_output_base(self):
        """The trelm action's command line and environment hold nothing of
        the machine, so trelm and the workspace elsewhere, with an output
        base of their own, find every action in the cache."""
        self.build()
        elsewhere = os.path.join(TMP, "elsewhere")
        trelm = copy_trelm(os.path.join(elsewhere, "trelm-copy"))
        workspace = make_workspace(os.path.join(elsewhere, "deeper", "consumer"), trelm=trelm)
        self.addCleanup(self.shut_down, workspace)
        result = self.build(workspace=workspace)
        runs = result.of("TrelmHeader")
        self.assertEqual(len(runs), 1, result.summary())
        for run in runs:
            self.assertEqual([a for a in run["commandArgs"] if os.path.isabs(a)], [])
            self.assertEqual(run["environmentVariables"], [])
        self.assertEqual([s["mnemonic"] for s in result.spawns if not s["remoteCacheHit"]], [],
                         result.summary())
        self.assertEqual(read(os.path.join(workspace, HEADER)), read(os.path.join(MAIN, HEADER)))
        self.check_program(workspace=workspace)

    def test_http_cache(self):
        """A build that fills the cache, then a fresh output base that finds everything there."""
        cache = self.serve(http_cache.HttpCache())
        flags = ["--remote_cache=http://127.0.0.1:%d" % cache.port]
        self.assertEqual(bazel(MAIN, "clean")[0], 0)
        result = self.build(*flags, disk_cache=False)
        self.assertEqual([s["remoteCacheHit"] for s in result.spawns if s["remoteCacheHit"]], [])
        self.assertGreaterEqual(cache.count("PUT", "ac"), len(result.spawns))
        self.assertGreater(cache.count("PUT", "cas"), 0)
        startup = ["--output_base=" + os.path.join(TMP, "fresh-output-base")]
        self.addCleanup(self.shut_down, MAIN, startup)
        result = self.build(*flags, startup=startup, disk_cache=False)
        self.assertEqual(result.trelm_runs(), [SECTION_SOURCE])
        self.assertEqual([s["mnemonic"] for s in result.spawns if not s["remoteCacheHit"]], [],
                         result.summary())
        self.assertGreaterEqual(cache.count("GET", "ac"), len(result.spawns))
        self.check_program()

    def test_remote_execution(self):
        reason = remote_worker.missing()
        if reason:
            if IN_CI:
                self.fail(reason)
            self.skipTest(reason)
        worker = self.serve(remote_worker.RemoteWorker(os.path.join(TMP, "worker")))
        self.keep(SECTION_SOURCE)
        flags = ["--remote_executor=grpc://127.0.0.1:%d" % worker.port, "//:greet"]
        self.assertEqual(bazel(MAIN, "clean")[0], 0)
        result = self.build(*flags, disk_cache=False)
        self.assertEqual(result.trelm_runs(), [SECTION_SOURCE])
        self.assertEqual(result.compiled(), ALL_SOURCES)
        self.assertEqual({s["runner"] for s in result.spawns}, {"remote"}, result.summary())
        self.check_program()
        edit(os.path.join(MAIN, SECTION_SOURCE), b"$HPP:End", b"HPP-End")
        result = Build(MAIN, *flags, disk_cache=False)
        self.assertNotEqual(result.status, 0, result.summary())
        self.assertIn('\nNo $HPP:End section found in file "lib/greeting.cpp"\n', result.output)
        self.assertEqual([s["runner"] for s in result.of("TrelmHeader")], ["remote"])

    @staticmethod
    def shut_down(workspace, startup=()):
        shut_down(workspace, startup_options(startup))


def main():
    if not shutil.which("bazel"):
        print("bazel not found (package bazel-bootstrap): skipped")
        return 77

    def interrupted(signum, _):
        raise KeyboardInterrupt("signal %d" % signum)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGALRM, interrupted)
    signal.alarm(SUITE_TIMEOUT)
    try:
        result = unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2, exit=False).result
    finally:
        signal.alarm(0)
        stop_everything()
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
