"""trelm as builds use it: installed, packaged, and run by CMake, GNU make and Meson.

    test_builds.py CMAKE CPACK TRELM_BUILD_DIR CXX [UNITTEST-ARGS...]

The built trelm is installed into a temporary prefix.  A small project
(tests/integration/consumer: greeting.cpp holds the header section, in the
library core; the object library report and the program greet include the
header too) is built against that prefix with Ninja, Unix Makefiles and Ninja
Multi-Config, once with trelm from this source tree, and with Meson; the GNU
make example (examples/make) is built with make.  Each build goes through the
same edits, and the dates of the object files tell what was compiled.  Then
each way of building meets what real projects do to it: one target built
alone from a clean tree, a header removed, a section never closed, a
read-only source tree.

A C89 project in several folders (tests/integration/consumer-c: two
libraries in lib/, a program in programs/, a test in tests/) is built the
same way with CMake under the policies of CMake 3.5, with make through
trelm.mk in each folder at once, and with Meson.  Last come the C form of
the markers that the README and the man page show, and the pre-commit hook.
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONSUMER = os.path.join(ROOT, "tests/integration/consumer")
C_CONSUMER = os.path.join(ROOT, "tests/integration/consumer-c")
CMAKE = CPACK = BUILD_DIR = CXX = None
PREFIX = None
OBJECTS = {"greeting", "main", "report"}
CMAKE_GENERATORS = ["Ninja", "Unix Makefiles"]

# Nested make runs must not join a jobserver of a make that runs this test.
ENV = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}

INSTALLED = [
    "bin/trelm",
    "bin/trelm-step",
    "share/man/man1/trelm.1.gz",
    "share/doc/trelm/copyright",
    "share/doc/trelm/changelog.gz",
    "share/trelm/trelm.mk",
    "share/aclocal/trelm.m4",
    "lib/cmake/trelm/trelmConfig.cmake",
    "lib/cmake/trelm/trelmConfigVersion.cmake",
    "lib/cmake/trelm/trelmTargets.cmake",
    "lib/cmake/trelm/TrelmAddHeaders.cmake",
    "share/pkgconfig/trelm.pc",
    "share/man/man1/trelm-step.1.gz",
    "bin/trelm-adopt",
    "share/man/man1/trelm-adopt.1.gz",
    "bin/trelm-meson-setup",
    "share/man/man1/trelm-meson-setup.1.gz",
]

# Each step edits the project (or not) and builds it.  compiled: the objects
# that must be remade; header_changes: whether greeting.HPP gets a new date;
# output: what the program prints afterwards.  A step that compiles nothing
# must leave every file of the source and build trees as it was: trelm not
# run, no stamp touched, nothing linked.
TOUCH = ("", "")  # rewrites the same bytes: only the date changes
INSIDE = ("int greeting_count();", "int greeting_count();\nint unused();")

STEPS = [
    ("first build", None, OBJECTS, True, b"hello\n1 greeting\n"),
    ("build again", None, set(), False, b"hello\n1 greeting\n"),
    ("touch the source", TOUCH, {"greeting"}, False, b"hello\n1 greeting\n"),
    ("build again", None, set(), False, b"hello\n1 greeting\n"),
    ("edit outside the section", ("return 1;", "return 2;"), {"greeting"}, False,
     b"hello\n2 greeting\n"),
    ("build again", None, set(), False, b"hello\n2 greeting\n"),
    ("edit inside the section", INSIDE, OBJECTS, True, b"hello\n2 greeting\n"),
    ("build again", None, set(), False, b"hello\n2 greeting\n"),
]


# The same walk for the C project.  compiled: the sources whose objects must
# be remade, in every folder that compiles them; output: what the program
# blocks prints afterwards.  pool.c and error.c share Meson's header step, so
# an edit of one section must leave the other header's date alone.
C_STEPS = [
    ("first build", None, {"pool", "error", "compress", "main", "check"}, b"bound 14, error none\n"),
    ("build again", None, set(), b"bound 14, error none\n"),
    ("edit outside pool.c's section",
     ("lib/common/pool.c", "{ return POOL_BLOCKS; }", "{ return POOL_BLOCKS + 1; }"), {"pool"},
     b"bound 15, error none\n"),
    ("build again", None, set(), b"bound 15, error none\n"),
    ("edit inside pool.c's section",
     ("lib/common/pool.c", "int pool_blocks(void);", "int pool_blocks(void);\nint pool_unused(void);"),
     {"pool", "compress", "check"}, b"bound 15, error none\n"),
    ("build again", None, set(), b"bound 15, error none\n"),
    ("edit inside error.c's section",
     ("lib/common/error.c", "int code);", "int code);\nint error_count(void);"), {"error", "main"},
     b"bound 15, error none\n"),
    ("build again", None, set(), b"bound 15, error none\n"),
    ("edit inside compress.c's section",
     ("lib/compress/compress.c", "int size);", "int size);\nint compress_unused(void);"),
     {"compress", "main", "check"}, b"bound 15, error none\n"),
    ("build again", None, set(), b"bound 15, error none\n"),
]


def normalized(log):
    """The text of a log with its line breaks and runs of blanks made one
    blank, as build tools wrap long lines."""
    return b" ".join(log.split())


def run(cmd, cwd=None, check=True, env=None):
    """The output of cmd, stdout and stderr together; with check=False, also its status."""
    proc = subprocess.run(cmd, cwd=cwd, env=env or ENV, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
    if not check:
        return proc.returncode, proc.stdout
    if proc.returncode != 0:
        raise AssertionError("%s failed with status %d%s:\n%s"
                             % (" ".join(cmd), proc.returncode,
                                ", as nobody" if cmd[:len(SETPRIV)] == SETPRIV else "",
                                proc.stdout.decode(errors="replace")))
    return proc.stdout


def dates(*roots):
    """Every file below roots, mapped to its date and size.

    Directories count too: the scratch file that trelm creates and removes
    leaves its mark on the current directory.  Left out is what CMake's
    Makefile generator rewrites on every build: the directories below
    CMakeFiles, and compiler_depend.*, into which it folds the compiler's
    dependency files of the build before."""
    found = {}
    for root in roots:
        for top, dirs, names in os.walk(root):
            bookkeeping = "CMakeFiles" in top.split(os.sep)
            for n in names + ([] if bookkeeping else dirs):
                if n == "CMakeFiles" or n.startswith("compiler_depend."):
                    continue
                p = os.path.join(top, n)
                st = os.lstat(p)
                found[p] = (st.st_mtime_ns, st.st_size)
    return found


def objects(root, by_folder=False):
    """Date of each object file below root, by source name; by_folder: by
    the first folder below root and the source name, for a make build that
    compiles one source in several folders."""
    found = {}
    for top, _, names in os.walk(root):
        for n in names:
            if n.endswith(".o"):
                key = n.split(".")[0]
                if by_folder:
                    key = (os.path.relpath(top, root).split(os.sep)[0], key)
                found[key] = os.stat(os.path.join(top, n)).st_mtime_ns
    return found


def edit(source, old, new, newest):
    """Replaces old by new in source and makes sure its date is after newest."""
    with open(source, "rb") as f:
        text = f.read()
    assert old.encode() in text, (old, source)
    with open(source, "wb") as f:
        f.write(text.replace(old.encode(), new.encode(), 1))
    while os.stat(source).st_mtime_ns <= newest:
        time.sleep(0.005)
        os.utime(source)


# The user for whom a read-only tree is read-only, when this one is root.
SETPRIV = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def other_user():
    """The command prefix that runs a command as a user for whom a read-only
    tree is read-only, or a reason why there is none.  As root that is
    nobody, through setpriv.  What nobody runs of trelm's is installed into a
    prefix of the case's own, in the temporary folder, as nobody may not
    reach the checkout or its build (in /root, or below any folder of mode
    0700); nobody must reach that folder, and CMake and the compiler."""
    if os.geteuid() != 0:
        return [], None
    if not shutil.which("setpriv"):
        return None, "running as root without setpriv: a read-only tree cannot be made"
    if subprocess.run(SETPRIV + ["true"], capture_output=True).returncode != 0:
        return None, "setpriv cannot switch to nobody here"
    # setpriv keeps root's rights up to its exec, so it runs any program;
    # what that program runs or opens in turn, nobody must reach.
    for path in [tempfile.gettempdir()] + [p for p in (CMAKE, CXX) if p]:
        if subprocess.run(SETPRIV + ["test", "-x", path]).returncode != 0:
            return None, ("the case runs as nobody, through setpriv, who cannot reach %s: a "
                          "folder on its way lets no other user in" % path)
    return list(SETPRIV), None


def setUpModule():
    global PREFIX
    PREFIX = tempfile.mkdtemp(prefix="trelm-prefix-")
    # The read-only cases run as another user, who must reach the prefix.
    os.chmod(PREFIX, 0o755)
    run([CMAKE, "--install", BUILD_DIR, "--prefix", PREFIX])


def tearDownModule():
    shutil.rmtree(PREFIX, ignore_errors=True)


class Install(unittest.TestCase):
    def test_layout(self):
        for name in INSTALLED:
            with self.subTest(name=name):
                self.assertTrue(os.path.isfile(os.path.join(PREFIX, name)), name + " not installed")
        self.assertTrue(os.access(os.path.join(PREFIX, "bin/trelm"), os.X_OK))

    def test_installed_program_runs(self):
        proc = subprocess.run([os.path.join(PREFIX, "bin/trelm")], capture_output=True)
        self.assertEqual((proc.returncode, proc.stderr),
                         (1, b"usage: trelm <filename> <filename>....\n"))
        proc = subprocess.run([os.path.join(PREFIX, "bin/trelm-step")], capture_output=True)
        self.assertEqual((proc.returncode, proc.stderr.split(b"\n")[1][:18]), (2, b"usage: trelm-step "))

    def test_pkg_config_names_the_installed_files(self):
        """trelm.pc, found through PKG_CONFIG_PATH, gives the paths of trelm,
        trelm-step and trelm.mk under the prefix it was installed into."""
        if not shutil.which("pkg-config"):
            self.skipTest("pkg-config not found")
        env = dict(ENV, PKG_CONFIG_PATH=os.path.join(PREFIX, "share/pkgconfig"))
        for variable, name in [("trelm", "bin/trelm"), ("trelm_step", "bin/trelm-step"),
                               ("trelm_mk", "share/trelm/trelm.mk")]:
            with self.subTest(variable):
                path = run(["pkg-config", "--variable=" + variable, "trelm"], env=env).strip()
                self.assertTrue(os.path.samefile(path, os.path.join(PREFIX, name)), path)


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="trelm-cpack-")
        run([CPACK, "-G", "TGZ;DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
             "-B", cls.dir])
        made = os.listdir(cls.dir)
        cls.tgz = [os.path.join(cls.dir, n) for n in made if n.endswith(".tar.gz")]
        cls.deb = [os.path.join(cls.dir, n) for n in made if n.endswith(".deb")]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_tgz_and_deb_hold_the_installed_files(self):
        self.assertEqual((len(self.tgz), len(self.deb)), (1, 1), os.listdir(self.dir))
        with tarfile.open(self.tgz[0]) as t:
            members = {m.split("/", 1)[1] for m in t.getnames() if "/" in m}
        self.assertLessEqual(set(INSTALLED), members)
        if not shutil.which("dpkg-deb"):
            self.skipTest("no dpkg-deb to look into the .deb")
        listing = run(["dpkg-deb", "--contents", self.deb[0]]).decode()
        for name in INSTALLED:
            self.assertIn("./usr/" + name + "\n", listing)
        fields = run(["dpkg-deb", "--field", self.deb[0], "Package", "Version"]).decode()
        self.assertRegex(fields, r"^Package: trelm\nVersion: \d+\.\d+\.\d+\n$")

    def test_deb_is_lintian_clean(self):
        """No error and no warning, pedantic tags included; info tags may stay."""
        if not shutil.which("lintian"):
            self.skipTest("lintian not found")
        self.assertEqual(len(self.deb), 1, os.listdir(self.dir))
        _, out = run(["lintian", "--pedantic", "--display-info", self.deb[0]], check=False)
        lines = out.decode(errors="replace").splitlines()
        self.assertEqual([l for l in lines if l[:2] in ("E:", "W:", "P:")], [], "\n".join(lines))


class Builds(unittest.TestCase):
    """A fresh folder per project copy; the helpers every way of building shares."""

    maxDiff = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trelm-build-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        os.chmod(self.dir, 0o755)
        self.copies = 0
        self.build_env = ENV

    def fresh_copy(self, project=CONSUMER):
        """A new copy of project; returns its folder."""
        self.copies += 1
        src = os.path.join(self.dir, "src%d" % self.copies)
        shutil.copytree(project, src)
        return src

    def check_steps(self, build, src, header, object_root, program, roots, cwd=None,
                    configured=False):
        """Goes through STEPS; header is the file the includers read;
        configured: whether the configure run made it, which the first build
        then leaves as it is."""
        self.assertEqual(os.path.exists(header), configured)
        for what, change, compiled, header_changes, output in STEPS:
            with self.subTest(step=what):
                if configured and what == "first build":
                    header_changes = False
                before = dates(*roots)
                if change:
                    edit(os.path.join(src, "greeting.cpp"), *change,
                         newest=max(d for d, _ in before.values()))
                old_objects = objects(object_root) if os.path.isdir(object_root) else {}
                old_header = before.get(header, (None,))[0]
                log = run(build, cwd=cwd, env=self.build_env).decode(errors="replace")
                new_objects = objects(object_root)
                self.assertEqual(set(new_objects), OBJECTS, log)
                remade = {n for n, d in new_objects.items() if old_objects.get(n) != d}
                self.assertEqual(remade, compiled, log)
                self.assertEqual(os.stat(header).st_mtime_ns != old_header, header_changes,
                                 "header date, build log:\n" + log)
                if not change and not compiled:
                    after = dates(*roots)
                    changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
                    self.assertEqual(changed, [], log)
                self.assertEqual(run([program]), output)

    def check_deleted_header(self, build, header, program, cwd=None):
        """A header removed after a build (by hand, or by another tree's clean) comes back."""
        run(build, cwd=cwd, env=self.build_env)
        with open(header, "rb") as f:
            made = f.read()
        os.remove(header)
        run(build, cwd=cwd, env=self.build_env)
        with open(header, "rb") as f:
            self.assertEqual(f.read(), made)
        self.assertEqual(run([program]), b"hello\n1 greeting\n")

    def check_c_steps(self, build, src, object_root, programs, roots, cwd=None, by_folder=False):
        """Goes through C_STEPS; programs: the built programs, blocks first."""
        for what, change, compiled, output in C_STEPS:
            with self.subTest(step=what):
                before = dates(*roots)
                if change:
                    edit(os.path.join(src, change[0]), *change[1:],
                         newest=max(d for d, _ in before.values()))
                old_objects = objects(object_root, by_folder) if os.path.isdir(object_root) else {}
                log = run(build, cwd=cwd, env=self.build_env).decode(errors="replace")
                new_objects = objects(object_root, by_folder)
                if old_objects:
                    self.assertEqual(set(new_objects), set(old_objects), log)
                name = (lambda key: key[1]) if by_folder else (lambda key: key)
                remade = {k for k, d in new_objects.items() if old_objects.get(k) != d}
                self.assertEqual(remade, {k for k in new_objects if name(k) in compiled}, log)
                self.assertEqual(bool(compiled), any(name(k) in compiled for k in new_objects))
                if not change and not compiled:
                    after = dates(*roots)
                    changed = sorted(p for p in set(before) | set(after)
                                     if before.get(p) != after.get(p))
                    self.assertEqual(changed, [], log)
                self.assertEqual(run([programs[0]]), output)
                for program in programs[1:]:
                    self.assertEqual(run([program]), b"ok\n")

    def check_unclosed_section(self, build, src, header, message, cwd=None, unchanged=()):
        """A section never closed fails every build until it is mended, with
        trelm's report and message, the integration's own words for what
        failed; the files of unchanged (a stamp) are not touched meanwhile."""
        source = os.path.join(src, "greeting.cpp")
        with open(source, "rb") as f:
            good = f.read()
        with open(source, "wb") as f:
            f.write(good.replace(b"$HPP:End", b"HPP-End"))
        before = {p: os.stat(p).st_mtime_ns for p in unchanged if os.path.exists(p)}
        # Twice: a failed run must not count as done.
        for _ in range(2):
            status, log = run(build, cwd=cwd, check=False, env=self.build_env)
            self.assertNotEqual(status, 0, log)
            self.assertIn(b'No $HPP:End section found in file "', log)
            self.assertIn(message, normalized(log))
            self.assertNotIn(b"exit status 0", log)
            self.assertEqual({p: os.stat(p).st_mtime_ns for p in unchanged if os.path.exists(p)},
                             before)
        with open(source, "wb") as f:
            f.write(good)
        run(build, cwd=cwd, env=self.build_env)
        self.assertTrue(os.path.isfile(header))

    def read_only_tree(self, src, build_dir):
        """Makes src read-only for the user that other_user() gives, and
        build_dir that user's; returns the command prefix."""
        prefix, reason = other_user()
        if prefix is None:
            self.skipTest(reason)
        for top, dirs, names in os.walk(src):
            for n in dirs + names + [""]:
                p = os.path.join(top, n)
                os.chmod(p, os.stat(p).st_mode & ~(stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH))
        self.addCleanup(lambda: [os.chmod(os.path.join(t, n), 0o755)
                                 for t, ds, _ in os.walk(src) for n in ds + [""]])
        os.makedirs(build_dir)
        if prefix:
            shutil.chown(build_dir, "nobody")
        return prefix


class CMakeBuilds(Builds):
    def configure(self, src, generator, *options, trelm="installed"):
        """Configures src in its build folder; returns the build command and folder."""
        tool = {"Ninja": "ninja", "Ninja Multi-Config": "ninja", "Unix Makefiles": "make"}[generator]
        if not shutil.which(tool):
            self.skipTest(tool + " not found")
        build = src + "-build"
        where = ("-DTRELM_SOURCE_DIR=" + ROOT if trelm == "source tree"
                 else "-DCMAKE_PREFIX_PATH=" + PREFIX)
        run([CMAKE, "-S", src, "-B", build, "-G", generator, "-DCMAKE_CXX_COMPILER=" + CXX, where]
            + list(options))
        return [CMAKE, "--build", build, "--parallel", "4"], build

    def test_steps(self):
        for generator, trelm in [("Ninja", "installed"), ("Unix Makefiles", "installed"),
                                 ("Ninja", "source tree")]:
            with self.subTest(generator=generator, trelm=trelm):
                src = self.fresh_copy()
                command, build = self.configure(src, generator, trelm=trelm)
                self.check_steps(command, src, os.path.join(src, "greeting.HPP"),
                                 os.path.join(build, "CMakeFiles"), os.path.join(build, "greet"),
                                 [src, build], configured=trelm == "installed")

    def test_one_target_from_a_clean_tree(self):
        """The object library report includes the header of core's section;
        built alone, it still waits for the header."""
        for generator in CMAKE_GENERATORS + ["Ninja Multi-Config"]:
            with self.subTest(generator=generator):
                src = self.fresh_copy()
                command, build = self.configure(src, generator)
                run(command + ["--target", "report"])
                self.assertEqual(set(objects(os.path.join(build, "CMakeFiles"))), {"report"})

    def test_deleted_header_comes_back(self):
        for generator in CMAKE_GENERATORS:
            with self.subTest(generator=generator):
                src = self.fresh_copy()
                command, build = self.configure(src, generator)
                self.check_deleted_header(command, os.path.join(src, "greeting.HPP"),
                                          os.path.join(build, "greet"))

    def test_unclosed_section_stops_the_build_until_mended(self):
        for generator in CMAKE_GENERATORS:
            with self.subTest(generator=generator):
                src = self.fresh_copy()
                command, _ = self.configure(src, generator)
                self.check_unclosed_section(
                    command, src, os.path.join(src, "greeting.HPP"),
                    b"%s/greeting.cpp:6: error: the section that starts here has no $HPP:End line"
                    % src.encode())

    def test_read_only_source_tree(self):
        """Current headers build, clean keeps them; a stale one stops the
        build with trelm's report."""
        for generator in CMAKE_GENERATORS:
            with self.subTest(generator=generator):
                src = self.fresh_copy()
                header = os.path.join(src, "greeting.HPP")
                run([os.path.join(PREFIX, "bin/trelm"), os.path.join(src, "greeting.cpp")], cwd=self.dir)
                as_user = self.read_only_tree(src, src + "-build")
                user_env = dict(ENV, HOME=src + "-build")
                build = [CMAKE, "--build", src + "-build"]
                run(as_user + [CMAKE, "-S", src, "-B", src + "-build", "-G", generator,
                               "-DCMAKE_CXX_COMPILER=" + CXX, "-DCMAKE_PREFIX_PATH=" + PREFIX],
                    env=user_env)
                run(as_user + build, env=user_env)
                run(as_user + build + ["--target", "clean"], env=user_env)
                self.assertTrue(os.path.isfile(header))
                run(as_user + build, env=user_env)
                source = os.path.join(src, "greeting.cpp")
                os.chmod(source, 0o644)
                edit(source, *INSIDE, newest=os.stat(header).st_mtime_ns)
                os.chmod(source, 0o444)
                status, log = run(as_user + build, check=False, env=user_env)
                self.assertNotEqual(status, 0, log)
                self.assertIn(b'Can\'t update header file for "%s"' % source.encode(), log)
                self.assertNotIn(b"No such file", log)


    def configure_c(self, src, build, *prefix, env=None):
        """Configures the C project, whose policies are those of CMake 3.5,
        with Ninja; returns the output."""
        if not shutil.which("ninja"):
            self.skipTest("ninja not found")
        return run(list(prefix) + [CMAKE, "-S", src, "-B", build, "-G", "Ninja",
                                   "-DCMAKE_PREFIX_PATH=" + PREFIX], env=env)

    def test_c_project_in_folders(self):
        """C89 sections, compiled with -std=c89 -pedantic-errors, in two
        libraries used by a program and a test."""
        src = self.fresh_copy(C_CONSUMER)
        build = src + "-build"
        log = self.configure_c(src, build)
        self.assertNotIn(b"CMake Warning", log)
        self.check_c_steps([CMAKE, "--build", build, "--parallel", "4"], src, build,
                           [os.path.join(build, "blocks"), os.path.join(build, "check")],
                           [src, build])

    def test_old_policies_read_only_tree_no_op(self):
        """A project of cmake_minimum_required(VERSION 3.5) whose tree is
        read-only, with its headers: no warning about CMP0116, and a build
        after a build runs nothing (Ninja read the dependency file that
        names the headers)."""
        src = self.fresh_copy(C_CONSUMER)
        run([os.path.join(PREFIX, "bin/trelm"), os.path.join(src, "lib/common/pool.c"),
             os.path.join(src, "lib/common/error.c"), os.path.join(src, "lib/compress/compress.c")],
            cwd=self.dir)
        build = src + "-build"
        as_user = self.read_only_tree(src, build)
        env = dict(ENV, HOME=build)
        log = self.configure_c(src, build, *as_user, env=env)
        self.assertNotIn(b"CMP0116", log)
        self.assertNotIn(b"CMake Warning", log)
        run(as_user + ["ninja", "-C", build], env=env)
        self.assertEqual(run([os.path.join(build, "blocks")]), b"bound 14, error none\n")
        log = run(as_user + ["ninja", "-C", build, "-n", "-d", "explain"], env=env)
        self.assertEqual(log.decode().splitlines()[-1], "ninja: no work to do.", log)
        self.assertNotIn(b"ninja explain:", log)

    def test_read_only_checkout_without_headers(self):
        """A fresh read-only checkout, whose headers are not in version
        control: the build stops and says what to do."""
        src = self.fresh_copy(C_CONSUMER)
        build = src + "-build"
        as_user = self.read_only_tree(src, build)
        env = dict(ENV, HOME=build)
        self.configure_c(src, build, *as_user, env=env)
        status, log = run(as_user + ["ninja", "-C", build, "-k", "0"], check=False, env=env)
        self.assertNotEqual(status, 0, log)
        self.assertIn(b'Can\'t update header file for "%s/lib/common/pool.c"' % src.encode(), log)
        self.assertIn(b"%s/lib/common/pool.HPP is missing, and the build cannot write to its "
                      b"folder. A read-only source tree needs its headers shipped with it (as in a "
                      b"release tarball); or build from a writable copy." % src.encode(),
                      normalized(log))


    def folders_project(self, name, folders):
        """A project of one library per folder, each with one section, whose
        source includes the header of the next folder's; returns its folder."""
        src = os.path.join(self.dir, name)
        for k in range(folders):
            os.makedirs(os.path.join(src, "f%02d" % k))
            with open(os.path.join(src, "f%02d" % k, "a.cpp"), "w") as f:
                f.write('#include "f%02d/a.HPP"\n#include "f%02d/a.HPP"\n'
                        "#if 0 // $HPP:Start\nint f%02d();\n#endif // $HPP:End\n"
                        "int f%02d() { return %d; }\n" % (k, (k + 1) % folders, k, k, k))
            with open(os.path.join(src, "f%02d" % k, "CMakeLists.txt"), "w") as f:
                f.write("add_library(f%02d STATIC a.cpp)\ntrelm_add_headers(f%02d a.cpp)\n" % (k, k))
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.21)\nproject(folders CXX)\n"
                    "find_package(trelm REQUIRED)\ninclude_directories(.)\n"
                    + "".join("add_subdirectory(f%02d)\n" % k for k in range(folders)))
        return src

    def test_build_graph_grows_with_the_project(self):
        """Each library waits for trelm_headers alone, which waits for every
        step: a step is named as often in build.ninja however many
        libraries there are, and one library built alone from a clean tree
        still finds the header of another folder's section."""
        named = {}
        for folders in (3, 12):
            src = self.folders_project("folders%d" % folders, folders)
            command, build = self.configure(src, "Ninja")
            with open(os.path.join(build, "build.ninja")) as f:
                graph = f.read()
            named[folders] = len(re.findall(r"\btrelm_headers_f00\b", graph))
            order = re.search(r"^build cmake_object_order_depends_target_f01: .*$", graph, re.M)
            self.assertEqual(order.group(0),
                             "build cmake_object_order_depends_target_f01: phony || trelm_headers")
            for k in range(folders):
                os.remove(os.path.join(src, "f%02d" % k, "a.HPP"))
            run(command + ["--target", "f01"])
            self.assertTrue(os.path.isfile(os.path.join(src, "f02", "a.HPP")))
        self.assertEqual(named[12], named[3])

    def test_reconfigure_makes_headers_only_for_new_sections(self):
        """A configure after the first leaves the headers it made alone, even
        a stale one, which the build brings up to date; a section declared
        since gets its header."""
        src = self.fresh_copy()
        _, build = self.configure(src, "Ninja")
        header = os.path.join(src, "greeting.HPP")
        with open(header, "rb") as f:
            made = f.read()
        kept = os.stat(header).st_mtime_ns
        edit(os.path.join(src, "greeting.cpp"), *INSIDE, newest=kept)
        with open(os.path.join(src, "extra.cpp"), "w") as f:
            f.write("// $HPP:Start\nint extra();\n// $HPP:End\nint extra() { return 0; }\n")
        with open(os.path.join(src, "CMakeLists.txt"), "a") as f:
            f.write("add_library(extra STATIC extra.cpp)\ntrelm_add_headers(extra extra.cpp)\n")
        run([CMAKE, "-S", src, "-B", build])
        self.assertEqual(os.stat(header).st_mtime_ns, kept)
        with open(os.path.join(src, "extra.HPP"), "rb") as f:
            self.assertEqual(f.read(), b"int extra();\n")
        run([CMAKE, "--build", build])
        with open(header, "rb") as f:
            self.assertEqual(f.read(), made.replace(b"int greeting_count();\n",
                                                    b"int greeting_count();\nint unused();\n"))

    def test_read_only_and_writable_folders_in_one_tree(self):
        """The folders' permissions, read at once for the whole project,
        each decide for their own headers: clean removes those of the
        writable folder and keeps those of the read-only one."""
        prefix, reason = other_user()
        if prefix is None:
            self.skipTest(reason)
        if not shutil.which("ninja"):
            self.skipTest("ninja not found")
        src = self.fresh_copy(C_CONSUMER)
        common = os.path.join(src, "lib/common")
        run([os.path.join(PREFIX, "bin/trelm"), "pool.c", "error.c"], cwd=common)
        build = src + "-build"
        os.makedirs(build)
        if prefix:
            shutil.chown(build, "nobody")
            os.chmod(os.path.join(src, "lib/compress"), 0o777)
        else:
            os.chmod(common, 0o555)
            self.addCleanup(os.chmod, common, 0o755)
        env = dict(ENV, HOME=build)
        self.configure_c(src, build, *prefix, env=env)
        run(prefix + ["ninja", "-C", build], env=env)
        run(prefix + ["ninja", "-C", build, "clean"], env=env)
        self.assertEqual(sorted(n for n in os.listdir(common) if n.endswith(".HPP")),
                         ["error.HPP", "pool.HPP"])
        self.assertFalse(os.path.exists(os.path.join(src, "lib/compress/compress.HPP")))

    def test_trelm_found_in_a_subdirectory(self):
        """find_package(trelm) in lib/ alone, whose imported targets the
        top-level directory does not see: the steps, made there, still run
        the installed trelm, at configure time and in the build."""
        src = self.fresh_copy(C_CONSUMER)
        for path, old, new in [("CMakeLists.txt", "find_package(trelm REQUIRED)\n", ""),
                               ("lib/CMakeLists.txt", "", "find_package(trelm REQUIRED)\n")]:
            with open(os.path.join(src, path)) as f:
                text = f.read()
            self.assertIn(old, text)
            with open(os.path.join(src, path), "w") as f:
                f.write(new + text.replace(old, "", 1))
        build = src + "-build"
        self.configure_c(src, build)
        self.assertTrue(os.path.isfile(os.path.join(src, "lib/compress/compress.HPP")))
        os.remove(os.path.join(src, "lib/compress/compress.HPP"))
        run(["ninja", "-C", build])
        self.assertEqual(run([os.path.join(build, "blocks")]), b"bound 14, error none\n")

    def test_step_reads_its_arguments_from_a_file(self):
        """The step's command names the file of its arguments, which a
        configure that changes nothing in the step leaves alone, so the
        build after it runs nothing; a source added to the step or taken
        out of it rewrites the file and runs the step, even a source older
        than the stamp."""
        for generator in CMAKE_GENERATORS:
            with self.subTest(generator=generator):
                src = self.fresh_copy()
                with open(os.path.join(src, "extra.cpp"), "w") as f:
                    f.write("// $HPP:Start\nint extra();\n// $HPP:End\n")
                lists = os.path.join(src, "CMakeLists.txt")
                with open(lists) as f:
                    declared = f.read()
                command, build = self.configure(src, generator)
                arguments = os.path.join(build, "trelm_headers", "core.args")
                stamp = os.path.join(build, "trelm_headers", "core.stamp")
                run(command)
                with open(arguments, "rb") as f:
                    self.assertEqual(f.read(), b"--private\n%s/trelm_headers\n--stamp\n%s\n"
                                     b"%s--\n%s/greeting.cpp\n"
                                     % (build.encode(), stamp.encode(),
                                        b"--depfile\n%s/trelm_headers/core.d\n--watch\n%s/"
                                        b"greeting.HPP\n" % (build.encode(), src.encode())
                                        if generator == "Unix Makefiles" else b"",
                                        src.encode()))
                kept = (os.stat(arguments).st_ino, os.stat(arguments).st_mtime_ns)
                run([CMAKE, "-S", src, "-B", build])
                self.assertEqual((os.stat(arguments).st_ino, os.stat(arguments).st_mtime_ns), kept)
                before = dates(src, build)
                log = run(command)
                self.assertEqual(sorted(p for p, d in dates(src, build).items()
                                        if before.get(p) != d), [], log)
                for text, named in [(declared + "trelm_add_headers(core extra.cpp)\n", True),
                                    (declared, False)]:
                    with open(lists, "w") as f:
                        f.write(text)
                    ran = os.stat(stamp).st_mtime_ns
                    log = run(command)
                    self.assertNotEqual(os.stat(stamp).st_mtime_ns, ran, log)
                    with open(arguments, "rb") as f:
                        self.assertEqual(b"/extra.cpp\n" in f.read(), named)

    def test_step_of_ten_thousand_sections(self):
        """Its sources' names, 2.5 MB, pass the limit of the arguments of a
        command (2 MiB) and that of one argument (128 KiB): the configure
        run, in pieces side by side, and the build make every header, the
        step's command line as short as for one source, which build.ninja
        names once.  The first source's section is never closed, which the
        configure says, whichever piece it is in."""
        if not shutil.which("ninja"):
            self.skipTest("ninja not found")
        src = os.path.join(self.dir, "many")
        folder = os.path.join(src, "sections" + " and more sections" * 12)
        os.makedirs(folder)
        headers = []
        for i in range(10000):
            with open(os.path.join(folder, "unit%05d.cpp" % i), "w") as f:
                f.write("// $HPP:Start\nint unit%05d();\n// $HPP:End\n" % i)
            headers.append(os.path.join(folder, "unit%05d.HPP" % i))
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.21)\nproject(many NONE)\n"
                    "find_package(trelm REQUIRED)\nfile(GLOB units [[%s/*.cpp]])\n"
                    "trelm_add_headers(many ${units})\n" % os.path.basename(folder))
        first = os.path.join(folder, "unit00000.cpp")
        with open(first, "w") as f:
            f.write("// $HPP:Start\nint unit00000();\n")
        build = src + "-build"
        log = run([CMAKE, "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + PREFIX])
        self.assertIn(b"-- trelm: not every header of trelm_headers_many could be made now", log)
        self.assertEqual([h for h in headers if not os.path.exists(h)], [headers[0]])
        with open(first, "a") as f:
            f.write("// $HPP:End\n")
        for h in headers[2::2]:
            os.remove(h)
        run([CMAKE, "--build", build, "--target", "trelm_headers"])
        self.assertEqual([h for h in headers if not os.path.exists(h)], [])
        with open(headers[-2], "rb") as f:
            self.assertEqual(f.read(), b"int unit09998();\n")
        with open(os.path.join(build, "build.ninja")) as f:
            graph = f.read()
        self.assertGreater(len(folder) * 10000, 2 << 20)
        self.assertEqual(graph.count("/unit00001.cpp"), 1)
        command, = re.findall(r"^  COMMAND = .*trelm-step.*$", graph, re.M)
        self.assertLess(len(command), 1000, command[:1000])

class MakeExample(Builds):
    """examples/make, with the installed trelm.mk."""

    def setUp(self):
        super().setUp()
        if not shutil.which("make"):
            self.skipTest("make not found")
        self.src = self.fresh_copy(os.path.join(ROOT, "examples/make"))
        self.command = ["make", "-j4", "CXX=" + CXX, "TRELM=" + os.path.join(PREFIX, "bin/trelm"),
                        "TRELM_STEP=" + os.path.join(PREFIX, "bin/trelm-step"),
                        "TRELM_MK=" + os.path.join(PREFIX, "share/trelm/trelm.mk")]

    def test_steps(self):
        self.check_steps(self.command, self.src, os.path.join(self.src, "greeting.HPP"), self.src,
                         os.path.join(self.src, "greet"), [self.src], cwd=self.src)

    def test_make_q_and_n_over_report_after_trelm_kept_a_header(self):
        """What doc/builds.md says: after an edit outside the section, trelm
        left the header's date alone, so the header is older than its stamp
        and looks out of date to make -q and make -n; a real make runs
        nothing."""
        run(self.command, cwd=self.src)
        header = os.path.join(self.src, "greeting.HPP")
        edit(os.path.join(self.src, "greeting.cpp"), "return 1;", "return 2;",
             newest=os.stat(header).st_mtime_ns)
        run(self.command, cwd=self.src)
        self.assertEqual(run(self.command + ["-q"], cwd=self.src, check=False)[0], 1)
        planned = run(self.command + ["-n"], cwd=self.src).decode()
        self.assertIn("-c -o main.o main.cpp", planned)
        self.assertNotIn("trelm", planned)
        self.assertEqual(run(self.command, cwd=self.src), b"make: 'greet' is up to date.\n")

    def test_deleted_header_comes_back(self):
        self.check_deleted_header(self.command, os.path.join(self.src, "greeting.HPP"),
                                  os.path.join(self.src, "greet"), cwd=self.src)

    def test_unclosed_section_stops_the_build_until_mended(self):
        run(self.command, cwd=self.src)
        self.check_unclosed_section(
            self.command, self.src, os.path.join(self.src, "greeting.HPP"),
            b"greeting.cpp:6: error: the section that starts here has no $HPP:End line",
            cwd=self.src, unchanged=[os.path.join(self.src, "greeting.trelm-stamp")])

    def test_clean(self):
        """clean, through trelm-clean, leaves the sources alone."""
        sources = sorted(os.listdir(self.src))
        run(self.command, cwd=self.src)
        run(self.command + ["clean"], cwd=self.src)
        self.assertEqual(sorted(os.listdir(self.src)), sources)


class MakeFolders(Builds):
    """The C project's make build: make -j at the top runs the Makefiles of
    lib/, programs/ and tests/ at once, each including trelm.mk for the same
    sources, which programs/ and tests/ name as ../lib/...; their dependency
    files name the headers as compress/../common/pool.HPP and
    ../lib//common/pool.HPP."""

    def setUp(self):
        super().setUp()
        if not shutil.which("make"):
            self.skipTest("make not found")
        self.trelm_mk = os.path.join(PREFIX, "share/trelm/trelm.mk")
        self.src = self.fresh_copy(C_CONSUMER)
        self.command = ["make", "-j4", "TRELM=" + os.path.join(PREFIX, "bin/trelm"),
                        "TRELM_STEP=" + os.path.join(PREFIX, "bin/trelm-step"),
                        "TRELM_MK=" + self.trelm_mk]

    def test_steps(self):
        """With a trelm slowed down, as on a busy machine: make has looked at
        every name of a header before trelm is done with it."""
        slow = os.path.join(self.dir, "slow-trelm")
        with open(slow, "w") as f:
            f.write('#!/bin/sh\nsleep 0.1\nexec "%s" "$@"\n' % os.path.join(PREFIX, "bin/trelm"))
        os.chmod(slow, 0o755)
        command = ["make", "-j4", "TRELM=" + slow,
                   "TRELM_STEP=" + os.path.join(PREFIX, "bin/trelm-step"), "TRELM_MK=" + self.trelm_mk]
        self.check_c_steps(command, self.src, self.src,
                           [os.path.join(self.src, "programs/blocks"),
                            os.path.join(self.src, "tests/check")],
                           [self.src], cwd=self.src, by_folder=True)

    def test_deleted_header_comes_back(self):
        run(self.command, cwd=self.src)
        header = os.path.join(self.src, "lib/common/pool.HPP")
        with open(header, "rb") as f:
            made = f.read()
        os.remove(header)
        run(self.command, cwd=self.src)
        with open(header, "rb") as f:
            self.assertEqual(f.read(), made)

    def test_trelm_clean(self):
        """trelm-clean in lib/ removes the headers and stamps of lib's sources."""
        run(self.command, cwd=self.src)
        run(self.command + ["-C", "lib", "trelm-clean"], cwd=self.src)
        for name in ("common/pool", "common/error", "compress/compress"):
            for suffix in (".HPP", ".trelm-stamp"):
                with self.subTest(file=name + suffix):
                    self.assertFalse(os.path.exists(os.path.join(self.src, "lib", name + suffix)))
        self.assertTrue(os.path.isfile(os.path.join(self.src, "lib/common/pool.c")))
        self.assertTrue(os.path.isfile(os.path.join(self.src, "lib/libcompress.a")))

    def test_includer_keeps_its_goal_and_expansion(self):
        """Makefiles that include trelm.mk before and after their first rule:
        make's default goal stays theirs, and $$ in a prerequisite after the
        include stays a plain $ (no .SECONDEXPANSION)."""
        with open(os.path.join(self.dir, "a.c"), "wb") as f:
            f.write(b"#if 0 /* $HPP:Start */\nint a(void);\n#endif /* $HPP:End */\n")
        include = "TRELM_SOURCES := a.c\ninclude %s\n" % self.trelm_mk
        probe = "probe: $$@.in ; @echo '$^'\n%.in: ;\n"
        cases = [
            ("included before the first rule", include + "first: ; @echo first\n" + probe,
             [], b"first\n"),
            ("included after the first rule", "first: ; @echo first\n" + include + probe,
             [], b"first\n"),
            ("a prerequisite with $$ after it", include + probe, ["probe"], b"$@.in\n"),
        ]
        for what, text, goals, output in cases:
            with self.subTest(what):
                makefile = os.path.join(self.dir, "probe.mk")
                with open(makefile, "w") as f:
                    f.write(text)
                self.assertEqual(run(["make", "-s", "-f", makefile] + goals, cwd=self.dir), output)


class MesonBuilds(Builds):
    """The consumer's meson.build, with the installed trelm and trelm-step
    on PATH and nothing copied into the project."""

    def setUp(self):
        super().setUp()
        for tool in ("meson", "ninja"):
            if not shutil.which(tool):
                self.skipTest(tool + " not found")
        self.env = dict(ENV, PATH=os.pathsep.join([os.path.join(PREFIX, "bin"),
                                                   ENV.get("PATH", "")]), CXX=CXX)
        self.build_env = self.env

    def project(self, project=CONSUMER):
        return self.fresh_copy(project)

    def setup(self, src, *prefix):
        """Sets up src's build folder; returns the build command, the folder
        and meson's output."""
        build = src + "-build"
        log = run(list(prefix) + ["meson", "setup", "--prefix", src + "-installed", build, src],
                  env=dict(self.env, HOME=build) if prefix else self.env)
        return ["ninja", "-C", build], build, log

    def test_steps(self):
        src = self.project()
        command, build, _ = self.setup(src)
        self.check_steps(command, src, os.path.join(build, "greeting.HPP"), build,
                         os.path.join(build, "greet"), [src, build], configured=True)

    def test_install_and_deleted_header(self):
        src = self.project()
        command, build, _ = self.setup(src)
        self.check_deleted_header(command, os.path.join(build, "greeting.HPP"),
                                  os.path.join(build, "greet"))
        run(["meson", "install", "-C", build], env=self.env)
        with open(os.path.join(build, "greeting.HPP"), "rb") as made, \
                open(os.path.join(src + "-installed", "include/greeting.HPP"), "rb") as installed:
            self.assertEqual(installed.read(), made.read())

    def test_unclosed_section_stops_the_build_until_mended(self):
        src = self.project()
        command, build, _ = self.setup(src)
        run(command, env=self.env)
        header = os.path.join(build, "greeting.HPP")
        self.check_unclosed_section(
            command, src, header,
            b"%s:6: error: the section that starts here has no $HPP:End line"
            % os.path.relpath(os.path.join(src, "greeting.cpp"), build).encode(),
            unchanged=[header])

    def test_read_only_source_tree(self):
        src = self.project()
        as_user = self.read_only_tree(src, src + "-build")
        command, build, _ = self.setup(src, *as_user)
        env = dict(self.env, HOME=build)
        run(as_user + command, env=env)
        self.assertEqual(run([os.path.join(build, "greet")]), b"hello\n1 greeting\n")
        status, log = run(as_user + command + ["-n", "-d", "explain"], check=False, env=env)
        self.assertEqual((status, b"no work to do" in log), (0, True), log)

    def test_stale_header_in_the_source_tree_stops_the_build(self):
        """#include "greeting.HPP" would find it before the build's own."""
        src = self.project()
        with open(os.path.join(src, "greeting.HPP"), "wb") as f:
            f.write(b"#pragma once\nconst char *greeting();\n")
        command, build, _ = self.setup(src)
        status, log = run(command, check=False, env=self.env)
        self.assertNotEqual(status, 0, log)
        self.assertIn(b"greeting.HPP differs from the section of", log)
        self.assertFalse(os.path.exists(os.path.join(build, "greeting.HPP")))

    def test_folders(self):
        """The C project: a step per folder, mirrored in the build folder;
        libraries that take the headers through declare_dependency; a header
        that includes its neighbour in the source tree; no warning for a
        project that asks for Meson 0.51."""
        src = self.project(C_CONSUMER)
        command, build, log = self.setup(src)
        self.assertNotIn(b"WARNING", log)
        self.check_c_steps(command, src, build, [os.path.join(build, "programs/blocks")],
                           [src, build])

    def test_setup_again_from_the_build(self):
        """A meson.build edit sets up again from within Ninja, whose setup
        runs the header steps through a Ninja of its own: the build goes on,
        a header removed meanwhile is made again, once, and only its
        includers are compiled again."""
        src = self.project(C_CONSUMER)
        command, build, _ = self.setup(src)
        run(command, env=self.env)
        old = objects(build)
        header = os.path.join(build, "lib/common/pool.HPP")
        os.remove(header)
        edit(os.path.join(src, "meson.build"), "subdir('programs')", "subdir('programs')\n",
             newest=max(d for d, _ in dates(src, build).values()))
        log = run(command, env=self.env)
        self.assertIn(b"trelm-meson-setup", log)
        self.assertNotIn(b"Generating lib/common/common_headers", log)
        self.assertTrue(os.path.isfile(header), log)
        self.assertEqual({k for k, d in objects(build).items() if old.get(k) != d},
                         {"pool", "compress"}, log)
        status, log = run(command + ["-n", "-d", "explain"], check=False, env=self.env)
        self.assertEqual((status, b"no work to do" in log), (0, True), log)

    def test_stale_header_beside_a_step_that_does_not_run(self):
        """The field trial's case: after a build, a stale pool.HPP appears in
        lib/common of the source tree, where compress.c's #include
        "../common/pool.HPP" would find it.  No source of that step changed,
        yet the next build stops with a sentence naming the file, and
        compress.c is not compiled against it."""
        src = self.project(C_CONSUMER)
        command, build, _ = self.setup(src)
        run(command, env=self.env)
        stale = os.path.join(src, "lib/common/pool.HPP")
        with open(stale, "wb") as f:
            f.write(b"int stale;\n")
        edit(os.path.join(src, "lib/compress/compress.c"), "{", "{ ", newest=os.stat(stale).st_mtime_ns)
        old = objects(build)
        status, log = run(command, check=False, env=self.env)
        self.assertNotEqual(status, 0, log)
        self.assertIn(b"trelm-step: ../%s/lib/common/pool.HPP differs from the section of "
                      b"../%s/lib/common/pool.c and would be included in place of "
                      b"lib/common/pool.HPP: remove it" % ((os.path.basename(src).encode(),) * 2),
                      normalized(log))
        self.assertEqual({k for k, d in objects(build).items() if old.get(k) != d}, set(), log)
        os.remove(stale)
        run(command, env=self.env)
        self.assertEqual(run([os.path.join(build, "programs/blocks")]), b"bound 14, error none\n")

    def test_odd_files_at_an_in_tree_header_name(self):
        """A FIFO, a directory or a link beside greeting.cpp at greeting.HPP
        stops the build at once with a sentence; the FIFO is never opened."""
        cases = [("a FIFO", os.mkfifo), ("a directory", os.mkdir),
                 ("a symbolic link", lambda p: os.symlink("greeting.cpp", p))]
        for what, make in cases:
            with self.subTest(what):
                src = self.project()
                command, build, _ = self.setup(src)
                make(os.path.join(src, "greeting.HPP"))
                started = time.monotonic()
                status, log = run(command, check=False, env=self.env)
                self.assertLess(time.monotonic() - started, 20)
                self.assertNotEqual(status, 0, log)
                self.assertIn(b"trelm-step: ../%s/greeting.HPP is %s, at the name where an "
                              b"#include beside ../%s/greeting.cpp looks for its header first: "
                              b"remove it" % (os.path.basename(src).encode(), what.encode(),
                                              os.path.basename(src).encode()), normalized(log))

    def test_outputs_in_another_order(self):
        """The review's case: outputs listed in another order than their
        inputs stop the step before trelm runs, naming both; the same step
        at setup writes nothing either, and the setup goes on."""
        src = self.project(C_CONSUMER)
        path = os.path.join(src, "lib/common/meson.build")
        with open(path) as f:
            text = f.read()
        swapped = text.replace("output: ['pool.HPP', 'error.HPP']", "output: ['error.HPP', 'pool.HPP']")
        self.assertNotEqual(swapped, text)
        with open(path, "w") as f:
            f.write(swapped)
        command, build, _ = self.setup(src)
        status, log = run(command, check=False, env=self.env)
        self.assertNotEqual(status, 0, log)
        self.assertIn(b"trelm-step: the output lib/common/error.HPP is not the header of its "
                      b"source ../%s/lib/common/pool.c, which trelm names pool.HPP"
                      % os.path.basename(src).encode(), normalized(log))
        self.assertFalse(os.path.exists(os.path.join(build, "lib/common/error.HPP")))

    def test_pkg_config_under_a_prefix_with_a_space(self):
        """trelm installed under a prefix that holds a space, found through
        pkg-config alone, as doc/meson.md shows it: its trelm.pc names
        programs that Meson finds, with no warning for the Meson version the
        project asks for, and the project builds."""
        if not shutil.which("pkg-config"):
            self.skipTest("pkg-config not found")
        prefix = os.path.join(self.dir, "my tools")
        run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix])
        src = self.project()
        path = os.path.join(src, "meson.build")
        with open(path) as f:
            text = f.read()
        found = ("trelm_dep = dependency('trelm', native: true)\n"
                 "trelm = find_program(trelm_dep.get_variable(pkgconfig: 'trelm'))\n"
                 "trelm_step = find_program(trelm_dep.get_variable(pkgconfig: 'trelm_step'))\n")
        text = re.sub(r"trelm = find_program\('trelm'\)\ntrelm_step = find_program\('trelm-step'\)\n",
                      found, text)
        setup = "meson.add_postconf_script(trelm_dep.get_variable(pkgconfig: 'trelm_meson_setup'))"
        text = text.replace("meson.add_postconf_script('trelm-meson-setup')", setup)
        self.assertIn(found, text)
        self.assertIn(setup, text)
        with open(path, "w") as f:
            f.write(text)
        self.env = dict(self.env, PATH=ENV.get("PATH", ""),
                        PKG_CONFIG_PATH=os.path.join(prefix, "share/pkgconfig"))
        self.assertIsNone(shutil.which("trelm-step", path=self.env["PATH"]))
        command, build, log = self.setup(src)
        self.assertIn(b"%s/bin/trelm-step" % prefix.encode(), log)
        self.assertNotIn(b"WARNING", log)
        self.assertTrue(os.path.isfile(os.path.join(build, "greeting.HPP")))
        run(command, env=self.env)
        self.assertEqual(run([os.path.join(build, "greet")]), b"hello\n1 greeting\n")

    def test_installed_header_keeps_its_public_name(self):
        """compress.h, one line, includes the installed compress.HPP."""
        if not shutil.which("cc"):
            self.skipTest("cc not found")
        src = self.project(C_CONSUMER)
        command, build, _ = self.setup(src)
        run(command, env=self.env)
        run(["meson", "install", "-C", build], env=self.env)
        include = os.path.join(src + "-installed", "include")
        self.assertEqual(sorted(os.listdir(include)), ["compress.HPP", "compress.h"])
        user = os.path.join(self.dir, "user.c")
        with open(user, "w") as f:
            f.write("#include <compress.h>\nint main(void) { return compress_bound(0) != 4; }\n")
        run(["cc", "-std=c89", "-pedantic-errors", "-fsyntax-only", "-I", include, user])


def header_names():
    """The shared table of header names (tests/header_names.txt): (source, header)."""
    rows = []
    with open(os.path.join(ROOT, "tests/header_names.txt"), encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line and not line.startswith("#"):
                rows.append(tuple(line.split("\t")))
    return rows


def name_groups(key=os.path.normpath):
    """The table's rows in groups of which no two share a source or a header
    (by key), as one step may not make one header twice."""
    groups = []
    for source, header in header_names():
        for group in groups:
            if all(key(source) != key(s) and key(header) != key(h) for s, h in group):
                group.append((source, header))
                break
        else:
            groups.append([(source, header)])
    return groups


class NameTable(Builds):
    """The shared table of header names against the rule each build system
    keeps at configure time: trelm_add_headers, trelm.mk, and Meson's
    output names, which trelm-step holds to trelm's rule."""

    SECTION = b"#if 0 /* $HPP:Start */\nint f(void);\n#endif /* $HPP:End */\n"
    HEADER = b"int f(void);\n"

    def sources(self, group, folder):
        for source, _ in group:
            path = os.path.join(folder, source)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(self.SECTION)

    def check_headers(self, group, folder, log):
        for source, header in group:
            with self.subTest(source=source), open(os.path.join(folder, header), "rb") as f:
                self.assertEqual(f.read(), self.HEADER, log)

    def test_cmake(self):
        """Every name in one step per group, the headers written at configure
        time and by the build, with no other file written to find out
        whether a folder is writable: a file of the user's at the name the
        helper once used for that stays as it was."""
        if not shutil.which("ninja"):
            self.skipTest("ninja not found")
        for i, group in enumerate(name_groups()):
            src = os.path.join(self.dir, "cmake%d" % i)
            self.sources(group, src)
            mine = os.path.join(src, ".trelm-probe")
            with open(mine, "wb") as f:
                f.write(b"mine\n")
            with open(os.path.join(src, "CMakeLists.txt"), "w", encoding="utf-8") as f:
                f.write("cmake_minimum_required(VERSION 3.21)\nproject(names NONE)\n"
                        "find_package(trelm REQUIRED)\ntrelm_add_headers(names %s)\n"
                        % " ".join("[=[%s]=]" % s for s, _ in group))
            kept = (os.stat(mine).st_ino, os.stat(mine).st_mtime_ns)
            names = set(os.listdir(src)) | {os.path.normpath(h).split(os.sep)[0]
                                            for _, h in group}
            build = src + "-build"
            log = run([CMAKE, "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + PREFIX])
            self.assertEqual((os.stat(mine).st_ino, os.stat(mine).st_mtime_ns), kept)
            self.assertEqual(set(os.listdir(src)), names)
            self.check_headers(group, src, log)
            log = run([CMAKE, "--build", build, "--target", "trelm_headers_names"])
            self.check_headers(group, src, log)
            with open(mine, "rb") as f:
                self.assertEqual(f.read(), b"mine\n")

    def test_cmake_refuses_a_line_end(self):
        src = self.fresh_copy()
        with open(os.path.join(src, "CMakeLists.txt"), "a") as f:
            f.write('trelm_add_headers(core "a\\nb.cpp")\n')
        status, log = run([CMAKE, "-S", src, "-B", src + "-build", "-G", "Ninja",
                           "-DCMAKE_CXX_COMPILER=" + CXX, "-DCMAKE_PREFIX_PATH=" + PREFIX],
                          check=False)
        self.assertNotEqual(status, 0, log)
        self.assertIn(b"holds a line end, which no dependency file can name: rename the file",
                      normalized(log))

    def test_make(self):
        """make names no file with a space: those rows are left out.  A name
        with a $ stops make with a sentence."""
        for tool in ("make", "pkg-config"):
            if not shutil.which(tool):
                self.skipTest(tool + " not found")
        refused = [(s, "$") for s, _ in header_names() if "$" in s]
        self.assertNotEqual(refused, [])
        refused += [("a;b.c", ";"), ("50%.c", "%")]
        for source, character in refused:
            with self.subTest(source=source):
                with open(os.path.join(self.dir, "Makefile"), "w", encoding="utf-8") as f:
                    f.write("TRELM_SOURCES := %s\ninclude %s\n" % (
                        source.replace("$", "$$"), os.path.join(PREFIX, "share/trelm/trelm.mk")))
                status, log = run(["make"], cwd=self.dir, check=False)
                self.assertNotEqual(status, 0, log)
                self.assertIn(b"trelm.mk: the source name %s holds a %s, which make cannot use "
                              b"in a rule: rename the file" % (source.encode(), character.encode()),
                              log)
        for i, group in enumerate(name_groups()):
            group = [(s, h) for s, h in group if " " not in s and "$" not in s]
            folder = os.path.join(self.dir, "make%d" % i)
            self.sources(group, folder)
            # trelm.mk, trelm and trelm-step found through trelm.pc.
            with open(os.path.join(folder, "Makefile"), "w", encoding="utf-8") as f:
                f.write("TRELM := $(shell pkg-config --variable=trelm trelm)\n"
                        "TRELM_STEP := $(shell pkg-config --variable=trelm_step trelm)\n"
                        "TRELM_SOURCES := %s\n"
                        "include $(shell pkg-config --variable=trelm_mk trelm)\n"
                        "all: $(TRELM_HEADERS)\n" % " ".join(s for s, _ in group))
            log = run(["make"], cwd=folder,
                      env=dict(ENV, PKG_CONFIG_PATH=os.path.join(PREFIX, "share/pkgconfig")))
            self.check_headers(group, folder, log)

    def test_meson(self):
        """Meson names an output @BASENAME@.HPP by its own rule, which keeps
        the name of a dot file whole: trelm-step stops that step with a
        sentence.  The outputs of a folder must differ by their file names."""
        for tool in ("meson", "ninja"):
            if not shutil.which(tool):
                self.skipTest(tool + " not found")
        if not shutil.which("pkg-config"):
            self.skipTest("pkg-config not found")
        env = dict(ENV, PKG_CONFIG_PATH=os.path.join(PREFIX, "share/pkgconfig"))
        for i, group in enumerate(name_groups(key=os.path.basename)):
            src = os.path.join(self.dir, "meson%d" % i)
            self.sources(group, src)
            with open(os.path.join(src, "meson.build"), "w", encoding="utf-8") as f:
                # trelm and trelm-step found through trelm.pc.
                f.write("project('names', meson_version: '>=0.51')\n"
                        "trelm_dep = dependency('trelm', native: true)\n"
                        "trelm = find_program(trelm_dep.get_variable(pkgconfig: 'trelm'))\n"
                        "trelm_step = find_program(trelm_dep.get_variable(pkgconfig: "
                        "'trelm_step'))\n")
                for n, (source, _) in enumerate(group):
                    f.write("custom_target('h%d', input: '%s', output: '@BASENAME@.HPP',\n"
                            "  command: [trelm_step, '--trelm', trelm, '--outputs', '@OUTPUT@',"
                            " '--', '@INPUT@'])\n" % (n, source.replace("'", "\\'")))
            build = src + "-build"
            run(["meson", "setup", build, src], env=env)
            for source, header in group:
                with self.subTest(source=source):
                    output = os.path.splitext(os.path.basename(source))[0] + ".HPP"
                    status, log = run(["ninja", "-C", build, "--", output], check=False, env=env)
                    if output == os.path.basename(header):
                        self.assertEqual(status, 0, log)
                        with open(os.path.join(build, output), "rb") as f:
                            self.assertEqual(f.read(), self.HEADER)
                    else:
                        self.assertNotEqual(status, 0, log)
                        self.assertIn(("trelm-step: the output %s is not the header of its "
                                       "source %s, which trelm names %s" % (
                                           output, os.path.relpath(os.path.join(src, source),
                                                                   build),
                                           os.path.basename(header))).encode(),
                                      normalized(log))


class CForm(unittest.TestCase):
    """The markers in C comments, for C89 and old compilers."""

    def test_readme_and_man_page_show_it_and_it_compiles_as_c89(self):
        cc = shutil.which("cc")
        if not cc:
            self.skipTest("cc not found")
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            blocks = re.findall(r"^```c\n(.*?)^```", f.read(), re.M | re.S)
        c_form = [b for b in blocks if "#if 0 /* $HPP:Start */\n" in b]
        self.assertEqual(len(c_form), 1, "one ```c block with the C form in the README")
        with open(os.path.join(ROOT, "doc/trelm.1"), encoding="utf-8") as f:
            page = f.read().splitlines()
        self.assertIn("#if 0 /* $HPP:Start */", page)
        self.assertIn("#endif /* $HPP:End */", page)
        # The README's example, and the same with C++ comments, which C89 refuses.
        # Each case: the source, and the compiler's error (None: it compiles).
        cases = [("C form", c_form[0], None),
                 ("C++ comments", c_form[0].replace("/* $HPP:Start */", "// $HPP:Start")
                  .replace("/* $HPP:End */", "// $HPP:End"), b"operator '/' has no right operand")]
        for what, text, error in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                source = os.path.join(tmp, "pool.c")
                with open(source, "w") as f:
                    f.write(text)
                run([os.path.join(PREFIX, "bin/trelm"), source], cwd=tmp)
                self.assertTrue(os.path.isfile(os.path.join(tmp, "pool.HPP")))
                got, log = run([cc, "-std=c89", "-pedantic-errors", "-c", "-o",
                                os.path.join(tmp, "pool.o"), source], check=False)
                self.assertEqual(got != 0, error is not None, log)
                if error:
                    self.assertIn(error, log)


class PreCommitHook(unittest.TestCase):
    """.pre-commit-hooks.yaml, tried with pre-commit try-repo on a scratch
    repository, the trelm under test on PATH."""

    SECTION = b"#if 0 /* $HPP:Start */\nint f(void);\n#endif /* $HPP:End */\nint f(void) { return 0; }\n"
    HEADER = b"int f(void);\n"

    def setUp(self):
        for tool in ("pre-commit", "git"):
            if not shutil.which(tool):
                self.skipTest(tool + " not found")
        if run(["git", "-C", ROOT, "rev-parse", "--git-dir"], check=False)[0] != 0:
            self.skipTest("trelm's sources are not a git repository")
        self.dir = tempfile.mkdtemp(prefix="trelm-pre-commit-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.env = dict(ENV, PATH=os.path.join(PREFIX, "bin") + os.pathsep + ENV.get("PATH", ""),
                        PRE_COMMIT_HOME=os.path.join(self.dir, "home"),
                        GIT_AUTHOR_NAME="trelm test", GIT_AUTHOR_EMAIL="test@example.org",
                        GIT_COMMITTER_NAME="trelm test", GIT_COMMITTER_EMAIL="test@example.org",
                        GIT_CONFIG_NOSYSTEM="1", HOME=self.dir)

    def test_hook(self):
        """Each case: files written (and whether staged), the hook's status,
        the lines it prints, and the header files afterwards."""
        unclosed = b"#if 0 /* $HPP:Start */\nint f(void);\n"
        cases = [
            ("current header", {"a.cpp": (self.SECTION, True), "a.HPP": (self.HEADER, True)},
             0, [], {"a.HPP": self.HEADER}),
            ("no section", {"plain.c": (b"int g;\n", True)}, 0, [], {"plain.HPP": None}),
            ("new header", {"b.cc": (self.SECTION, True)}, 1,
             ["trelm wrote b.HPP: add it to the commit"], {"b.HPP": self.HEADER}),
            ("stale header", {"src/c.c": (self.SECTION, True), "src/c.HPP": (b"int old;\n", True)},
             1, ["trelm wrote src/c.HPP: add it to the commit"], {"src/c.HPP": self.HEADER}),
            ("unclosed section", {"d.c": (unclosed, True)}, 1,
             ['No $HPP:End section found in file "d.c"',
              "d.c:1: error: the section that starts here has no $HPP:End line"],
             {"d.HPP": None}),
            ("source not staged", {"e.cpp": (self.SECTION, False), "x.c": (b"int x;\n", True)},
             0, [], {"e.HPP": None}),
            ("not C or C++", {"notes.txt": (self.SECTION, True)}, 0, [], {"notes.HPP": None}),
            ("a header staged alone", {"f.HPP": (self.HEADER, True)}, 0, [], {"f.HPP": self.HEADER}),
            ("a header staged alone, its source current",
             {"g.c": (self.SECTION, False), "g.HPP": (self.HEADER, True)}, 0, [],
             {"g.HPP": self.HEADER}),
            ("a header edited by hand and staged alone",
             {"src/h.c": (self.SECTION, False), "src/h.HPP": (b"int f(int);\n", True)}, 1,
             ["trelm wrote src/h.HPP: add it to the commit"], {"src/h.HPP": self.HEADER}),
            ("a new header beside a section never closed",
             {"m.c": (self.SECTION, True), "n.c": (unclosed, True)}, 1,
             ['No $HPP:End section found in file "n.c"',
              "n.c:1: error: the section that starts here has no $HPP:End line",
              "trelm wrote m.HPP: add it to the commit"], {"m.HPP": self.HEADER, "n.HPP": None}),
            ("names with a space", {"my file.c": (self.SECTION, True),
                                    "sub dir/a b.HPP": (b"int old;\n", True),
                                    "sub dir/a b.cpp": (self.SECTION, False)}, 1,
             ["trelm wrote my file.HPP: add it to the commit",
              "trelm wrote sub dir/a b.HPP: add it to the commit"],
             {"my file.HPP": self.HEADER, "sub dir/a b.HPP": self.HEADER}),
            ("two staged sources with one header",
             {"k.c": (self.SECTION, True), "k.cpp": (self.SECTION, True)}, 1,
             ["trelm-step: k.c and k.cpp would both make the header k.HPP: rename one of them, "
              "or give them to steps of their own"], {"k.HPP": None}),
        ]
        for i, (what, files, status, lines, headers) in enumerate(cases):
            with self.subTest(what):
                repo = os.path.join(self.dir, "repo%d" % i)
                got, text, printed = self.try_hook(repo, files)
                self.assertEqual(got, status, text)
                self.assertEqual(printed, lines, text)
                for name, data in headers.items():
                    path = os.path.join(repo, name)
                    if data is None:
                        self.assertFalse(os.path.exists(path), name)
                    else:
                        with open(path, "rb") as f:
                            self.assertEqual(f.read(), data)

    def test_without_trelm_on_path(self):
        """One line says what is missing and how to install it, and nothing
        is blamed on the source."""
        path = os.pathsep.join(d for d in ENV.get("PATH", "").split(os.pathsep)
                               if d and not os.path.exists(os.path.join(d, "trelm")))
        got, text, printed = self.try_hook(os.path.join(self.dir, "repo"),
                                           {"a.cpp": (self.SECTION, True)}, PATH=path)
        self.assertEqual(got, 1, text)
        self.assertEqual(printed, [
            "trelm-hook: no trelm on PATH: install trelm (its .deb or .tar.gz, or cmake --install "
            "of its sources), which ships trelm and trelm-step, and put its bin folder on PATH"])

    def try_hook(self, repo, files, **env):
        """Runs the hook on a new repository holding files; gives its status,
        pre-commit's output, and the lines the hook printed."""
        env = dict(self.env, **env)
        run(["git", "init", "-q", repo], env=self.env)
        committed = False
        for name, (data, staged) in files.items():
            os.makedirs(os.path.dirname(os.path.join(repo, name)), exist_ok=True)
            with open(os.path.join(repo, name), "wb") as f:
                f.write(data)
            if not staged:
                # Committed before, and left alone since.
                run(["git", "add", name], cwd=repo, env=self.env)
                committed = True
        if committed:
            run(["git", "commit", "-q", "-m", "before"], cwd=repo, env=self.env)
        for name, (data, staged) in files.items():
            if staged:
                run(["git", "add", name], cwd=repo, env=self.env)
        got, out = run(["pre-commit", "try-repo", ROOT, "trelm"], cwd=repo, check=False,
                       env=env)
        text = out.decode(errors="replace")
        self.assertRegex(text, r"\ntrelm\.+(Passed|Failed|\(no files to check\)Skipped)\n")
        # Under a failed hook: "- hook id: trelm", "- exit code: 1", perhaps
        # "- files were modified by this hook", a blank line, what it printed.
        printed = []
        if "\n- hook id: trelm\n" in text:
            details = text.split("\n- hook id: trelm\n", 1)[1].split("\n\n", 1)
            printed = details[1].strip("\n").splitlines() if len(details) > 1 else []
        return got, text, printed


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    CMAKE, CPACK, BUILD_DIR, CXX = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
