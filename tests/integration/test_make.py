"""trelm.mk, installed into a temporary prefix: the stamps in a folder of
the build's, which a read-only source tree needs; trelm-clean that keeps
shipped headers; the programs of its own install; trelm-headers; the
include of examples/make, which stops when pkg-config finds no trelm.pc; and
the names make cannot use in a rule.

    test_make.py CMAKE TRELM_BUILD_DIR [UNITTEST-ARGS...]

Exits with 77 (skipped) when make is missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_builds import other_user  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CMAKE = BUILD_DIR = None
PREFIX = None

# The builds find trelm as a user's would: not through the trelm under
# test that CTest names, and in no jobserver of a make that runs this test.
BASE_ENV = {k: v for k, v in os.environ.items()
            if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "TRELM", "TRELM_STEP",
                         "PKG_CONFIG_PATH", "PKG_CONFIG_LIBDIR", "TRELM_MK")}
# PATH less every folder that holds a trelm or a trelm-step.
NO_TRELM_PATH = os.pathsep.join(
    d for d in BASE_ENV.get("PATH", "").split(os.pathsep)
    if not any(os.path.exists(os.path.join(d, n)) for n in ("trelm", "trelm-step")))

SECTION = "#if 0 /* $HPP:Start */\nint %s(void);\n#endif /* $HPP:End */\n"


def run(cmd, cwd, env=None, check=True):
    """The output of cmd, stdout and stderr together; with check=False, also its status."""
    proc = subprocess.run(cmd, cwd=cwd, env=env or BASE_ENV, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if not check:
        return proc.returncode, proc.stdout
    if proc.returncode != 0:
        raise AssertionError("%s failed with status %d:\n%s"
                             % (" ".join(cmd), proc.returncode, proc.stdout.decode(errors="replace")))
    return proc.stdout


def dates(root):
    """Every file and folder below root (root too), mapped to its inode and date."""
    found = {}
    for top, dirs, names in os.walk(root):
        for p in [top] + [os.path.join(top, n) for n in dirs + names]:
            st = os.lstat(p)
            found[p] = (st.st_ino, st.st_mtime_ns)
    return found


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)




def setUpModule():
    global PREFIX
    PREFIX = tempfile.mkdtemp(prefix="trelm-prefix-")
    os.chmod(PREFIX, 0o755)
    run([CMAKE, "--install", BUILD_DIR, "--prefix", PREFIX], None)


def tearDownModule():
    shutil.rmtree(PREFIX, ignore_errors=True)


class TrelmMk(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trelm-make-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        os.chmod(self.dir, 0o755)
        self.trelm_mk = os.path.join(PREFIX, "share/trelm/trelm.mk")
        self.env = dict(BASE_ENV, TRELM=os.path.join(PREFIX, "bin/trelm"),
                        TRELM_STEP=os.path.join(PREFIX, "bin/trelm-step"))

    def project(self, sources, lines="", trelm_mk=None):
        """A folder src holding sources (name: the function its section
        declares) and a Makefile that includes trelm.mk after lines."""
        src = os.path.join(self.dir, "src")
        for name, function in sources.items():
            write(os.path.join(src, name), SECTION % function)
        write(os.path.join(src, "Makefile"),
              "TRELM_SOURCES := %s\n%sinclude %s\nall: $(TRELM_HEADERS)\n"
              % (" ".join(sources), lines, trelm_mk or self.trelm_mk))
        return src

    def test_names_make_cannot_use(self):
        cases = [("a:b.c", "a:b.c", ":"), ("a\\#b.c", "a#b.c", "#"), ("a=b.c", "a=b.c", "=")]
        for written, name, character in cases:
            with self.subTest(name):
                write(os.path.join(self.dir, "Makefile"),
                      "TRELM_SOURCES := %s\ninclude %s\n" % (written, self.trelm_mk))
                status, log = run(["make"], self.dir, self.env, check=False)
                self.assertEqual(status, 2, log)
                self.assertIn(b"*** trelm.mk: the source name %s holds a %s, which make cannot use "
                              b"in a rule: rename the file.  Stop.\n"
                              % (name.encode(), character.encode()), log)

    def test_two_sources_of_one_header(self):
        src = self.project({"x/a.c": "c", "x/a.cpp": "cpp"})
        status, log = run(["make"], src, self.env, check=False)
        self.assertEqual(status, 2, log)
        self.assertIn(b"*** trelm.mk: x/a.c and x/a.cpp would both make the header x/a.HPP: "
                      b"rename one of them.  Stop.\n", log)

    def test_stamp_dir(self):
        """Two sources of one file name in two folders, the stamps in a
        folder of the build's: each header gets its own section, a stamp of
        its own, and the source tree gets nothing but the headers."""
        stamps = os.path.join(self.dir, "build/stamps")
        src = self.project({"x/a.c": "x", "y/a.c": "y"}, "TRELM_STAMP_DIR := %s/\n" % stamps)
        log = run(["make"], src, self.env)
        self.assertEqual(log, b"trelm x/a.c\ntrelm y/a.c\n")
        for folder in ("x", "y"):
            with open(os.path.join(src, folder, "a.HPP")) as f:
                self.assertEqual(f.read(), "int %s(void);\n" % folder)
        self.assertEqual(sorted(os.path.relpath(p, src) for p in dates(src) if os.path.isfile(p)),
                         ["Makefile", "x/a.HPP", "x/a.c", "y/a.HPP", "y/a.c"])
        made = sorted(os.path.relpath(os.path.join(t, n), stamps)
                      for t, _, names in os.walk(stamps) for n in names)
        self.assertEqual(made, [os.path.join(src, f, "a.trelm-stamp")[1:] for f in ("x", "y")])
        before = dates(self.dir)
        self.assertEqual(run(["make"], src, self.env), b"make: Nothing to be done for 'all'.\n")
        self.assertEqual(dates(self.dir), before)
        with open(os.path.join(src, "y/a.c"), "a") as f:
            f.write("int y(void) { return 0; }\n")
        self.assertEqual(run(["make"], src, self.env), b"trelm y/a.c\n")

    def test_stamp_dir_read_only_tree(self):
        """A tree that ships its headers, read-only to the user who builds
        it: that user's stamps and trelm's runs go to the build's folder, and
        the tree stays as it was."""
        prefix, reason = other_user()
        if prefix is None:
            self.skipTest(reason)
        build = os.path.join(self.dir, "build")
        src = self.project({"x/a.c": "x", "y/a.c": "y"}, "TRELM_STAMP_DIR := %s\n" % build)
        run(["make"], src, self.env)
        shutil.rmtree(build)
        os.makedirs(build)
        for top, dirs, names in os.walk(src):
            for p in [top] + [os.path.join(top, n) for n in dirs + names]:
                os.chmod(p, os.stat(p).st_mode & 0o555)
        self.addCleanup(lambda: [os.chmod(t, 0o755) for t, _, _ in os.walk(src)])
        if prefix:
            shutil.chown(build, "nobody")
        before = dates(src)
        self.assertEqual(run(prefix + ["make"], src, self.env), b"trelm x/a.c\ntrelm y/a.c\n")
        self.assertEqual(dates(src), before)

    def test_trelm_clean(self):
        cases = [("", []), ("TRELM_KEEP_HEADERS=1", ["x/a.HPP"])]
        for setting, kept in cases:
            with self.subTest(setting or "headers too"):
                shutil.rmtree(os.path.join(self.dir, "src"), ignore_errors=True)
                src = self.project({"x/a.c": "x"})
                run(["make"], src, self.env)
                run(["make", "trelm-clean"] + ([setting] if setting else []), src, self.env)
                left = sorted(os.path.relpath(os.path.join(t, n), src)
                              for t, _, names in os.walk(src) for n in names)
                self.assertEqual(left, sorted(["Makefile", "x/a.c"] + kept))

    def test_programs_of_its_own_install(self):
        """TRELM and TRELM_STEP not set: those on PATH, or else those of the
        install that trelm.mk belongs to; the trelm.mk of trelm's sources
        has no install, and says so."""
        env = dict(BASE_ENV, PATH=NO_TRELM_PATH)
        src = self.project({"a.c": "a"})
        self.assertEqual(run(["make"], src, env), b"trelm a.c\n")
        with open(os.path.join(src, "a.HPP")) as f:
            self.assertEqual(f.read(), "int a(void);\n")
        fake = os.path.join(self.dir, "fake")
        write(os.path.join(fake, "trelm-step"), "#!/bin/sh\necho fake trelm-step \"$@\"\nexit 1\n")
        os.chmod(os.path.join(fake, "trelm-step"), 0o755)
        os.remove(os.path.join(src, "a.HPP"))
        on_path = dict(env, PATH=fake + os.pathsep + NO_TRELM_PATH)
        status, log = run(["make"], src, on_path, check=False)
        self.assertEqual(status, 2, log)
        self.assertIn(b"fake trelm-step --trelm %s/bin/trelm " % PREFIX.encode(), log)
        shutil.rmtree(src)
        src = self.project({"a.c": "a"}, trelm_mk=os.path.join(ROOT, "make/trelm.mk"))
        status, log = run(["make"], src, env, check=False)
        self.assertEqual(status, 2, log)
        self.assertIn(b"trelm.mk: no trelm-step on PATH, nor in %s/, where the install of this "
                      b"trelm.mk would have it: install trelm, or set TRELM_STEP\n"
                      % os.path.join(os.path.dirname(ROOT), "bin").encode(), log)
        self.assertFalse(os.path.exists(os.path.join(src, "a.HPP")))


class Example(unittest.TestCase):
    """examples/make as a user runs it, trelm installed: trelm.mk through
    trelm.pc, and trelm and trelm-step of its install."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trelm-make-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.src = os.path.join(self.dir, "make")
        shutil.copytree(os.path.join(ROOT, "examples/make"), self.src,
                        ignore=shutil.ignore_patterns("*.HPP", "*.o", "*.d", "*.trelm-stamp", "greet"))
        self.env = dict(BASE_ENV, PATH=NO_TRELM_PATH,
                        PKG_CONFIG_PATH=os.path.join(PREFIX, "share/pkgconfig"))

    def test_builds_with_trelm_pc(self):
        if not shutil.which("pkg-config"):
            self.skipTest("pkg-config not found")
        run(["make", "-j4"], self.src, self.env)
        self.assertEqual(run([os.path.join(self.src, "greet")], self.src), b"hello\n1 greeting\n")

    def test_stops_without_trelm_pc(self):
        empty = os.path.join(self.dir, "no-pc")
        os.makedirs(empty)
        env = dict(self.env, PKG_CONFIG_LIBDIR=empty)
        del env["PKG_CONFIG_PATH"]
        status, log = run(["make"], self.src, env, check=False)
        self.assertEqual((status, log),
                         (2, b"Makefile:11: *** pkg-config finds no trelm.pc to name trelm.mk: "
                             b"install trelm, add the share/pkgconfig of its prefix to "
                             b"PKG_CONFIG_PATH, or set TRELM_MK.  Stop.\n"))

    def test_trelm_headers_compiles_nothing(self):
        run(["make", "trelm-headers", "TRELM_MK=" + os.path.join(PREFIX, "share/trelm/trelm.mk")],
            self.src, self.env)
        self.assertTrue(os.path.isfile(os.path.join(self.src, "greeting.HPP")))
        self.assertEqual([n for n in os.listdir(self.src) if n.endswith(".o")], [])


def main():
    if not shutil.which("make"):
        print("make not found (package make): skipped")
        return 77
    result = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    CMAKE, BUILD_DIR = sys.argv[1:3]
    sys.exit(main())
