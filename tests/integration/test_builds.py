"""trelm as builds use it: installed, packaged, and run by CMake and GNU make.

    test_builds.py CMAKE CPACK TRELM_BUILD_DIR CXX [UNITTEST-ARGS...]

The built trelm is installed into a temporary prefix.  A small project
(tests/integration/consumer: greeting.cpp holds the header section, main.cpp
and report.cpp include its header) is built against that prefix with Ninja
and with Unix Makefiles, and once with trelm from this source tree; the GNU
make example (examples/make) is built with make.  Each build goes through the
same edits, and the dates of the object files tell what was compiled.  A
source whose section is never closed must stop the build.
"""

import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CMAKE = CPACK = BUILD_DIR = CXX = None
PREFIX = None
OBJECTS = {"greeting", "main", "report"}

# Nested make runs must not join a jobserver of a make that runs this test.
ENV = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}

INSTALLED = [
    "bin/trelm",
    "share/man/man1/trelm.1",
    "lib/cmake/trelm/trelmConfig.cmake",
    "lib/cmake/trelm/trelmConfigVersion.cmake",
    "lib/cmake/trelm/trelmTargets.cmake",
    "lib/cmake/trelm/TrelmAddHeaders.cmake",
]

# Each step edits the project (or not) and builds it.  compiled: the objects
# that must be remade; header_changes: whether greeting.HPP gets a new date;
# output: what the program prints afterwards.  A step that compiles nothing
# must leave every file of the source and build trees as it was: trelm not
# run, no stamp touched, nothing linked.
TOUCH = ("", "")  # rewrites the same bytes: only the date changes

STEPS = [
    ("first build", None, OBJECTS, True, b"hello\n1 greeting\n"),
    ("build again", None, set(), False, b"hello\n1 greeting\n"),
    ("touch the source", TOUCH, {"greeting"}, False, b"hello\n1 greeting\n"),
    ("build again", None, set(), False, b"hello\n1 greeting\n"),
    ("edit outside the section", ("return 1;", "return 2;"), {"greeting"}, False,
     b"hello\n2 greeting\n"),
    ("build again", None, set(), False, b"hello\n2 greeting\n"),
    ("edit inside the section", ("int greeting_count();", "int greeting_count();\nint unused();"),
     OBJECTS, True, b"hello\n2 greeting\n"),
    ("build again", None, set(), False, b"hello\n2 greeting\n"),
]


def run(cmd, cwd=None, check=True):
    """The output of cmd, stdout and stderr together; with check=False, also its status."""
    proc = subprocess.run(cmd, cwd=cwd, env=ENV, stdin=subprocess.DEVNULL,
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


def setUpModule():
    global PREFIX
    PREFIX = tempfile.mkdtemp(prefix="trelm-prefix-")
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
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trelm-cpack-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_tgz_and_deb_hold_the_installed_files(self):
        run([CPACK, "-G", "TGZ;DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
             "-B", self.dir])
        made = os.listdir(self.dir)
        tgz = [n for n in made if n.endswith(".tar.gz")]
        deb = [n for n in made if n.endswith(".deb")]
        self.assertEqual((len(tgz), len(deb)), (1, 1), made)
        with tarfile.open(os.path.join(self.dir, tgz[0])) as t:
            members = {m.split("/", 1)[1] for m in t.getnames() if "/" in m}
        self.assertLessEqual(set(INSTALLED), members)
        if not shutil.which("dpkg-deb"):
            self.skipTest("no dpkg-deb to look into the .deb")
        deb = os.path.join(self.dir, deb[0])
        listing = run(["dpkg-deb", "--contents", deb]).decode()
        for name in INSTALLED:
            self.assertIn("./usr/" + name + "\n", listing)
        fields = run(["dpkg-deb", "--field", deb, "Package", "Version"]).decode()
        self.assertRegex(fields, r"^Package: trelm\nVersion: \d+\.\d+\.\d+\n$")


class MinimalBuilds(unittest.TestCase):
    """The steps of STEPS with each way of building, and a broken section."""

    maxDiff = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trelm-build-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.src = os.path.join(self.dir, "src")

    def configure_consumer(self, generator, *options):
        """Configures a copy of the consumer project; returns its build command and folder."""
        tool = {"Ninja": "ninja", "Unix Makefiles": "make"}[generator]
        if not shutil.which(tool):
            self.skipTest(tool + " not found")
        shutil.copytree(os.path.join(ROOT, "tests/integration/consumer"), self.src)
        build = os.path.join(self.dir, "build")
        run([CMAKE, "-S", self.src, "-B", build, "-G", generator,
             "-DCMAKE_CXX_COMPILER=" + CXX] + list(options))
        return [CMAKE, "--build", build, "--parallel", "4"], build

    def cmake_project(self, generator, *options):
        command, build = self.configure_consumer(generator, *options)
        self.check_steps(command,
                         os.path.join(build, "CMakeFiles/greet.dir"), os.path.join(build, "greet"),
                         [self.src, build])

    def test_cmake_ninja(self):
        self.cmake_project("Ninja", "-DCMAKE_PREFIX_PATH=" + PREFIX)

    def test_cmake_unix_makefiles(self):
        self.cmake_project("Unix Makefiles", "-DCMAKE_PREFIX_PATH=" + PREFIX)

    def test_cmake_ninja_with_trelm_source_tree(self):
        self.cmake_project("Ninja", "-DTRELM_SOURCE_DIR=" + ROOT)

    def test_unclosed_section_stops_ninja_until_fixed(self):
        self.check_unclosed_section("Ninja")

    def test_unclosed_section_stops_unix_makefiles_until_fixed(self):
        self.check_unclosed_section("Unix Makefiles")

    def check_unclosed_section(self, generator):
        command, _ = self.configure_consumer(generator, "-DCMAKE_PREFIX_PATH=" + PREFIX)
        source = os.path.join(self.src, "greeting.cpp")
        with open(source, "rb") as f:
            good = f.read()
        with open(source, "wb") as f:
            f.write(good.replace(b"$HPP:End", b"HPP-End"))
        # Twice: a failed run must not count as done.
        for _ in range(2):
            status, log = run(command, check=False)
            self.assertNotEqual(status, 0, log)
            self.assertIn(b'No $HPP:End section found in file "%s"' % source.encode(), log)
        with open(source, "wb") as f:
            f.write(good)
        run(command)
        self.assertTrue(os.path.isfile(os.path.join(self.src, "greeting.HPP")))

    def test_make_example(self):
        if not shutil.which("make"):
            self.skipTest("make not found")
        shutil.copytree(os.path.join(ROOT, "examples/make"), self.src)
        self.check_steps(["make", "-j4", "CXX=" + CXX, "TRELM=" + os.path.join(PREFIX, "bin/trelm")],
                         self.src, os.path.join(self.src, "greet"), [self.src], cwd=self.src)

    def objects(self, object_dir):
        """Date of each object file of object_dir, by source name."""
        found = {}
        for n in os.listdir(object_dir):
            if n.endswith(".o"):
                found[n.split(".")[0]] = os.stat(os.path.join(object_dir, n)).st_mtime_ns
        return found

    def edit(self, old, new, newest):
        """Edits greeting.cpp and makes sure its date is after every build output."""
        source = os.path.join(self.src, "greeting.cpp")
        with open(source, "rb") as f:
            text = f.read()
        self.assertIn(old.encode(), text)
        with open(source, "wb") as f:
            f.write(text.replace(old.encode(), new.encode(), 1))
        while os.stat(source).st_mtime_ns <= newest:
            time.sleep(0.005)
            os.utime(source)

    def check_steps(self, build, object_dir, program, roots, cwd=None):
        header = os.path.join(self.src, "greeting.HPP")
        for what, change, compiled, header_changes, output in STEPS:
            with self.subTest(step=what):
                before = dates(*roots)
                if change:
                    self.edit(*change, newest=max(d for d, _ in before.values()))
                old_objects = self.objects(object_dir) if os.path.isdir(object_dir) else {}
                old_header = before.get(header, (None,))[0]
                log = run(build, cwd=cwd).decode(errors="replace")
                new_objects = self.objects(object_dir)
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


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    CMAKE, CPACK, BUILD_DIR, CXX = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
