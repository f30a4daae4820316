"""trelm in an autoconf and automake project: examples/autotools, with the
trelm.m4 and trelm.pc of trelm installed into a temporary prefix.

    test_autotools.py CMAKE TRELM_BUILD_DIR [UNITTEST-ARGS...]

autoreconf -fi runs once, with aclocal finding trelm.m4 through ACLOCAL_PATH;
each case copies the result, dates kept.  A VPATH build goes through edits
outside and inside the sections, and the dates of the object files tell what
was compiled; an in-tree build through make check, clean and
maintainer-clean; a section never closed fails the build; make distcheck
passes as this user and as one who cannot write the tree; the tarball builds
where no trelm is installed as long as no section is edited, its judge of a
header holding to trelm's section rules; TRELM and TRELM_STEP given win over
trelm.pc; the macro's serial rises with its text, travels in m4/ and serves
a later make with no ACLOCAL_PATH, and without it autoreconf stops and
writes no configure; clangd opens every source after make trelm-headers;
and the shared table of header names holds for TRELM_HPP, with the names
both rule sets refuse.  Exits with 77 (skipped) when autoreconf or make is
missing.
"""

import hashlib
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The shared table of header names, and the helpers of the builds suite.
from test_builds import edit, header_names, name_groups, other_user  # noqa: E402
# The names both rule sets refuse, and what a wildcard among them would reach.
from test_make import REFUSED_NAMES, WILDCARD_PREY, GROUPED  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
# The section rule as trelm's own suite holds trelm to it.
from test_trelm import SECTION_RULES, SECTION_RULES_PIECES, Report  # noqa: E402
from harness import PIECE  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples/autotools")
CMAKE = BUILD_DIR = None
PREFIX = PRISTINE = None
TIMEOUT = 240

# The builds find trelm as a user's would: not through the trelm under
# test that CTest names, and in no jobserver of a make that runs this test.
BASE_ENV = {k: v for k, v in os.environ.items()
            if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "TRELM", "TRELM_STEP",
                         "PKG_CONFIG_PATH", "PKG_CONFIG_LIBDIR", "ACLOCAL_PATH", "V")}

OBJECTS = {"main.o", "greeting/greeting.o", "report/report.o", "greeting_test.o"}
# make all first: BUILT_SOURCES are made before all, check and install, not
# before a program named on its own.
BUILDS = [["make", "-j4"], ["make", "-j4", "greeting_test"]]
NEW_LINE = ("const char *greeting(void);", "const char *greeting(void);\nint unused(void);")

# Each step edits the project (or not) and builds it: the objects that must
# be remade, and what greet prints afterwards.  A step that compiles nothing
# leaves every file of both trees as it was.
STEPS = [
    ("first build", None, OBJECTS, b"hello\n"),
    ("build again", None, set(), b"hello\n"),
    ("edit outside greeting.c's section",
     ("greeting/greeting.c", 'return "hello";', 'return "hi";'), {"greeting/greeting.o"}, b"hi\n"),
    ("build again", None, set(), b"hi\n"),
    ("edit inside greeting.c's section", ("greeting/greeting.c",) + NEW_LINE,
     {"greeting/greeting.o", "report/report.o", "greeting_test.o"}, b"hi\n"),
    ("build again", None, set(), b"hi\n"),
    ("edit inside report.c's section",
     ("report/report.c", "int report(int count);", "int report(int count);\nint unused(void);"),
     {"report/report.o", "main.o"}, b"hi\n"),
    ("build again", None, set(), b"hi\n"),
    # No sub-make reads the dates again: the header as report.c's dependency
    # file names it (report/../greeting/greeting.HPP) waits for the stamps.
    ("edit inside greeting.c's section, make greet alone",
     ("greeting/greeting.c", "int unused(void);", "int unused(void);\nint unused2(void);"),
     {"greeting/greeting.o", "report/report.o"}, b"hi\n", [["make", "-j4", "greet"]]),
]


def run(cmd, cwd, env, check=True):
    """The output of cmd, stdout and stderr together; with check=False, also its status."""
    proc = subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
    if not check:
        return proc.returncode, proc.stdout
    if proc.returncode != 0:
        raise AssertionError("%s failed with status %d:\n%s"
                             % (" ".join(cmd), proc.returncode, proc.stdout.decode(errors="replace")))
    return proc.stdout


def installed_env():
    """trelm found through trelm.pc of the prefix, and trelm.m4 through ACLOCAL_PATH."""
    return dict(BASE_ENV, PKG_CONFIG_PATH=os.path.join(PREFIX, "share/pkgconfig"),
                ACLOCAL_PATH=os.path.join(PREFIX, "share/aclocal"))


def path_without_trelm():
    """PATH less every folder that holds a trelm or a trelm-step."""
    return os.pathsep.join(d for d in BASE_ENV.get("PATH", "").split(os.pathsep)
                           if not any(os.path.exists(os.path.join(d, n))
                                      for n in ("trelm", "trelm-step")))


def no_trelm_env(folder):
    """No trelm anywhere: not on PATH, and no trelm.pc (an empty folder of them)."""
    return dict(BASE_ENV, PATH=path_without_trelm(), PKG_CONFIG_LIBDIR=folder)


def dates(*roots):
    """Every file and folder below roots, mapped to its date and size."""
    found = {}
    for root in roots:
        for top, dirs, names in os.walk(root):
            for n in dirs + names:
                p = os.path.join(top, n)
                st = os.lstat(p)
                found[p] = (st.st_mtime_ns, st.st_size)
    return found


def objects(build):
    found = {}
    for top, _, names in os.walk(build):
        for n in names:
            if n.endswith(".o"):
                p = os.path.join(top, n)
                found[os.path.relpath(p, build)] = os.stat(p).st_mtime_ns
    return found






def setUpModule():
    global PREFIX, PRISTINE
    PREFIX = tempfile.mkdtemp(prefix="trelm-prefix-")
    os.chmod(PREFIX, 0o755)
    run([CMAKE, "--install", BUILD_DIR, "--prefix", PREFIX], None, BASE_ENV)
    PRISTINE = tempfile.mkdtemp(prefix="trelm-autotools-")
    os.chmod(PRISTINE, 0o755)
    shutil.copytree(EXAMPLE, os.path.join(PRISTINE, "greet"),
                    ignore=shutil.ignore_patterns("*.HPP"))
    run(["autoreconf", "-fi"], os.path.join(PRISTINE, "greet"), installed_env())


def tearDownModule():
    shutil.rmtree(PREFIX, ignore_errors=True)
    shutil.rmtree(PRISTINE, ignore_errors=True)


class Autotools(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trelm-autotools-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        os.chmod(self.dir, 0o755)
        self.src = os.path.join(self.dir, "greet")
        shutil.copytree(os.path.join(PRISTINE, "greet"), self.src, symlinks=True)
        self.env = installed_env()

    def configure(self, build, env=None):
        """configure in build (the source tree itself, or a folder of its own)."""
        os.makedirs(build, exist_ok=True)
        script = os.path.relpath(os.path.join(self.src, "configure"), build)
        return run(["sh", script if "/" in script else "./configure"], build, env or self.env)

    def vpath_build(self):
        build = os.path.join(self.dir, "build")
        self.configure(build)
        return build

    def test_configure_says_what_it_found(self):
        empty = os.path.join(self.dir, "no-pc")
        os.makedirs(empty)
        on_path = dict(no_trelm_env(empty))
        on_path["PATH"] = os.path.join(PREFIX, "bin") + os.pathsep + on_path["PATH"]
        bin_dir = os.path.join(PREFIX, "bin")
        cases = [
            ("through trelm.pc", self.env, [("trelm.pc", "yes"), ("trelm-step", bin_dir),
                                            ("trelm", bin_dir)]),
            ("on PATH", on_path, [("trelm.pc", "no"), ("trelm-step", bin_dir), ("trelm", bin_dir)]),
            ("nowhere", no_trelm_env(empty), [("trelm.pc", "no"), ("trelm-step", "no"),
                                              ("trelm", "no")]),
        ]
        warning = ("configure: WARNING: without trelm and trelm-step, the headers shipped with "
                   "the sources are used as long as they hold their sections, and a build that "
                   "needs trelm stops: install trelm (or name it in TRELM and TRELM_STEP) and run "
                   "configure again")
        for i, (what, env, found) in enumerate(cases):
            with self.subTest(what):
                log = self.configure(os.path.join(self.dir, "b%d" % i), env).decode()
                lines = [line for line in log.splitlines() if "trelm" in line]
                self.assertEqual(len(lines), 3 + (found[1][1] == "no"), log)
                for line, (name, result) in zip(lines, found):
                    checking = "checking for %s... " % name
                    self.assertTrue(line.startswith(checking), line)
                    said = line[len(checking):]
                    if result in ("yes", "no"):
                        self.assertEqual(said, result)
                    else:
                        self.assertTrue(os.path.samefile(said, os.path.join(result, name)), said)
                self.assertEqual(lines[3:], [warning] if found[1][1] == "no" else [])

    def test_programs_given_win_over_trelm_pc(self):
        """trelm.pc there, and another install given: a TRELM_STEP and a
        TRELM given are those configure takes; a TRELM_STEP given alone
        brings the trelm beside it, not trelm.pc's."""
        other = os.path.join(self.dir, "other/bin")
        os.makedirs(other)
        for name in ("trelm", "trelm-step"):
            shutil.copy2(os.path.join(PREFIX, "bin", name), other)
        mine = os.path.join(PREFIX, "bin")
        cases = [
            ("both given", {"TRELM": other + "/trelm", "TRELM_STEP": other + "/trelm-step"},
             other, other),
            ("TRELM_STEP given alone", {"TRELM_STEP": other + "/trelm-step"}, other, other),
            ("TRELM given alone", {"TRELM": other + "/trelm"}, mine, other),
            ("neither given", {}, mine, mine),
        ]
        for i, (what, given, step_dir, trelm_dir) in enumerate(cases):
            with self.subTest(what):
                build = os.path.join(self.dir, "b%d" % i)
                log = self.configure(build, dict(self.env, **given)).decode()
                found = dict(re.findall(r"^checking for (trelm-step|trelm)\.\.\. (.*)$", log, re.M))
                self.assertTrue(os.path.samefile(found["trelm-step"],
                                                 os.path.join(step_dir, "trelm-step")), log)
                self.assertTrue(os.path.samefile(found["trelm"], os.path.join(trelm_dir, "trelm")),
                                log)
                with open(os.path.join(build, "Makefile")) as f:
                    made = dict(re.findall(r"^(TRELM|TRELM_STEP) = (.*)$", f.read(), re.M))
                self.assertEqual(made, {"TRELM": found["trelm"], "TRELM_STEP": found["trelm-step"]})

    def test_make_n_and_q_after_trelm_kept_a_header(self):
        """What autotools.md says: after a build in which trelm left a
        header alone, make -q says out of date and make -n lists the
        compiles of what includes it; a real make compiles nothing."""
        build = self.vpath_build()
        run(BUILDS[0], build, self.env)
        edit(os.path.join(self.src, "greeting/greeting.c"), 'return "hello";', 'return "hi";',
             newest=max(d for d, _ in dates(self.src, build).values()))
        run(BUILDS[0], build, self.env)
        self.assertEqual(run(["make", "-q"], build, self.env, check=False)[0], 1)
        planned = run(["make", "-n"], build, self.env).decode()
        self.assertIn("-c -o report/report.o", planned)
        old = objects(build)
        run(BUILDS[0], build, self.env)
        self.assertEqual(objects(build), old)

    def test_vpath_build_steps(self):
        """make -j4 in a build folder of its own: only the headers are
        written into the source tree, beside their sources; the stamps go to
        the build tree."""
        build = self.vpath_build()
        shipped = sorted(os.path.relpath(p, self.src) for p in dates(self.src))
        for what, change, compiled, output, *builds in STEPS:
            with self.subTest(step=what):
                before = dates(self.src, build)
                if change:
                    edit(os.path.join(self.src, change[0]), *change[1:],
                         newest=max(d for d, _ in before.values()))
                old = objects(build)
                log = b"".join(run(b, build, self.env)
                               for b in (builds[0] if builds else BUILDS)).decode(errors="replace")
                new = objects(build)
                self.assertEqual(set(new), OBJECTS, log)
                self.assertEqual({n for n in new if old.get(n) != new[n]}, compiled, log)
                if not change and not compiled:
                    after = dates(self.src, build)
                    self.assertEqual(sorted(p for p in set(before) | set(after)
                                            if before.get(p) != after.get(p)), [], log)
                self.assertEqual(run([os.path.join(build, "greet")], build, self.env), output)
        made = sorted(os.path.relpath(p, self.src) for p in dates(self.src))
        self.assertEqual(sorted(set(made) - set(shipped)),
                         ["greeting/greeting.HPP", "report/report.HPP"])
        self.assertTrue(os.path.isfile(os.path.join(build, ".trelm/greeting/greeting.trelm-stamp")))

    def test_in_tree_build_clean_and_maintainer_clean(self):
        """make clean keeps the headers, which the tarball ships, and
        removes the stamps; make maintainer-clean removes the headers too."""
        self.configure(self.src)
        self.assertIn(b"PASS: greeting_test", run(["make", "-j4", "check"], self.src, self.env))
        headers = [os.path.join(self.src, h) for h in ("greeting/greeting.HPP", "report/report.HPP")]
        made = {}
        for header in headers:
            with open(header, "rb") as f:
                made[header] = f.read()
        self.assertEqual(made[headers[0]],
                         b"#ifndef GREETING_HPP\n#define GREETING_HPP\n/* What the program says. */\n"
                         b"const char *greeting(void);\n#endif\n")
        run(["make", "clean"], self.src, self.env)
        self.assertFalse(os.path.exists(os.path.join(self.src, ".trelm")))
        for header in headers:
            with self.subTest(header), open(header, "rb") as f:
                self.assertEqual(f.read(), made[header])
        run(["make", "-j4"], self.src, self.env)
        run(["make", "maintainer-clean"], self.src, self.env)
        self.assertEqual([h for h in headers if os.path.exists(h)], [])
        self.assertFalse(os.path.exists(os.path.join(self.src, ".trelm")))

    def test_trelm_headers_compiles_nothing(self):
        build = self.vpath_build()
        run(["make", "trelm-headers"], build, self.env)
        self.assertTrue(os.path.isfile(os.path.join(self.src, "report/report.HPP")))
        self.assertEqual(objects(build), {})

    def test_clangd_after_trelm_headers(self):
        """What doc/editors.md says of autotools: after configure and make
        trelm-headers, clangd opens every source of the example, in each
        folder, with no error and no compile database."""
        clangd = shutil.which("clangd")
        if not clangd:
            self.skipTest("clangd not found (package clangd)")
        build = self.vpath_build()
        run(["make", "trelm-headers"], build, self.env)
        env = dict(self.env, HOME=self.dir)
        sources = sorted(os.path.join(t, n) for t, _, names in os.walk(self.src)
                         for n in names if n.endswith(".c"))
        self.assertEqual(len(sources), 4)
        for source in sources:
            with self.subTest(source):
                log = run([clangd, "--check=" + source], self.src, env).decode()
                errors = [line for line in log.splitlines() if line.startswith("E[")]
                self.assertRegex(log, r"All checks completed, 0 errors", "\n".join(errors))

    def test_unclosed_section_fails_and_keeps_the_header(self):
        build = self.vpath_build()
        run(BUILDS[0], build, self.env)
        source = os.path.join(self.src, "greeting/greeting.c")
        header = os.path.join(self.src, "greeting/greeting.HPP")
        with open(source, "rb") as f:
            good = f.read()
        kept = os.stat(header)
        edit(source, "$HPP:End", "HPP-End", newest=kept.st_mtime_ns)
        # Twice: a failed run must not count as done.
        for _ in range(2):
            status, log = run(BUILDS[0], build, self.env, check=False)
            self.assertNotEqual(status, 0, log)
            self.assertIn(b'No $HPP:End section found in file "../greet/greeting/greeting.c"\n'
                          b"../greet/greeting/greeting.c:5: error: the section that starts here has no "
                          b"$HPP:End line\n", log)
            now = os.stat(header)
            self.assertEqual((now.st_ino, now.st_mtime_ns), (kept.st_ino, kept.st_mtime_ns))
        with open(source, "wb") as f:
            f.write(good)
        run(BUILDS[0], build, self.env)
        self.assertEqual(run([os.path.join(build, "greet")], build, self.env), b"hello\n")

    def distcheck(self, prefix):
        build = os.path.join(self.dir, "build")
        os.makedirs(build)
        if prefix:
            for top, dirs, names in os.walk(self.dir):
                for n in dirs + names + [""]:
                    os.lchown(os.path.join(top, n), pwd.getpwnam("nobody").pw_uid, -1)
        env = dict(self.env, HOME=self.dir)
        run(prefix + ["sh", "../greet/configure"], build, env)
        log = run(prefix + ["make", "-j4", "distcheck"], build, env)
        self.assertIn(b"greet-1.0 archives ready for distribution", log)
        return build

    def test_distcheck(self):
        """As this user: as root, the read-only tree of distcheck is
        writable all the same."""
        self.distcheck([])

    def test_distcheck_as_a_user_who_cannot_write_the_tree(self):
        prefix, reason = other_user()
        if prefix is None:
            self.skipTest(reason)
        self.distcheck(prefix)

    def test_tarball_without_trelm(self):
        """The tarball of make dist, where no trelm is installed: it builds
        and passes make check, and after an edit outside a section too; an
        edit inside one stops the build with a sentence that names the
        source, and leaves the header alone."""
        build = self.vpath_build()
        run(["make", "-j4", "dist"], build, self.env)
        with tarfile.open(os.path.join(build, "greet-1.0.tar.gz")) as t:
            self.assertIn("greet-1.0/m4/trelm.m4", t.getnames())
            t.extractall(self.dir)
        tree = os.path.join(self.dir, "greet-1.0")
        empty = os.path.join(self.dir, "no-pc")
        os.makedirs(empty)
        env = no_trelm_env(empty)
        self.assertIn(b"checking for trelm-step... no", run(["sh", "./configure"], tree, env))
        self.assertIn(b"PASS: greeting_test", run(["make", "-j4", "check"], tree, env))
        header = os.path.join(tree, "greeting/greeting.HPP")
        kept = os.stat(header)
        edit(os.path.join(tree, "greeting/greeting.c"), 'return "hello";', 'return "hi";',
             newest=kept.st_mtime_ns)
        run(["make", "-j4"], tree, env)
        self.assertEqual(run([os.path.join(tree, "greet")], tree, env), b"hi\n")
        edit(os.path.join(tree, "greeting/greeting.c"), *NEW_LINE, newest=kept.st_mtime_ns)
        status, log = run(["make", "-j4"], tree, env, check=False)
        self.assertNotEqual(status, 0, log)
        self.assertIn(b"greeting/greeting.c: trelm is needed to make greeting/greeting.HPP from "
                      b"the section of this file, and configure found none: install trelm, and "
                      b"run configure again\n", log)
        now = os.stat(header)
        self.assertEqual((now.st_ino, now.st_mtime_ns), (kept.st_ino, kept.st_mtime_ns))


# The digest of the installed trelm.m4, less its serial line, at each serial:
# aclocal --install replaces a project's m4/trelm.m4 only by one of a
# higher serial, so every change of the macro must raise it.
MACRO_DIGESTS = {
    2: "729818a69acb4389f1857fc8321d847acfb2a135dcbcd91bce6729eecdf835e8",
    3: "497dae42fbd4422db3760ace52f02917f4f90828b1c7a88528ff492a01026c79",
}


class Macro(unittest.TestCase):
    """trelm.m4 goes into the project's m4/ on the first autoreconf -fi and
    serves every later run of aclocal there; where aclocal finds it nowhere,
    autoreconf stops and writes no configure."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trelm-autotools-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        os.chmod(self.dir, 0o755)

    def test_serial_rises_with_every_change(self):
        with open(os.path.join(PREFIX, "share/aclocal/trelm.m4"), "rb") as f:
            text = f.read()
        serials = re.findall(rb"^# serial (\d+)\n", text, re.M)
        self.assertEqual(len(serials), 1, "trelm.m4 has no one '# serial N' line")
        serial = int(serials[0])
        digest = hashlib.sha256(re.sub(rb"^# serial \d+\n", b"", text, flags=re.M)).hexdigest()
        self.assertEqual((serial, MACRO_DIGESTS.get(serial)), (max(MACRO_DIGESTS), digest),
                         "trelm.m4 changed: raise its serial to %d, and add %d: %r to MACRO_DIGESTS"
                         % (max(MACRO_DIGESTS) + 1, max(MACRO_DIGESTS) + 1, digest))

    def test_a_later_make_needs_no_aclocal_path(self):
        """configure.ac edited after the first autoreconf: make runs aclocal
        again, which finds trelm.m4 in m4/ with no ACLOCAL_PATH."""
        src = os.path.join(self.dir, "greet")
        shutil.copytree(os.path.join(PRISTINE, "greet"), src, symlinks=True)
        with open(os.path.join(src, "m4/trelm.m4"), "rb") as f, \
                open(os.path.join(PREFIX, "share/aclocal/trelm.m4"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        env = {k: v for k, v in installed_env().items() if k != "ACLOCAL_PATH"}
        build = os.path.join(self.dir, "build")
        os.makedirs(build)
        run(["sh", "../greet/configure"], build, env)
        run(["make", "-j4"], build, env)
        edit(os.path.join(src, "configure.ac"), "AC_INIT([greet], [1.0])",
             "AC_INIT([greet], [1.0])\n# edited", newest=max(d for d, _ in dates(src).values()))
        log = run(["make", "-j4"], build, env)
        self.assertIn(b"aclocal", log)
        with open(os.path.join(src, "configure"), "rb") as f:
            self.assertEqual(re.findall(rb"^\s*TRELM_INIT\b.*$", f.read(), re.M), [])
        self.assertEqual(run([os.path.join(build, "greet")], build, env), b"hello\n")

    def test_no_configure_without_the_macro(self):
        src = os.path.join(self.dir, "greet")
        shutil.copytree(EXAMPLE, src, ignore=shutil.ignore_patterns("*.HPP", "trelm.m4"))
        for found in ("/usr/share/aclocal", "/usr/local/share/aclocal"):
            if os.path.exists(os.path.join(found, "trelm.m4")):
                self.skipTest("trelm.m4 is installed in " + found)
        status, log = run(["autoreconf", "-fi"], src, BASE_ENV, check=False)
        self.assertNotEqual(status, 0, log)
        self.assertIn(b"configure.ac:13: error: no trelm.m4 in m4/, nor where aclocal looks: "
                      b"install trelm, and run autoreconf -fi with "
                      b"ACLOCAL_PATH=<prefix>/share/aclocal for a prefix of one's own\n", log)
        self.assertFalse(os.path.exists(os.path.join(src, "configure")))


class TarballJudge(unittest.TestCase):
    """Where configure found no trelm, the rules take a shipped header as
    current when it holds what trelm would write: the section rules of
    trelm's own suite, against the awk of the rules.  A source that trelm
    would report on is never current, whatever its header holds."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="trelm-autotools-judge-")
        with open(os.path.join(cls.dir, "configure.ac"), "w") as f:
            f.write("AC_INIT([judge], [1])\nAM_INIT_AUTOMAKE([foreign -Wall -Werror])\n"
                    "TRELM_INIT\nAC_CONFIG_FILES([Makefile])\nAC_OUTPUT\n")
        with open(os.path.join(cls.dir, "Makefile.am"), "w") as f:
            f.write("TRELM_SECTIONS = s.cpp\n@TRELM_RULES@\n")
        run(["autoreconf", "-fi"], cls.dir, installed_env())
        empty = os.path.join(cls.dir, "no-pc")
        os.makedirs(empty)
        cls.env = no_trelm_env(empty)
        log = run(["sh", "./configure"], cls.dir, cls.env)
        assert b"checking for trelm-step... no" in log, log

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def judge(self, source, header):
        """Whether the rules take header as current for source."""
        for name, text in (("s.cpp", source), ("s.HPP", header)):
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(text)
        stamp = os.path.join(self.dir, ".trelm/s.trelm-stamp")
        if os.path.exists(stamp):
            os.remove(stamp)
        status, log = run(["make", ".trelm/s.trelm-stamp"], self.dir, self.env, check=False)
        if status:
            self.assertIn(b"s.cpp: trelm is needed to make s.HPP from the section of this "
                          b"file, and configure found none", log)
        self.assertEqual(os.path.exists(stamp), status == 0, log)
        return status == 0

    def test_section_rules(self):
        rules = SECTION_RULES + (SECTION_RULES_PIECES if PIECE == 511 else [])
        for name, source, header in rules:
            with self.subTest(name):
                if isinstance(header, Report):
                    # What a judge that reads to the end of the file would take.
                    lines = source.split(b"\n")
                    starts = [i for i, line in enumerate(lines) if b"$HPP:Start" in line]
                    tempting = b"".join(line + b"\n" for line in lines[starts[0] + 1:]
                                        if line) if starts else b""
                    self.assertFalse(self.judge(source, tempting))
                    self.assertFalse(self.judge(source, b""))
                else:
                    self.assertTrue(self.judge(source, header))
                    self.assertFalse(self.judge(source, header + b"x\n"))


class Runs(unittest.TestCase):
    """trelm-step runs once for each folder of stamps where make has
    grouped targets, once for each source where it has not, and not at all
    in a build after a build."""

    SECTION = "#if 0 /* $HPP:Start */\nint %s(void);\n#endif /* $HPP:End */\n"

    def test_runs(self):
        folder = tempfile.mkdtemp(prefix="trelm-autotools-runs-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        sources = ["x/a.c", "x/b.c", "y/c.c"]
        for source in sources:
            os.makedirs(os.path.join(folder, os.path.dirname(source)), exist_ok=True)
            with open(os.path.join(folder, source), "w") as f:
                f.write(self.SECTION % os.path.basename(source)[0])
        with open(os.path.join(folder, "configure.ac"), "w") as f:
            f.write("AC_INIT([runs], [1])\nAM_INIT_AUTOMAKE([foreign -Wall -Werror])\n"
                    "TRELM_INIT\nAC_CONFIG_FILES([Makefile])\nAC_OUTPUT\n")
        with open(os.path.join(folder, "Makefile.am"), "w") as f:
            f.write("TRELM_SECTIONS = %s\nBUILT_SOURCES = $(TRELM_HPP)\n@TRELM_RULES@\n"
                    % " ".join(sources))
        log = os.path.join(folder, "steps.log")
        step = os.path.join(folder, "logging-trelm-step")
        with open(step, "w") as f:
            f.write('#!/bin/sh\necho run >>"%s"\nexec "%s" "$@"\n'
                    % (log, os.path.join(PREFIX, "bin/trelm-step")))
        os.chmod(step, 0o755)
        env = installed_env()
        run(["autoreconf", "-fi"], folder, env)
        run(["sh", "./configure", "TRELM_STEP=" + step,
             "TRELM=" + os.path.join(PREFIX, "bin/trelm")], folder, env)
        run(["make"], folder, env)
        with open(log) as f:
            self.assertEqual(len(f.read().split()), 2 if GROUPED else 3)
        for source in sources:
            with open(os.path.join(folder, source[:-2] + ".HPP")) as f:
                self.assertEqual(f.read(), "int %s(void);\n" % os.path.basename(source)[0])
        os.remove(log)
        run(["make"], folder, env)
        self.assertFalse(os.path.exists(log))


class Names(unittest.TestCase):
    """The shared table of header names against TRELM_HPP and the rules'
    copy of trelm's rule, one folder of the project per group; make names
    no file with a space, and a name make cannot use in a rule stops it
    with a sentence."""

    SECTION = b"#if 0 /* $HPP:Start */\nint f(void);\n#endif /* $HPP:End */\n"

    def test_header_names(self):
        folder = tempfile.mkdtemp(prefix="trelm-autotools-names-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        groups = [[(s, h) for s, h in g if " " not in s and "$" not in s] for g in name_groups()]
        groups = [g for g in groups if g]
        dirs = ["g%d" % i for i in range(len(groups))]
        with open(os.path.join(folder, "configure.ac"), "w") as f:
            f.write("AC_INIT([names], [1])\nAM_INIT_AUTOMAKE([foreign -Wall -Werror])\n"
                    "TRELM_INIT\nAC_CONFIG_FILES([Makefile %s])\nAC_OUTPUT\n"
                    % " ".join(d + "/Makefile" for d in dirs))
        with open(os.path.join(folder, "Makefile.am"), "w") as f:
            f.write("SUBDIRS = %s\n" % " ".join(dirs))
        for d, group in zip(dirs, groups):
            for source, _ in group:
                path = os.path.join(folder, d, source)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(self.SECTION)
            with open(os.path.join(folder, d, "Makefile.am"), "w", encoding="utf-8") as f:
                f.write("TRELM_SECTIONS = %s\nBUILT_SOURCES = $(TRELM_HPP)\n@TRELM_RULES@\n"
                        % " ".join(s for s, _ in group))
        env = installed_env()
        run(["autoreconf", "-fi"], folder, env)
        run(["sh", "./configure"], folder, env)
        log = run(["make"], folder, env)
        for d, group in zip(dirs, groups):
            for _, header in group:
                with self.subTest(header=header), open(os.path.join(folder, d, header), "rb") as f:
                    self.assertEqual(f.read(), b"int f(void);\n", log)
        for name, text in WILDCARD_PREY.items():
            with open(os.path.join(folder, dirs[0], name), "w") as f:
                f.write(text)
        kept = dates(os.path.join(folder, dirs[0]))
        refused = [(s, "$") for s, _ in header_names() if "$" in s]
        self.assertNotEqual(refused, [])
        for source, character in refused + REFUSED_NAMES:
            with self.subTest(source=source):
                status, log = run(["make", "-C", dirs[0],
                                   "TRELM_SECTIONS=ok.c " + source.replace("$", "$$")],
                                  folder, env, check=False)
                self.assertNotEqual(status, 0, log)
                self.assertIn(b"trelm.m4: the source name %s holds a %s, which make cannot use "
                              b"in a rule: rename the file" % (source.encode(), character.encode()),
                              log)
                self.assertEqual(dates(os.path.join(folder, dirs[0])), kept)
        status, log = run(["make", "-C", dirs[0], "TRELM_SECTIONS=x/a.c x/a.cpp"], folder, env,
                          check=False)
        self.assertNotEqual(status, 0, log)
        self.assertIn(b"trelm.m4: x/a.c and x/a.cpp would both make the header ./x/a.HPP: rename "
                      b"one of them.  Stop.\n", log)


def main():
    for tool in ("autoreconf", "make", "cc"):
        if not shutil.which(tool):
            print("%s not found (packages autoconf, automake, make, gcc): skipped" % tool)
            return 77
    result = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    CMAKE, BUILD_DIR = sys.argv[1:3]
    sys.exit(main())
