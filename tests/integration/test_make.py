"""trelm.mk, installed into a temporary prefix: the stamps in a folder of
the build's, which a read-only source tree needs; trelm-clean that keeps
shipped headers; the programs of its own install, and of a PATH whose
folders hold spaces; an install under a prefix whose name holds a space;
trelm-headers; the include of examples/make, which stops when there is no
pkg-config or pkg-config finds no trelm.pc, and asks it once for the makes
below; and the names make cannot use in a rule (REFUSED_NAMES, which the
autotools test holds trelm.m4's rules to as well).

    test_make.py CMAKE TRELM_BUILD_DIR [UNITTEST-ARGS...]

Exits with 77 (skipped) when make is missing.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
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


def grouped_targets():
    """Whether the make on PATH has grouped targets (&:), under which
    trelm.mk runs trelm once for each folder of stamps."""
    proc = subprocess.run(["make", "-f", "-", "-p", "-q", "--no-print-directory"],
                          input=b"", stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          env=BASE_ENV, timeout=60)
    features = re.search(rb"^\.FEATURES := (.*)$", proc.stdout, re.M)
    return bool(features) and b"grouped-target" in features.group(1).split()


GROUPED = grouped_targets() if shutil.which("make") else False

SECTION = "#if 0 /* $HPP:Start */\nint %s(void);\n#endif /* $HPP:End */\n"

# Source names that make or the shell would misread, and the character each
# is refused for: trelm.mk and the rules of trelm.m4 both stop with a
# sentence.  a[1]b.c, a*.c and a?.c would name a1b.c, and [ or ] alone
# would make a pattern of the name.
REFUSED_NAMES = [
    ("price$1.cpp", "$"), ("a;b.c", ";"), ("50%.c", "%"), ("a:b.c", ":"), ("a#b.c", "#"),
    ("a=b.c", "="), ("a|b.c", "|"), ("a[1]b.c", "["), ("a]b.c", "]"), ("a*.c", "*"),
    ("a?b.c", "?"), ('a"b.c', '"'), ("a`b.c", "`"),
]
# What those names would reach as wildcards: a source and the header written
# by hand beside it, which no refusal may touch.
WILDCARD_PREY = {"a1b.c": SECTION % "a1b", "a1b.HPP": "int hand_written(void);\n"}


def make_word(name):
    """name as a makefile writes it: $ doubled, # and spaces escaped."""
    return name.replace("$", "$$").replace("#", "\\#").replace(" ", "\\ ")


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
              % (" ".join(sources), lines, make_word(trelm_mk or self.trelm_mk)))
        return src

    def test_names_make_cannot_use(self):
        """Each name stops make with the sentence, in the Makefile as in
        the middle of a list; what a wildcard would reach stays as it was."""
        for name, text in WILDCARD_PREY.items():
            write(os.path.join(self.dir, name), text)
        kept = {p: d for p, d in dates(self.dir).items() if p != self.dir}
        for name, character in REFUSED_NAMES:
            with self.subTest(name):
                write(os.path.join(self.dir, "Makefile"),
                      "TRELM_SOURCES := ok.c %s\ninclude %s\nall: trelm-headers\n"
                      % (make_word(name), make_word(self.trelm_mk)))
                status, log = run(["make"], self.dir, self.env, check=False)
                self.assertEqual(status, 2, log)
                self.assertIn(b"*** trelm.mk: the source name %s holds a %s, which make cannot use "
                              b"in a rule: rename the file.  Stop.\n"
                              % (name.encode(), character.encode()), log)
                os.remove(os.path.join(self.dir, "Makefile"))
                self.assertEqual({p: d for p, d in dates(self.dir).items() if p != self.dir}, kept)

    def test_stamp_dir_with_a_space(self):
        src = self.project({"a.c": "a"}, "TRELM_STAMP_DIR := my stamps\n")
        status, log = run(["make"], src, self.env, check=False)
        self.assertEqual(status, 2, log)
        self.assertIn(b"*** trelm.mk: the TRELM_STAMP_DIR my stamps holds a space, which make "
                      b"cannot use in a rule: name it from this make's folder (../build/stamps), "
                      b"where no space is.  Stop.\n", log)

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
        # Named from the Makefile's folder: the temporary folder's name may
        # hold a space, which no name in a rule can.
        src = self.project({"x/a.c": "x", "y/a.c": "y"}, "TRELM_STAMP_DIR := ../build/stamps/\n")
        log = run(["make"], src, self.env)
        self.assertEqual(log, b"trelm x/a.c\ntrelm y/a.c\n")
        for folder in ("x", "y"):
            with open(os.path.join(src, folder, "a.HPP")) as f:
                self.assertEqual(f.read(), "int %s(void);\n" % folder)
        self.assertEqual(sorted(os.path.relpath(p, src) for p in dates(src) if os.path.isfile(p)),
                         ["Makefile", "x/a.HPP", "x/a.c", "y/a.HPP", "y/a.c"])
        made = sorted(os.path.relpath(os.path.join(t, n), stamps)
                      for t, _, names in os.walk(stamps) for n in names)
        # Below it, each source's absolute name, made one word where it
        # holds a space: _ doubled, a space as _s.
        word = src.replace("_", "__").replace(" ", "_s") if " " in src else src
        self.assertEqual(made, [os.path.join(word, f, "a.trelm-stamp")[1:] for f in ("x", "y")])
        before = dates(self.dir)
        self.assertEqual(run(["make"], src, self.env), b"make: Nothing to be done for 'all'.\n")
        self.assertEqual(dates(self.dir), before)
        with open(os.path.join(src, "y/a.c"), "a") as f:
            f.write("int y(void) { return 0; }\n")
        # Newer than the stamp, on a clock that may give both one date.
        newest = max(d for _, d in before.values())
        while os.stat(os.path.join(src, "y/a.c")).st_mtime_ns <= newest:
            time.sleep(0.005)
            os.utime(os.path.join(src, "y/a.c"))
        self.assertEqual(run(["make"], src, self.env), b"trelm y/a.c\n")

    def test_stamp_dir_read_only_tree(self):
        """A tree that ships its headers, read-only to the user who builds
        it: that user's stamps and trelm's runs go to the build's folder, and
        the tree stays as it was."""
        prefix, reason = other_user()
        if prefix is None:
            self.skipTest(reason)
        build = os.path.join(self.dir, "build")
        src = self.project({"x/a.c": "x", "y/a.c": "y"}, "TRELM_STAMP_DIR := ../build\n")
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

    def test_runs_and_what_recompiles(self):
        """trelm-step runs once for each folder of stamps where make has
        grouped targets (once for each source where it has not), and what
        recompiles stays exact: an edit outside a section recompiles its own
        object alone, and a section edit rewrites that header alone (the
        others keep their inode and date) and recompiles what includes it."""
        if not shutil.which("cc"):
            self.skipTest("no cc")
        log = os.path.join(self.dir, "steps.log")
        step = os.path.join(self.dir, "logging-trelm-step")
        write(step, '#!/bin/sh\necho run >>"%s"\nexec "%s" "$@"\n'
              % (log, os.path.join(PREFIX, "bin/trelm-step")))
        os.chmod(step, 0o755)
        env = dict(self.env, TRELM_STEP=step)
        src = os.path.join(self.dir, "src")
        includes = {"x/a.c": ["a"], "x/b.c": ["a", "b"], "y/c.c": ["c", "../x/b"]}
        for name, headers in includes.items():
            function = os.path.basename(name)[:-2]
            write(os.path.join(src, name), SECTION % function + "".join(
                '#include "%s.HPP"\n' % h for h in headers) + "int %s(void) { return 1; }\n" % function)
        objects = " ".join(n[:-2] + ".o" for n in includes)
        write(os.path.join(src, "Makefile"),
              "TRELM_SOURCES := %s\ninclude %s\nobjects := %s\nall: $(objects)\n"
              "$(objects): %%.o: %%.c | trelm-headers\n\t$(CC) -MMD -MP -c -o $@ $<\n"
              "-include $(objects:.o=.d)\n" % (" ".join(includes), make_word(self.trelm_mk), objects))

        def build():
            """The runs of trelm-step, and the files whose inode or date changed."""
            before = dates(src)
            if os.path.exists(log):
                os.remove(log)
            run(["make", "-j4"], src, env)
            runs = 0
            if os.path.exists(log):
                with open(log) as f:
                    runs = len(f.read().split())
            after = dates(src)
            return runs, sorted(os.path.relpath(p, src) for p in after if before.get(p) != after[p])

        def edit(name, old, new):
            path = os.path.join(src, name)
            newest = max(d for _, d in dates(src).values())
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text.replace(old, new))
            # Newer than every stamp, on a clock that may give both one date.
            while os.stat(path).st_mtime_ns <= newest:
                time.sleep(0.005)
                os.utime(path)

        runs, _ = build()
        self.assertEqual(runs, 2 if GROUPED else 3)
        self.assertEqual(build(), (0, []))
        edit("x/a.c", "return 1;", "return 2;")
        runs, changed = build()
        self.assertEqual((runs, [c for c in changed if not c.endswith("-stamp")]),
                         (1, ["x", "x/a.d", "x/a.o"]))
        edit("x/b.c", "int b(void);", "int b(void);\nint b2(void);")
        runs, changed = build()
        self.assertEqual((runs, [c for c in changed if not c.endswith("-stamp")]),
                         (1, ["x", "x/b.HPP", "x/b.d", "x/b.o", "y", "y/c.d", "y/c.o"]))
        self.assertEqual(build(), (0, []))

    def test_trelm_clean(self):
        cases = [("", []), ("TRELM_KEEP_HEADERS=1", ["x/a.HPP"])]
        for setting, kept in cases:
            with self.subTest(setting or "headers too"):
                shutil.rmtree(os.path.join(self.dir, "src"), ignore_errors=True)
                src = self.project({"x/a.c": "x"})
                run(["make"], src, self.env)
                if GROUPED:
                    # The own stamp of a run that was killed.
                    write(os.path.join(src, "x/.trelm-run.123"), "")
                run(["make", "trelm-clean"] + ([setting] if setting else []), src, self.env)
                left = sorted(os.path.relpath(os.path.join(t, n), src)
                              for t, _, names in os.walk(src) for n in names)
                self.assertEqual(left, sorted(["Makefile", "x/a.c"] + kept))

    def test_programs_of_its_own_install(self):
        """TRELM and TRELM_STEP not set: those of the install that trelm.mk
        belongs to, even with another trelm-step on PATH, or else those on
        PATH, whose folders may hold spaces; the trelm.mk of trelm's
        sources has no install, and says where it looked."""
        env = dict(BASE_ENV, PATH=NO_TRELM_PATH)
        src = self.project({"a.c": "a"})
        self.assertEqual(run(["make"], src, env), b"trelm a.c\n")
        with open(os.path.join(src, "a.HPP")) as f:
            self.assertEqual(f.read(), "int a(void);\n")
        fake = os.path.join(self.dir, "another install/bin")
        write(os.path.join(fake, "trelm-step"), "#!/bin/sh\necho fake trelm-step \"$@\"\nexit 1\n")
        os.chmod(os.path.join(fake, "trelm-step"), 0o755)
        os.remove(os.path.join(src, "a.HPP"))
        on_path = dict(env, PATH=fake + os.pathsep + NO_TRELM_PATH)
        self.assertEqual(run(["make"], src, on_path), b"trelm a.c\n")
        with open(os.path.join(src, "a.HPP")) as f:
            self.assertEqual(f.read(), "int a(void);\n")
        shutil.rmtree(src)
        src = self.project({"a.c": "a"}, trelm_mk=os.path.join(ROOT, "make/trelm.mk"))
        status, log = run(["make"], src, on_path, check=False)
        # Where make has grouped targets, the run's own stamp, named by the
        # shell's process number, which the group's stamps take the date of.
        log = re.sub(rb"\./\.trelm-run\.[0-9]+ ", b"./.trelm-run.PID ", log)
        stamp = b"./.trelm-run.PID" if GROUPED else b"a.trelm-stamp"
        self.assertEqual((status, log), (2, b"trelm a.c\nfake trelm-step --trelm trelm --private ./ "
                                            b"--stamp %s -- a.c\n"
                                            b"make: *** [%s:%d: a.trelm-stamp] Error 1\n"
                                            % (stamp, os.path.join(ROOT, "make/trelm.mk").encode(),
                                               recipe_line(os.path.join(ROOT, "make/trelm.mk")))))
        status, log = run(["make"], src, env, check=False)
        self.assertEqual(status, 2, log)
        # A folder whose name holds a space keeps its .. (make's abspath
        # would split it).
        bin_dir = (os.path.join(ROOT, "make/../../bin") if " " in ROOT
                   else os.path.join(os.path.dirname(ROOT), "bin"))
        self.assertIn(b"trelm.mk: no trelm-step in %s/, where the install of this trelm.mk would "
                      b"have it, nor on PATH: install trelm, or set TRELM_STEP\n"
                      % bin_dir.encode(), log)
        self.assertFalse(os.path.exists(os.path.join(src, "a.HPP")))

    def test_prefix_with_a_space(self):
        """trelm installed under a prefix whose name holds a space, and
        another trelm-step on PATH: examples/make, through trelm.pc, builds
        with the programs of that prefix."""
        prefix = os.path.join(self.dir, "my tools")
        run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix], None)
        fake = os.path.join(self.dir, "other")
        write(os.path.join(fake, "trelm-step"), "#!/bin/sh\necho fake trelm-step\nexit 1\n")
        os.chmod(os.path.join(fake, "trelm-step"), 0o755)
        src = os.path.join(self.dir, "make")
        shutil.copytree(os.path.join(ROOT, "examples/make"), src,
                        ignore=shutil.ignore_patterns("*.HPP", "*.o", "*.d", "*.trelm-stamp", "greet"))
        env = dict(BASE_ENV, PATH=fake + os.pathsep + NO_TRELM_PATH,
                   PKG_CONFIG_PATH=os.path.join(prefix, "share/pkgconfig"))
        if not shutil.which("pkg-config", path=env["PATH"]):
            self.skipTest("pkg-config not found")
        log = run(["make", "-j4"], src, env)
        self.assertIn(b"trelm greeting.cpp\n", log)
        self.assertEqual(run([os.path.join(src, "greet")], src), b"hello\n1 greeting\n")


# doc/editors.md's compile_flags.txt: the flags of a Makefile in app/, named
# from the top.
COMPILE_FLAGS = """\
-Ilib
"""


class Editor(unittest.TestCase):
    """What doc/editors.md says of make: after make trelm-headers, and
    before any build, clangd opens a source in each folder with no error,
    a compile_flags.txt giving it the flags of app/'s Makefile."""

    def test_clangd_before_the_first_build(self):
        clangd = shutil.which("clangd")
        if not clangd:
            self.skipTest("clangd not found (package clangd)")
        top = tempfile.mkdtemp(prefix="trelm-make-editor-")
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        write(os.path.join(top, "lib/pool.c"), '#include "pool.HPP"\n' + SECTION % "pool"
              + "int pool(void) { return 1; }\n")
        write(os.path.join(top, "app/main.c"), '#include "pool.HPP"\n'
              "int main(void) { return pool(); }\n")
        write(os.path.join(top, "app/Makefile"),
              "TRELM_SOURCES := ../lib/pool.c\ninclude %s\nCPPFLAGS := -I../lib\n"
              "main: main.o ../lib/pool.o\nmain.o: | trelm-headers\n"
              % make_word(os.path.join(PREFIX, "share/trelm/trelm.mk")))
        write(os.path.join(top, "compile_flags.txt"), COMPILE_FLAGS)
        env = dict(BASE_ENV, HOME=top, TRELM=os.path.join(PREFIX, "bin/trelm"),
                   TRELM_STEP=os.path.join(PREFIX, "bin/trelm-step"))
        run(["make", "-C", "app", "trelm-headers"], top, env)
        for source in ("lib/pool.c", "app/main.c"):
            with self.subTest(source):
                log = run([clangd, "--check=" + os.path.join(top, source)], top, env).decode()
                errors = [line for line in log.splitlines() if line.startswith("E[")]
                self.assertRegex(log, r"All checks completed, 0 errors", "\n".join(errors))
        self.assertEqual([n for _, _, names in os.walk(top) for n in names if n.endswith(".o")], [])


def recipe_line(trelm_mk):
    """The line make names for the recipe of a stamp of trelm_mk."""
    with open(trelm_mk) as f:
        for number, line in enumerate(f, 1):
            # The rules of the groups where make has grouped targets, or
            # else those of each source.
            if line.startswith("$(eval $(foreach f,$(sort $(_trelm_folders))" if GROUPED else
                               "$(foreach s,$(_trelm_sources),$(eval $(call _trelm_rules"):
                return number
    raise AssertionError("no rules line in " + trelm_mk)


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

    def test_stops_without_trelm_pc_or_pkg_config(self):
        """No trelm.pc, and no pkg-config at all, each with its own
        sentence."""
        empty = os.path.join(self.dir, "no-pc")
        os.makedirs(empty)
        no_pc = dict(self.env, PKG_CONFIG_LIBDIR=empty)
        del no_pc["PKG_CONFIG_PATH"]
        cases = [
            ("no trelm.pc", no_pc, b"Makefile:17: *** pkg-config finds no trelm.pc to name "
                                   b"trelm.mk: install trelm, add the share/pkgconfig of its prefix "
                                   b"to PKG_CONFIG_PATH, or set TRELM_MK.  Stop.\n"),
            ("no pkg-config", dict(self.env, PATH=empty),
             b"Makefile:13: *** no pkg-config on PATH to find trelm.pc (Debian package "
             b"pkg-config): install it, or set TRELM_MK.  Stop.\n"),
        ]
        for what, env, said in cases:
            with self.subTest(what):
                if what == "no trelm.pc" and not shutil.which("pkg-config"):
                    continue
                status, log = run([shutil.which("make")], self.src, env, check=False)
                self.assertEqual((status, log), (2, said))

    def test_pkg_config_asked_once(self):
        """A make below the example's gets TRELM_MK from it, and runs no
        pkg-config of its own."""
        real = shutil.which("pkg-config")
        if not real:
            self.skipTest("pkg-config not found")
        asked = os.path.join(self.dir, "asked")
        fake = os.path.join(self.dir, "bin")
        write(os.path.join(fake, "pkg-config"),
              '#!/bin/sh\necho "$@" >>\'%s\'\nexec \'%s\' "$@"\n' % (asked, real))
        os.chmod(os.path.join(fake, "pkg-config"), 0o755)
        write(os.path.join(self.src, "below.mk"), "below:\n\t+$(MAKE) -f Makefile trelm-headers\n")
        env = dict(self.env, PATH=fake + os.pathsep + self.env["PATH"])
        run(["make", "-f", "Makefile", "-f", "below.mk", "below"], self.src, env)
        self.assertTrue(os.path.isfile(os.path.join(self.src, "greeting.HPP")))
        with open(asked) as f:
            self.assertEqual(f.read(), "--variable=trelm_mk trelm\n")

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
