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
"""

import os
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
CMAKE = CPACK = BUILD_DIR = CXX = None
PREFIX = None
OBJECTS = {"greeting", "main", "report"}
CMAKE_GENERATORS = ["Ninja", "Unix Makefiles"]

# Nested make runs must not join a jobserver of a make that runs this test.
ENV = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}

INSTALLED = [
    "bin/trelm",
    "share/man/man1/trelm.1.gz",
    "share/doc/trelm/copyright",
    "share/doc/trelm/changelog.gz",
    "share/doc/trelm/examples/meson/trelm_header.py",
    "lib/cmake/trelm/trelmConfig.cmake",
    "lib/cmake/trelm/trelmConfigVersion.cmake",
    "lib/cmake/trelm/trelmTargets.cmake",
    "lib/cmake/trelm/TrelmAddHeaders.cmake",
    "lib/cmake/trelm/TrelmRun.cmake",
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


def run(cmd, cwd=None, check=True, env=None):
    """The output of cmd, stdout and stderr together; with check=False, also its status."""
    proc = subprocess.run(cmd, cwd=cwd, env=env or ENV, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
    if not check:
        return proc.returncode, proc.stdout
    if proc.returncode != 0:
        raise AssertionError("%s failed with status %d:\n%s"
                             % (" ".join(cmd), proc.returncode, proc.stdout.decode(errors="replace")))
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


def objects(root):
    """Date of each object file below root, by source name."""
    found = {}
    for top, _, names in os.walk(root):
        for n in names:
            if n.endswith(".o"):
                found[n.split(".")[0]] = os.stat(os.path.join(top, n)).st_mtime_ns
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


def other_user():
    """The command prefix that runs a command as a user for whom a read-only
    tree is read-only, or a reason why there is none."""
    if os.geteuid() != 0:
        return [], None
    setpriv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    if not shutil.which("setpriv"):
        return None, "running as root without setpriv: a read-only tree cannot be made"
    if subprocess.run(setpriv + ["true"], capture_output=True).returncode != 0:
        return None, "setpriv cannot switch to nobody here"
    return setpriv, None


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

    def fresh_copy(self, project=CONSUMER):
        """A new copy of project; returns its folder."""
        self.copies += 1
        src = os.path.join(self.dir, "src%d" % self.copies)
        shutil.copytree(project, src)
        return src

    def check_steps(self, build, src, header, object_root, program, roots, cwd=None):
        """Goes through STEPS; header is the file the includers read."""
        for what, change, compiled, header_changes, output in STEPS:
            with self.subTest(step=what):
                before = dates(*roots)
                if change:
                    edit(os.path.join(src, "greeting.cpp"), *change,
                         newest=max(d for d, _ in before.values()))
                old_objects = objects(object_root) if os.path.isdir(object_root) else {}
                old_header = before.get(header, (None,))[0]
                log = run(build, cwd=cwd).decode(errors="replace")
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
        run(build, cwd=cwd)
        with open(header, "rb") as f:
            made = f.read()
        os.remove(header)
        run(build, cwd=cwd)
        with open(header, "rb") as f:
            self.assertEqual(f.read(), made)
        self.assertEqual(run([program]), b"hello\n1 greeting\n")

    def check_unclosed_section(self, build, src, header, cwd=None, unchanged=()):
        """A section never closed fails every build until it is mended; the
        files of unchanged (a stamp) are not touched meanwhile."""
        source = os.path.join(src, "greeting.cpp")
        with open(source, "rb") as f:
            good = f.read()
        with open(source, "wb") as f:
            f.write(good.replace(b"$HPP:End", b"HPP-End"))
        before = {p: os.stat(p).st_mtime_ns for p in unchanged if os.path.exists(p)}
        # Twice: a failed run must not count as done.
        for _ in range(2):
            status, log = run(build, cwd=cwd, check=False)
            self.assertNotEqual(status, 0, log)
            self.assertIn(b'No $HPP:End section found in file "', log)
            self.assertEqual({p: os.stat(p).st_mtime_ns for p in unchanged if os.path.exists(p)},
                             before)
        with open(source, "wb") as f:
            f.write(good)
        run(build, cwd=cwd)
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
                                 [src, build])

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
                self.check_unclosed_section(command, src, os.path.join(src, "greeting.HPP"))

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


class MakeExample(Builds):
    def setUp(self):
        super().setUp()
        if not shutil.which("make"):
            self.skipTest("make not found")
        self.src = self.fresh_copy(os.path.join(ROOT, "examples/make"))
        self.command = ["make", "-j4", "CXX=" + CXX, "TRELM=" + os.path.join(PREFIX, "bin/trelm")]

    def test_steps(self):
        self.check_steps(self.command, self.src, os.path.join(self.src, "greeting.HPP"), self.src,
                         os.path.join(self.src, "greet"), [self.src], cwd=self.src)

    def test_deleted_header_comes_back(self):
        self.check_deleted_header(self.command, os.path.join(self.src, "greeting.HPP"),
                                  os.path.join(self.src, "greet"), cwd=self.src)

    def test_unclosed_section_stops_the_build_until_mended(self):
        run(self.command, cwd=self.src)
        self.check_unclosed_section(self.command, self.src, os.path.join(self.src, "greeting.HPP"),
                                    cwd=self.src,
                                    unchanged=[os.path.join(self.src, "greeting.stamp")])


class MesonBuilds(Builds):
    """The consumer's meson.build, with meson/trelm_header.py copied beside it."""

    def setUp(self):
        super().setUp()
        for tool in ("meson", "ninja"):
            if not shutil.which(tool):
                self.skipTest(tool + " not found")
        self.env = dict(ENV, PATH=os.path.join(PREFIX, "bin") + os.pathsep + ENV.get("PATH", ""),
                        CXX=CXX)

    def project(self):
        src = self.fresh_copy()
        shutil.copy(os.path.join(ROOT, "meson/trelm_header.py"), src)
        return src

    def setup(self, src, *prefix):
        build = src + "-build"
        run(list(prefix) + ["meson", "setup", "--prefix", src + "-installed", build, src],
            env=dict(self.env, HOME=build) if prefix else self.env)
        return ["ninja", "-C", build], build

    def test_steps(self):
        src = self.project()
        command, build = self.setup(src)
        self.check_steps(command, src, os.path.join(build, "greeting.HPP"), build,
                         os.path.join(build, "greet"), [src, build])

    def test_install_and_deleted_header(self):
        src = self.project()
        command, build = self.setup(src)
        self.check_deleted_header(command, os.path.join(build, "greeting.HPP"),
                                  os.path.join(build, "greet"))
        run(["meson", "install", "-C", build], env=self.env)
        with open(os.path.join(build, "greeting.HPP"), "rb") as made, \
                open(os.path.join(src + "-installed", "include/greeting.HPP"), "rb") as installed:
            self.assertEqual(installed.read(), made.read())

    def test_unclosed_section_stops_the_build_until_mended(self):
        src = self.project()
        command, build = self.setup(src)
        run(command)
        header = os.path.join(build, "greeting.HPP")
        self.check_unclosed_section(command, src, header, unchanged=[header])

    def test_read_only_source_tree(self):
        src = self.project()
        as_user = self.read_only_tree(src, src + "-build")
        command, build = self.setup(src, *as_user)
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
        command, build = self.setup(src)
        status, log = run(command, check=False)
        self.assertNotEqual(status, 0, log)
        self.assertIn(b"greeting.HPP differs from the section of", log)
        self.assertFalse(os.path.exists(os.path.join(build, "greeting.HPP")))


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    CMAKE, CPACK, BUILD_DIR, CXX = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
