"""trelm-step, the program the build integrations run trelm through, run as
they run it, in a fresh folder per case.

TRELM_STEP and TRELM are the programs under test, TRELM_EMULATOR what runs
them (Wine for a Windows build), all from the environment as CTest sets them.

    test_step.py [UNITTEST-ARGS...]
"""

import collections
import errno
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINDOWS = os.environ.get("TRELM_TARGET") == "windows"
EMULATOR = [os.environ["TRELM_EMULATOR"]] if os.environ.get("TRELM_EMULATOR") else []
STEP = os.environ.get("TRELM_STEP", "")
TRELM = os.environ.get("TRELM", "")

SECTION = b"// the greeting\n// $HPP:Start\nconst char *greeting();\n// $HPP:End\nint x;\n"
HEADER = b"const char *greeting();\n"
# What trelm writes of it: in text mode, so with CR LF on Windows.
MADE = HEADER.replace(b"\n", b"\r\n") if WINDOWS else HEADER
UNCLOSED = b"int a;\nint b;\n#if 0 // $HPP:Start\nint f();\n"
PLAIN = b"int plain;\n"


# How often a run that Wine, not trelm-step, failed is started again.
WINE_START_TRIES = 5


def wine_failed(status, err):
    """Whether Wine failed a run under it, which is then started again.  Wine
    itself may fail to start trelm-step (every line on stderr is Wine's, or
    there is none, as in tests/e2e/harness.py), or fail to start trelm for
    it: CreateProcess then fails with ERROR_INTERNAL_ERROR, "Internal error",
    which Wine gives when the new process ends before its start-up is done.
    A trelm that is not there, or cannot be run, is no such case."""
    if not WINDOWS or status == 0:
        return False
    lines = [line for line in err.replace(b"\r\n", b"\n").split(b"\n") if line]
    if all(line.startswith(b"wine") for line in lines):
        return True
    return (len(lines) == 1 and lines[0].startswith(b"trelm-step: cannot run ")
            and lines[0].endswith(b": Internal error"))


def header_names():
    """The shared table of header names: (source, header) pairs."""
    cases = []
    with open(os.path.join(ROOT, "tests/header_names.txt"), encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line and not line.startswith("#"):
                source, header = line.split("\t")
                cases.append((source, header))
    return cases


def unclosed_line(source, line):
    return b"%s:%d: error: the section that starts here has no $HPP:End line\n" % (
        os.fsencode(source), line)


def no_section_line(source):
    return (b"%s:1: error: no line holds $HPP:Start, so there is no section to make its header "
            b"from\n" % os.fsencode(source))


def state(path):
    """What tells whether a file was left untouched."""
    st = os.stat(path)
    return st.st_ino, st.st_mtime_ns, st.st_size


# How a case runs trelm-step as another user: the command prefix, the
# trelm-step and trelm that user runs, and the words a failure adds (None
# where no switch happens).
OtherUser = collections.namedtuple("OtherUser", "prefix step trelm switch")


class Step(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        if not STEP or not TRELM:
            self.fail("TRELM_STEP and TRELM, the programs under test, are not set")
        self.dir = tempfile.mkdtemp(prefix="trelm-step-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def step(self, *args, trelm=None, env=None, user=None):
        """Runs trelm-step in the case's folder, as `user` (what other_user
        gives) when given; gives status, stdout, stderr."""
        prefix, step, default_trelm, _ = user or ([], STEP, TRELM, None)
        command = prefix + EMULATOR + [step, "--trelm", trelm or default_trelm] + list(args)
        for attempt in range(1, WINE_START_TRIES + 1):
            proc = subprocess.run(command, cwd=self.dir, capture_output=True, timeout=60,
                                  env=dict(os.environ, **(env or {})))
            if not wine_failed(proc.returncode, proc.stderr) or attempt == WINE_START_TRIES:
                break
            sys.stderr.write("test_step: Wine failed the run (status %d, stderr %r), try %d of %d\n"
                             % (proc.returncode, proc.stderr, attempt, WINE_START_TRIES))
        out, err = proc.stdout, proc.stderr
        if WINDOWS:
            out, err = out.replace(b"\r\n", b"\n"), err.replace(b"\r\n", b"\n")
        return proc.returncode, out, err

    def listing(self):
        found = []
        for top, dirs, names in os.walk(self.dir):
            for n in dirs + names:
                found.append(os.path.relpath(os.path.join(top, n), self.dir))
        return sorted(found)


class Verdicts(Step):
    """The one rule, (stderr, status) -> pass or fail, with a stand-in for
    trelm that says and exits as each row says, and writes the header of
    the file it is given."""

    def fake_trelm(self):
        if WINDOWS:
            self.skipTest("the stand-in for trelm is a script, which Windows does not start")
        fake = self.write("fake-trelm", (
            "#!%s\nimport os, sys\n"
            "name = sys.argv[1]\n"
            "with open(os.path.splitext(name)[0] + '.HPP', 'wb') as f:\n"
            "    f.write(b'made\\n')\n"
            "sys.stderr.write(os.environ['FAKE_ERRORS'].replace('%%s', name))\n"
            "sys.stderr.flush()\n"
            "if os.environ['FAKE_STATUS'] == 'killed':\n"
            "    os.kill(os.getpid(), 9)\n"
            "sys.exit(int(os.environ['FAKE_STATUS']))\n" % sys.executable).encode())
        os.chmod(fake, 0o755)
        return fake

    def test_rows(self):
        fake = self.fake_trelm()
        src = "src/io.cpp"
        no_section = 'No HPP section found in file "%s"\n'
        unclosed = 'No $HPP:End section found in file "%s"\n'
        # mode, what trelm writes on stderr (%s: the file it was given), its
        # status, and what trelm-step then says (None: it passes).
        rows = [
            ("outputs", "", "0", None),
            ("outputs", "", "1", b"trelm-step: trelm exited with status 1 and no report\n"),
            ("outputs", "", "3", b"trelm-step: trelm exited with status 3 and no report\n"),
            ("outputs", "", "killed", b"trelm-step: trelm was killed by signal 9\n"),
            ("outputs", no_section, "0",
             b'No HPP section found in file "src/io.cpp"\n' + no_section_line(src)),
            ("outputs", unclosed, "0",
             b'No $HPP:End section found in file "src/io.cpp"\n' + unclosed_line(src, 3)),
            ("outputs", 'Can\'t open file "%s"\n', "1", b'Can\'t open file "src/io.cpp"\n'),
            ("outputs", "Can't create temp file\n", "1", b"Can't create temp file\n"
             b"src/io.cpp:1: error: trelm cannot make its scratch file KWEBO.$$$ in "
             b"out/io.HPP.trelm\n"),
            ("outputs", "Can't write temp file\n", "0", b"Can't write temp file\n"
             b"src/io.cpp:1: error: trelm could not write its scratch file KWEBO.$$$ in "
             b"out/io.HPP.trelm, or remove it\n"),
            ("outputs", "Can't create temp file\nCan't write temp file\n", "1",
             b"Can't create temp file\nsrc/io.cpp:1: error: trelm cannot make its scratch file "
             b"KWEBO.$$$ in out/io.HPP.trelm\nCan't write temp file\ntrelm-step: trelm could not "
             b"write its scratch file KWEBO.$$$ in out/io.HPP.trelm, or remove it\n"),
            ("outputs", "warning: something else\n", "0", b"warning: something else\n"),
            ("outputs", 'No HPP section found in file "other.cpp"\n', "0",
             b'No HPP section found in file "other.cpp"\n'),
            ("outputs", "no line end", "0", b"no line end\n"),
            ("in place", "", "0", None),
            ("in place", no_section, "0",
             b'No HPP section found in file "src/io.cpp"\n' + no_section_line(src)),
            ("check", "", "0", None),
            ("check", no_section, "0", None),
            ("check", unclosed, "0",
             b'No $HPP:End section found in file "src/io.cpp"\n' + unclosed_line(src, 3)),
            ("check", "", "2", b"trelm-step: trelm exited with status 2 and no report\n"),
        ]
        for mode, errors, status, said in rows:
            with self.subTest(mode=mode, errors=errors, status=status):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                fake = self.fake_trelm()
                self.write(src, UNCLOSED)
                if mode == "check":
                    self.write("src/io.HPP", b"made\n")  # what the stand-in writes
                args = {"outputs": ["--output", "out/io.HPP", "--", src],
                        "in place": ["--", src], "check": ["--check", "--", src]}[mode]
                os.mkdir(os.path.join(self.dir, "out"))
                got = self.step(*args, trelm=fake,
                                env={"FAKE_ERRORS": errors, "FAKE_STATUS": status})
                self.assertEqual(got, (0 if said is None else 1, b"", said or b""))
                if mode == "outputs":
                    self.assertEqual(os.listdir(os.path.join(self.dir, "out")),
                                     ["io.HPP"] if said is None else [])


class Outputs(Step):
    """--output and --outputs: the headers at declared names."""

    def test_outputs_must_be_their_sources_headers(self):
        """Each row: sources, outputs, trelm-step's sentences.  trelm does not
        run, so nothing is made."""
        wrong = ("trelm-step: the output %s is not the header of its source %s, which trelm "
                 "names %s: give the outputs in the order of the sources, each named as trelm "
                 "names it\n")
        both = ("trelm-step: %s and %s would both make the header %s: rename one of them, or "
                "give them to steps of their own\n")
        rows = [
            ("swapped", ["src/pool.c", "src/error.c"], ["out/error.HPP", "out/pool.HPP"],
             wrong % ("out/error.HPP", "src/pool.c", "pool.HPP")
             + wrong % ("out/pool.HPP", "src/error.c", "error.HPP")),
            ("renamed", ["a.c", "a.cpp"], ["a_c.HPP", "a_cpp.HPP"],
             wrong % ("a_c.HPP", "a.c", "a.HPP") + wrong % ("a_cpp.HPP", "a.cpp", "a.HPP")),
            ("one header for two", ["a.c", "a.cpp"], ["out/a.HPP", "out/a.HPP"],
             both % ("a.c", "a.cpp", "out/a.HPP")),
            ("lower case", ["io.cpp"], ["io.hpp"], wrong % ("io.hpp", "io.cpp", "io.HPP")),
        ]
        for what, sources, outputs, said in rows:
            with self.subTest(what):
                for s in sources:
                    self.write(s, SECTION)
                os.makedirs(os.path.join(self.dir, "out"), exist_ok=True)
                before = self.listing()
                got = self.step("--outputs", *outputs, "--", *sources)
                self.assertEqual(got, (1, b"", said.encode()))
                self.assertEqual(self.listing(), before)

    def test_headers_of_one_name_in_the_private_folder(self):
        """Sources whose headers would take one name where trelm makes them
        (one file name; names that differ by extension or letter case; a
        source called 1, the name of a numbered folder), with and without
        --private: each output gets its own source's section, and when one
        source fails no output is written."""
        rows = [
            ("one file name", ["x/a.c", "y/a.cpp"], ["out/x/a.HPP", "out/y/a.HPP"]),
            ("three, and a source called 1", ["x/a.c", "1", "y/a.cpp", "z/a.cc"],
             ["out/x/a.HPP", "out/1.HPP", "out/y/a.HPP", "out/z/a.HPP"]),
            ("letter case", ["x/A.c", "y/a.c"], ["out/x/A.HPP", "out/y/a.HPP"]),
        ]
        for what, sources, outputs in rows:
            for private in ([], ["--private", "priv"]):
                with self.subTest(what, private=private):
                    shutil.rmtree(self.dir)
                    os.mkdir(self.dir)
                    for n, source in enumerate(sources):
                        self.write(source, SECTION.replace(b"greeting", b"greeting%d" % n))
                    for output in outputs:
                        os.makedirs(os.path.dirname(os.path.join(self.dir, output)), exist_ok=True)
                    args = private + ["--outputs"] + outputs + ["--"] + sources
                    self.assertEqual(self.step(*args), (0, b"", b""))
                    self.assertEqual([self.read(o) for o in outputs],
                                     [MADE.replace(b"greeting", b"greeting%d" % n)
                                      for n in range(len(outputs))])
                    for output in outputs:
                        os.remove(os.path.join(self.dir, output))
                    self.write(sources[-1], UNCLOSED)
                    self.assertEqual(self.step(*args), (1, b"", (
                        b'No $HPP:End section found in file "%s"\n' % sources[-1].encode())
                        + unclosed_line(sources[-1], 3)))
                    self.assertEqual([o for o in outputs if os.path.exists(os.path.join(self.dir, o))],
                                     [])

    def test_outputs_a_folder_takes_for_one_file(self):
        """Two outputs that one folder takes for one file: by letter case
        where the file system ignores it (Windows), through a link or a ..
        to the same folder.  Each row: what, and whether it is one file."""
        both = ("trelm-step: %s and %s would both make the header %s: rename one of them, or "
                "give them to steps of their own\n")
        rows = [
            ("ASCII letter case", ["x/A.c", "y/a.c"], ["out/A.HPP", "out/a.HPP"], WINDOWS),
            ("non-ASCII letter case", ["x/\u00c4.c", "y/\u00e4.c"],
             ["out/\u00c4.HPP", "out/\u00e4.HPP"], WINDOWS),
            ("a folder and ..", ["x/a.c", "y/a.cpp"], ["out/a.HPP", "out/sub/../a.HPP"], True),
        ]
        if not WINDOWS:
            rows.append(("a link to the folder", ["x/a.c", "y/a.cpp"],
                         ["out/a.HPP", "link/a.HPP"], True))
        for what, sources, outputs, one in rows:
            with self.subTest(what):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                for n, source in enumerate(sources):
                    self.write(source, SECTION.replace(b"greeting", b"greeting%d" % n))
                os.makedirs(os.path.join(self.dir, "out/sub"))
                if not WINDOWS:
                    os.symlink("out", os.path.join(self.dir, "link"))
                before = self.listing()
                got = self.step("--outputs", *outputs, "--", *sources)
                if one:
                    self.assertEqual(got, (1, b"", (both % (sources[0], sources[1], outputs[0]))
                                           .encode()))
                    self.assertEqual(self.listing(), before)
                else:
                    self.assertEqual(got, (0, b"", b""))
                    self.assertEqual([self.read(o) for o in outputs],
                                     [MADE.replace(b"greeting", b"greeting%d" % n)
                                      for n in range(2)])

    def test_bad_command_lines(self):
        for what, args in [("fewer outputs", ["--output", "a.HPP", "--", "a.c", "b.c"]),
                           ("no sources", ["--output", "a.HPP", "--"]),
                           ("no --", ["--output", "a.HPP", "a.c"]),
                           ("--outputs naming none", ["--outputs", "--", "a.c"]),
                           ("unknown option", ["--outptu", "a.HPP", "--", "a.c"]),
                           ("check with outputs", ["--check", "--output", "a.HPP", "--", "a.c"])]:
            with self.subTest(what):
                status, out, err = self.step(*args)
                self.assertEqual((status, out), (2, b""))
                self.assertIn(b"\nusage: trelm-step ", b"\n" + err)

    def test_header_made_then_left_untouched(self):
        self.write("src/greeting.cpp", SECTION)
        os.mkdir(os.path.join(self.dir, "out"))
        self.assertEqual(self.step("--output", "out/greeting.HPP", "--", "src/greeting.cpp"),
                         (0, b"", b""))
        self.assertEqual(self.read("out/greeting.HPP"), MADE)
        made = state(os.path.join(self.dir, "out/greeting.HPP"))
        self.assertEqual(self.step("--output", "out/greeting.HPP", "--", "src/greeting.cpp"),
                         (0, b"", b""))
        self.assertEqual(state(os.path.join(self.dir, "out/greeting.HPP")), made)
        self.assertEqual(self.listing(), ["out", "out/greeting.HPP", "src", "src/greeting.cpp"])

    def test_what_stands_at_the_copy_beside_an_output(self):
        """A killed step's copy beside the output, a regular file, is taken
        for a leftover; a folder or a link at that name is the user's, and
        stays, and the step fails saying so."""
        self.write("src/greeting.cpp", SECTION)
        # The private folder is kept, so the output is a copy of its header.
        args = ["--private", "priv", "--output", "out/greeting.HPP", "--", "src/greeting.cpp"]
        self.write("out/greeting.HPP.trelm-new", b"a killed step's\n")
        self.assertEqual(self.step(*args), (0, b"", b""))
        self.assertEqual(self.read("out/greeting.HPP"), MADE)
        self.assertEqual(os.listdir(os.path.join(self.dir, "out")), ["greeting.HPP"])
        copy = os.path.join(self.dir, "out/greeting.HPP.trelm-new")
        kinds = [("a folder", lambda: os.mkdir(copy))]
        if not WINDOWS:
            kinds.append(("a link", lambda: os.symlink("greeting.HPP", copy)))
        for kind, make in kinds:
            with self.subTest(kind):
                self.write("out/greeting.HPP", b"old\n")
                make()
                self.assertEqual(self.step(*args), (
                    1, b"", b"trelm-step: cannot write out/greeting.HPP: out/greeting.HPP.trelm-new"
                    b" is there, and it is no file trelm-step left\n"))
                self.assertEqual(self.read("out/greeting.HPP"), b"old\n")
                self.assertTrue(os.path.lexists(copy), kind + " removed")
                if os.path.islink(copy):
                    os.remove(copy)
                else:
                    os.rmdir(copy)

    def test_failure_touches_no_output(self):
        """One source of the step fails: the other's stale header stays as
        it was, and so does the failing one's."""
        self.write("good.cpp", SECTION)
        self.write("bad.cpp", UNCLOSED)
        old = [self.write("out/good.HPP", b"old\n"), self.write("out/bad.HPP", b"old\n")]
        before = [state(p) for p in old]
        got = self.step("--outputs", "out/good.HPP", "out/bad.HPP", "--", "./good.cpp",
                        "./bad.cpp")
        self.assertEqual(got, (1, b"", b'No $HPP:End section found in file "./bad.cpp"\n'
                               + unclosed_line("./bad.cpp", 3)))
        self.assertEqual([state(p) for p in old], before)
        self.assertEqual(self.listing(), ["bad.cpp", "good.cpp", "out", "out/bad.HPP",
                                          "out/good.HPP"])

    def test_sources_of_one_name_and_a_leftover_folder(self):
        """Two sources called io.cpp, in one step; what a killed run left in
        the private folder is removed first."""
        self.write("a/io.cpp", SECTION)
        self.write("b/io.cpp", SECTION.replace(b"greeting", b"farewell"))
        self.write("out/a/io.HPP.trelm/io.cpp", b"// $HPP:Start\nleftover\n")
        self.write("out/a/io.HPP.trelm/KWEBO.$$$", b"leftover\n")
        os.mkdir(os.path.join(self.dir, "out/b"))
        got = self.step("--outputs", "out/a/io.HPP", "out/b/io.HPP", "--", "a/io.cpp", "b/io.cpp")
        self.assertEqual(got, (0, b"", b""))
        self.assertEqual(self.read("out/a/io.HPP"), MADE)
        self.assertEqual(self.read("out/b/io.HPP"), MADE.replace(b"greeting", b"farewell"))
        self.assertEqual(self.listing(), ["a", "a/io.cpp", "b", "b/io.cpp", "out", "out/a",
                                          "out/a/io.HPP", "out/b", "out/b/io.HPP"])

    def test_a_private_folder_of_the_build(self):
        """--private, Meson's @PRIVATE_DIR@: what else is there stays, the
        copies go, the headers stay for the next run, which finds them equal
        and leaves them, and the outputs, untouched."""
        self.write("greeting.cpp", SECTION)
        self.write("priv/theirs", b"kept\n")
        args = ["--private", "priv", "--output", "greeting.HPP", "--", "greeting.cpp"]
        self.assertEqual(self.step(*args), (0, b"", b""))
        self.assertEqual(self.listing(), ["greeting.HPP", "greeting.cpp", "priv",
                                          "priv/greeting.HPP", "priv/theirs"])
        kept = [state(os.path.join(self.dir, n)) for n in ("greeting.HPP", "priv/greeting.HPP")]
        self.write("greeting.cpp", SECTION + b"int more;\n")
        self.assertEqual(self.step(*args), (0, b"", b""))
        self.assertEqual([state(os.path.join(self.dir, n))
                          for n in ("greeting.HPP", "priv/greeting.HPP")], kept)
        self.assertEqual(os.stat(os.path.join(self.dir, "greeting.cpp")).st_nlink, 1)
        self.assertEqual(self.listing(), ["greeting.HPP", "greeting.cpp", "priv",
                                          "priv/greeting.HPP", "priv/theirs"])

    def test_what_stands_at_the_in_tree_header(self):
        """With --in-tree-check: a file beside the source at its header's
        name that an #include would find first.  Each row: what is there,
        and trelm-step's sentence (None: it passes)."""
        if WINDOWS:
            self.skipTest("FIFOs and symbolic links are POSIX cases")
        beside = ("trelm-step: src/greeting.HPP is %s, at the name where an #include beside "
                  "src/greeting.cpp looks for its header first: remove it\n")
        rows = [
            ("nothing", None, None),
            ("the same header", lambda p: self.write(p, HEADER), None),
            ("a stale header", lambda p: self.write(p, b"old\n"),
             "trelm-step: src/greeting.HPP differs from the section of src/greeting.cpp and would "
             "be included in place of out/greeting.HPP: remove it\n"),
            ("a header of the section's length with other bytes",
             lambda p: self.write(p, HEADER.replace(b"greeting", b"farewell")),
             "trelm-step: src/greeting.HPP differs from the section of src/greeting.cpp and would "
             "be included in place of out/greeting.HPP: remove it\n"),
            ("a FIFO", os.mkfifo, beside % "a FIFO"),
            ("a directory", os.mkdir, beside % "a directory"),
            ("a link to the same header", lambda p: (self.write(p + ".real", HEADER),
                                                     os.symlink("greeting.HPP.real", p)),
             beside % "a symbolic link"),
        ]
        for what, make, said in rows:
            with self.subTest(what):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                self.write("src/greeting.cpp", SECTION)
                os.mkdir(os.path.join(self.dir, "out"))
                if make:
                    make(os.path.join(self.dir, "src/greeting.HPP"))
                got = self.step("--in-tree-check", "--depfile", "out/greeting.d", "--output",
                                "out/greeting.HPP", "--", "src/greeting.cpp")
                self.assertEqual(got, (0 if said is None else 1, b"", (said or "").encode()))
                self.assertEqual(os.path.exists(os.path.join(self.dir, "out/greeting.HPP")),
                                 said is None)
                if said is None:
                    watched = b" \\\n  src" + (b" \\\n  src/greeting.HPP" if make else b"")
                    self.assertEqual(self.read("out/greeting.d"),
                                     b"out/greeting.HPP:" + watched + b"\n")

    def test_every_name_of_the_shared_table(self):
        """Each source of the table, made with --output and in place."""
        for source, header in header_names():
            if WINDOWS and (not source.isascii() or source.endswith(".")):
                # The suite's Wine takes arguments in the POSIX locale's charset, and
                # Windows drops a dot at the end of a name.
                continue
            with self.subTest(source):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                self.write(source, SECTION)
                out = "out/" + os.path.basename(header)
                os.mkdir(os.path.join(self.dir, "out"))
                self.assertEqual(self.step("--output", out, "--", source), (0, b"", b""))
                self.assertEqual(self.read(out), MADE)
                self.assertEqual(self.step("--", source), (0, b"", b""))
                self.assertEqual(self.read(header), MADE)


class InPlace(Step):
    """Without outputs, as CMake and make run it."""

    def test_stamp_and_depfile_only_after_a_clean_run(self):
        self.write("my src/price$1.cpp", SECTION)
        self.write("work/.keep", b"")
        args = ["--private", "work", "--stamp", "work/s.stamp", "--depfile", "work/s.d",
                "--watch", "my src/price$1.HPP", "--watch", "a#b.HPP", "--", "my src/price$1.cpp"]
        self.assertEqual(self.step(*args), (0, b"", b""))
        self.assertEqual(self.read("my src/price$1.HPP"), MADE)
        self.assertEqual(self.read("work/s.d"),
                         b"work/s.stamp: \\\n  my\\ src/price$$1.HPP \\\n  a\\#b.HPP\n")
        stamp = state(os.path.join(self.dir, "work/s.stamp"))
        depfile = state(os.path.join(self.dir, "work/s.d"))
        self.write("my src/price$1.cpp", UNCLOSED)
        got = self.step(*args)
        self.assertEqual(got, (1, b"", b'No $HPP:End section found in file "my src/price$1.cpp"\n'
                               + unclosed_line("my src/price$1.cpp", 3)))
        self.assertEqual(state(os.path.join(self.dir, "work/s.stamp")), stamp)
        self.assertEqual(state(os.path.join(self.dir, "work/s.d")), depfile)
        self.assertEqual(self.read("my src/price$1.HPP"), MADE)

    def test_a_private_folder_not_there_yet(self):
        """--private without outputs makes its folder, as with outputs; a
        file at its name is reported as the folder, not as trelm."""
        self.write("a.cpp", SECTION)
        args = ["--private", "work/deeper", "--stamp", "s.stamp", "--", "a.cpp"]
        self.assertEqual(self.step(*args), (0, b"", b""))
        self.assertEqual(self.read("a.HPP"), MADE)
        self.assertEqual(self.listing(), ["a.HPP", "a.cpp", "s.stamp", "work", "work/deeper"])
        os.remove(os.path.join(self.dir, "s.stamp"))
        self.write("file", b"")
        status, out, err = self.step("--private", "file/work", "--stamp", "s.stamp", "--", "a.cpp")
        self.assertEqual((status, out), (1, b""))
        self.assertTrue(err.startswith(b"trelm-step: cannot make the folder file/work: "), err)
        self.assertNotIn("s.stamp", self.listing())

    def test_depfile_names_as_make_and_ninja_read_them(self):
        """Names watched in the dependency file: each row's exact form there,
        then every header name of the shared table with them, as GNU make
        and Ninja read the file back: each name found, and each one's date
        followed."""
        if WINDOWS:
            self.skipTest("make and Ninja read the POSIX build's dependency files here")
        rows = [
            ("b\\s.HPP", b"b\\s.HPP"),
            ("a#b.HPP", b"a\\#b.HPP"),
            ("price$1.HPP", b"price$$1.HPP"),
            ("my file.HPP", b"my\\ file.HPP"),
            ("a:b.HPP", b"a\\:b.HPP"),
            ("x\\ y.HPP", b"x\\\\\\ y.HPP"),
            ("x\\\\ #y.HPP", b"x\\\\\\\\\\ \\#y.HPP"),
        ]
        names = [n for n, _ in rows] + [h for _, h in header_names()]
        names = sorted(set(names), key=names.index)
        for name in names:
            self.write(name, b"")
        self.write("a.cpp", SECTION)
        args = ["--stamp", "s.stamp", "--depfile", "s.d"]
        for name in names:
            args += ["--watch", name]
        self.assertEqual(self.step(*args, "--", "a.cpp"), (0, b"", b""))
        written = self.read("s.d")
        self.assertEqual(written.split(b" \\\n  ")[:len(rows) + 1],
                         [b"s.stamp:"] + [escaped for _, escaped in rows])
        if shutil.which("ninja"):
            with open(os.path.join(self.dir, "build.ninja"), "w") as f:
                f.write("rule made\n  command = cp s.d made.d && touch made\n"
                        "  depfile = made.d\n  deps = gcc\nbuild made: made\n")
            with open(os.path.join(self.dir, "s.d"), "wb") as f:
                f.write(written.replace(b"s.stamp:", b"made:", 1))
            subprocess.run(["ninja"], cwd=self.dir, check=True, capture_output=True, timeout=60)
            deps = subprocess.run(["ninja", "-t", "deps", "made"], cwd=self.dir, check=True,
                                  capture_output=True, timeout=60).stdout
            self.assertEqual([line.strip() for line in deps.splitlines()[1:] if line.strip()],
                             [os.fsencode(os.path.normpath(n)) for n in names])
            again = subprocess.run(["ninja", "-n"], cwd=self.dir, capture_output=True, timeout=60)
            self.assertIn(b"no work to do", again.stdout)
        if shutil.which("make"):
            with open(os.path.join(self.dir, "Makefile"), "wb") as f:
                f.write(b"include s.d\nmade:\n\ttouch made\n")
            with open(os.path.join(self.dir, "s.d"), "wb") as f:
                f.write(written.replace(b"s.stamp:", b"made:", 1))
            self.write("made", b"")
            for name in names:
                os.utime(os.path.join(self.dir, name), ns=(1, 1))
            make = ["make", "-q", "made"]
            self.assertEqual(subprocess.run(make, cwd=self.dir, capture_output=True,
                                            timeout=60).returncode, 0)
            for name in names:
                with self.subTest(make=name):
                    path = os.path.join(self.dir, name)
                    os.utime(path, ns=(4 * 10**18, 4 * 10**18))
                    self.assertEqual(subprocess.run(make, cwd=self.dir, capture_output=True,
                                                    timeout=60).returncode, 1)
                    os.utime(path, ns=(1, 1))
        if not shutil.which("ninja") or not shutil.which("make"):
            self.skipTest("ninja or make not found: what they read back is not checked")

    def test_depfile_names_make_and_ninja_read_apart(self):
        """A name for which no form serves both: the step fails, naming it,
        and writes neither the dependency file nor the stamp."""
        if WINDOWS:
            self.skipTest("a backslash separates folders on Windows")
        self.write("a.cpp", SECTION)
        apart = b"make and Ninja read a backslash before a #, a : or a $ differently"
        at_end = (b"make and Ninja read a backslash, a : or a space at the end of a name "
                  b"differently")
        for name, why in [("x\\#y.HPP", apart), ("x\\:y.HPP", apart), ("x\\$y.HPP", apart),
                          ("end\\", at_end), ("end:", at_end), ("end ", at_end),
                          ("a\nb.HPP", b"it holds a line end")]:
            with self.subTest(name):
                got = self.step("--stamp", "s.stamp", "--depfile", "s.d", "--watch", name, "--",
                                "a.cpp")
                self.assertEqual(got, (1, b"", b"trelm-step: %s cannot be named in a dependency "
                                       b"file: %s\n" % (name.encode(), why)))
                self.assertEqual(self.listing(), ["a.HPP", "a.cpp"])

    def test_a_trelm_that_cannot_run(self):
        """A real failure to run trelm is trelm-step's to report, and no run
        of Wine's that the suite starts again."""
        self.write("a.cpp", SECTION)
        rows = [("missing", "no/trelm")]
        if not WINDOWS:
            rows.append(("not executable", self.write("trelm.txt", b"")))
        for what, trelm in rows:
            with self.subTest(what):
                status, out, err = self.step("--", "a.cpp", trelm=trelm)
                self.assertEqual((status, out), (1, b""))
                self.assertTrue(err.startswith(b"trelm-step: cannot run "), err)
                self.assertFalse(wine_failed(status, err))
                if not WINDOWS:
                    reason = os.strerror(errno.ENOENT if what == "missing" else errno.EACCES)
                    self.assertEqual(err, b"trelm-step: cannot run %s: %s\n" % (
                        os.fsencode(os.path.join(self.dir, trelm)), reason.encode()))
        self.assertEqual(self.listing(), ["a.cpp"] + (["trelm.txt"] if not WINDOWS else []))

    def test_what_counts_as_a_failure_of_wine(self):
        """The runs the suite starts again under Wine, and those it does not."""
        if not WINDOWS:
            self.skipTest("no emulator to fail")
        rows = [
            (1, b"trelm-step: cannot run Z:\\b\\trelm.exe: Internal error\r\n", True),
            (1, b"wine client error:0: recvmsg: Connection reset by peer\n", True),
            (1, b"", True),
            (0, b"", False),
            (1, b"trelm-step: cannot run Z:\\b\\trelm.exe: The system cannot find the file "
                b"specified\n", False),
            (1, b"trelm-step: cannot run Z:\\b\\trelm.exe: Internal error\nmore\n", False),
            (1, b'No $HPP:End section found in file "a.cpp"\n', False),
        ]
        for status, err, wine in rows:
            with self.subTest(err=err):
                self.assertEqual(wine_failed(status, err), wine)

    def other_user(self):
        """How trelm-step runs as a user for whom a read-only folder is
        read-only: as this user, when that is not root; as root, through
        setpriv as nobody, who runs copies of trelm-step and trelm in a folder
        of the case's own, as it may not reach the build folder (a checkout
        in /root, or below any folder of mode 0700).  Skips the case where
        there is no such user."""
        if WINDOWS:
            self.skipTest("Wine takes no prefix of a user other than its own")
        if os.geteuid() != 0:
            return OtherUser([], STEP, TRELM, None)
        setpriv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        if not shutil.which("setpriv") or subprocess.run(setpriv + ["true"],
                                                         capture_output=True).returncode != 0:
            self.skipTest("running as root, and setpriv cannot switch to nobody")
        programs = tempfile.mkdtemp(prefix="trelm-step-programs-")
        self.addCleanup(shutil.rmtree, programs, ignore_errors=True)
        os.chmod(programs, 0o755)
        if subprocess.run(setpriv + ["test", "-x", programs]).returncode != 0:
            self.skipTest("the case runs trelm-step as nobody, who cannot enter %s: the "
                          "temporary folder lets no other user in" % tempfile.gettempdir())
        copies = [shutil.copy2(program, programs) for program in (STEP, TRELM)]
        # setpriv keeps root's rights up to its exec: what it starts is found
        # wherever it lies, but not what that program starts in turn.
        for copy in copies:
            if subprocess.run(setpriv + ["test", "-x", copy]).returncode != 0:
                self.fail("as nobody, through setpriv: cannot run " + copy)
        return OtherUser(setpriv, *copies, "trelm-step ran as nobody, through setpriv")

    def test_a_source_folder_the_build_cannot_write_to(self):
        """As trelm.mk runs the step (trelm runs in the source's folder) and
        as CMake does (in a folder of the build), with the header equal to
        the section, missing or stale: each failure names the source, the
        folder and why, on a line an editor follows."""
        user = self.other_user()
        scratch = (b"Can't create temp file\nsrc/a.c:1: error: trelm cannot make its scratch "
                   b"file KWEBO.$$$ in src/: the build may not write to that folder\n")
        update = (b'Can\'t update header file for "src/a.c"\nsrc/a.c:1: error: src/a.HPP is %s, '
                  b"and the build cannot write to its folder. %s\n")
        missing = update % (b"missing", b"A read-only source tree needs its headers shipped "
                            b"with it (as in a release tarball); or build from a writable copy.")
        stale = update % (b"out of date", b"Build from a writable copy, or ship headers that "
                          b"match the sources.")
        make = ["--private", "src/", "--stamp", "src/a.trelm-stamp", "--", "src/a.c"]
        cmake = ["--private", "work", "--stamp", "work/s.stamp", "--", "src/a.c"]
        rows = [
            ("make", "equal", make, scratch),
            ("make", "missing", make, missing.replace(b"Can't update header file for \"src/a.c\"",
                                                      b"Can't create temp file")),
            ("make", "stale", make, scratch),
            ("cmake", "equal", cmake, None), ("cmake", "missing", cmake, missing),
            ("cmake", "stale", cmake, stale),
        ]
        for how, header, args, said in rows:
            with self.subTest(how=how, header=header):
                src = os.path.join(self.dir, "src")
                if os.path.exists(src):
                    os.chmod(src, 0o755)
                shutil.rmtree(self.dir)
                os.mkdir(self.dir, 0o755)
                os.chmod(self.dir, 0o755)
                self.write("src/a.c", SECTION)
                if header != "missing":
                    self.write("src/a.HPP", HEADER if header == "equal" else b"old\n")
                os.makedirs(os.path.join(self.dir, "work"))
                os.chmod(os.path.join(self.dir, "work"), 0o777)
                os.chmod(src, 0o555)
                self.addCleanup(os.chmod, src, 0o755)
                before = self.listing()
                got = self.step(*args, user=user)
                self.assertEqual(got, (0 if said is None else 1, b"", said or b""),
                                 user.switch)
                self.assertEqual([n for n in self.listing() if n.startswith("src")],
                                 [n for n in before if n.startswith("src")])

    def test_stamp_that_is_not_a_plain_file(self):
        """A link or a FIFO at the stamp's name: the step fails at once, and
        what the link leads to keeps its date."""
        if WINDOWS:
            self.skipTest("FIFOs and symbolic links are POSIX cases")
        self.write("a.cpp", SECTION)
        mine = self.write("mine.txt", b"mine\n")
        kept = state(mine)
        os.symlink("mine.txt", os.path.join(self.dir, "link.stamp"))
        os.mkfifo(os.path.join(self.dir, "fifo.stamp"))
        for stamp, reason in [("link.stamp", os.strerror(errno.ELOOP)),
                               ("fifo.stamp", os.strerror(errno.ENXIO))]:
            with self.subTest(stamp):
                got = self.step("--stamp", stamp, "--", "a.cpp")
                self.assertEqual(got, (1, b"", b"trelm-step: cannot touch %s: %s\n"
                                       % (stamp.encode(), reason.encode())))
        self.assertEqual(state(mine), kept)

    def test_two_sources_with_one_header(self):
        self.write("a.c", SECTION)
        self.write("a.cpp", SECTION)
        got = self.step("--", "a.c", "a.cpp")
        self.assertEqual(got, (1, b"", b"trelm-step: a.c and a.cpp would both make the header "
                               b"a.HPP: rename one of them, or give them to steps of their own\n"))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "a.HPP")))

    def test_the_line_of_the_start_marker_as_trelm_finds_it(self):
        """Each row: the source, and the line named.  A marker cut by the
        511-byte boundary of a long line is not one."""
        piece = int(os.environ.get("TRELM_PIECE_MAX", "511"))
        cut = b"x" * (piece - 5) + b"$HPP:Start\n"
        rows = [
            ("first line", b"$HPP:Start\nint f();\n", 1),
            ("inside a line", b"a\nb\n/* $HPP:Start */ c\n", 3),
            ("no line end", b"a\n$HPP:Start", 2),
            ("after an end marker", b"$HPP:End\n\n$HPP:Start\n", 3),
            ("a marker cut by a piece boundary", b"a\n" + cut + b"$HPP:Start\n", 3),
            ("CR LF", b"a\r\nb\r\n$HPP:Start\r\n", 3),
        ]
        for what, text, line in rows:
            with self.subTest(what):
                self.write("u.cpp", text)
                got = self.step("--", "u.cpp")
                self.assertEqual(got, (1, b"", b'No $HPP:End section found in file "u.cpp"\n'
                                       + unclosed_line("u.cpp", line)))

    def test_no_trelm(self):
        self.write("a.cpp", SECTION)
        self.assertEqual(self.step("--", "a.cpp", trelm="no-such-trelm"), (
            1, b"", b"trelm-step: no no-such-trelm on PATH: install trelm, whose packages ship "
            b"it beside trelm-step, or name it with --trelm\n"))

ONE_FILE = "trelm-step: the %s %s and the %s %s are one file: give each role a file of its own\n"
NOT_ITS_OWN = ("trelm-step: %s is there, and it is no folder trelm-step can tell it made: remove "
               "it, or name a folder for the step with --private\n")


def files_of(top):
    """Every name under `top` with what tells it untouched, and its bytes."""
    found = {}
    for folder, dirs, names in os.walk(top):
        for n in dirs + names:
            path = os.path.join(folder, n)
            st = os.lstat(path)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    data = f.read()
            found[os.path.relpath(path, top)] = (st.st_ino, st.st_mtime_ns, data)
    return found


class Roles(Step):
    """Each name of a command line has one role (source, header beside it,
    output, copy in the private folder, the header trelm makes there,
    stamp, dependency file, watched file); two roles of one file are
    refused before anything is touched, but for the pairs the build
    integrations use."""

    def setup_tree(self):
        shutil.rmtree(self.dir)
        os.mkdir(self.dir)
        self.write("src/a.cpp", SECTION)
        self.write("a.cpp", SECTION)
        self.write("src/a.HPP", MADE)
        os.makedirs(os.path.join(self.dir, "out"))
        os.makedirs(os.path.join(self.dir, "work"))
        if not WINDOWS:
            os.symlink("src", os.path.join(self.dir, "lnk"))
            os.symlink("src/a.HPP", os.path.join(self.dir, "hdr"))
            os.link(os.path.join(self.dir, "src/a.cpp"), os.path.join(self.dir, "hard"))

    def test_two_roles_of_one_file(self):
        source = ("source", "src/a.cpp")
        header = ("header beside its source", "src/a.HPP")
        copy = "copy of a source in the private folder"
        made = "header trelm makes in the private folder"

        def said(*pairs):
            return "".join(ONE_FILE % (a + b) for a, b in pairs)

        def inside(folder, name):
            """A name in the private folder, as the step joins it."""
            return folder + ("\\" if WINDOWS else "/") + name

        onto_source = said((source, (copy, inside("src", "a.cpp"))),
                           (header, (made, inside("src", "a.HPP"))))
        rows = [
            ("a copy made onto its source", ["--private", "src", "--outputs", "out/a.HPP", "--",
                                             "src/a.cpp"], onto_source),
            ("--private . in the source's folder",
             ["--private", ".", "--outputs", "out/a.HPP", "--", "a.cpp"],
             said((("source", "a.cpp"), (copy, inside(".", "a.cpp"))),
                  (("header beside its source", "a.HPP"), (made, inside(".", "a.HPP"))))),
            ("the output beside the source, its folder the private one",
             ["--private", "src", "--output", "src/a.HPP", "--", "src/a.cpp"], onto_source),
            ("the private folder through ..",
             ["--private", "out/../src", "--outputs", "out/a.HPP", "--", "src/a.cpp"],
             said((source, (copy, inside("out/../src", "a.cpp"))),
                  (header, (made, inside("out/../src", "a.HPP"))))),
            ("the private folder by letter case",
             ["--private", "SRC", "--outputs", "out/a.HPP", "--", "src/a.cpp"],
             said((source, (copy, inside("SRC", "a.cpp"))),
                  (header, (made, inside("SRC", "a.HPP"))))
             if WINDOWS else None),
            ("the dependency file is the source",
             ["--stamp", "s.stamp", "--depfile", "src/a.cpp", "--", "src/a.cpp"],
             said((source, ("dependency file", "src/a.cpp")))),
            ("the dependency file is the header",
             ["--stamp", "s.stamp", "--depfile", "src/a.HPP", "--", "src/a.cpp"],
             said((header, ("dependency file", "src/a.HPP")))),
            ("the dependency file is an output",
             ["--depfile", "out/a.HPP", "--outputs", "out/a.HPP", "--", "src/a.cpp"],
             said((("output", "out/a.HPP"), ("dependency file", "out/a.HPP")))),
            ("the dependency file is the stamp", ["--stamp", "s", "--depfile", "s", "--",
                                                  "src/a.cpp"],
             said((("stamp", "s"), ("dependency file", "s")))),
            ("the dependency file is a watched file",
             ["--stamp", "s", "--depfile", "w.d", "--watch", "w.d", "--", "src/a.cpp"],
             said((("dependency file", "w.d"), ("watched file", "w.d")))),
            ("the stamp is the source", ["--stamp", "src/a.cpp", "--", "src/a.cpp"],
             said((source, ("stamp", "src/a.cpp")))),
            ("the stamp is the header by ..", ["--stamp", "out/../src/a.HPP", "--", "src/a.cpp"],
             said((header, ("stamp", "out/../src/a.HPP")))),
            ("the stamp is a watched file",
             ["--stamp", "src/x", "--depfile", "s.d", "--watch", "src/x", "--", "src/a.cpp"],
             said((("stamp", "src/x"), ("watched file", "src/x")))),
        ]
        if not WINDOWS:
            rows += [
                ("the private folder through a link",
                 ["--private", "lnk", "--outputs", "out/a.HPP", "--", "src/a.cpp"],
                 said((source, (copy, inside("lnk", "a.cpp"))),
                      (header, (made, inside("lnk", "a.HPP"))))),
                ("the stamp is a link to the header", ["--stamp", "hdr", "--", "src/a.cpp"],
                 said((header, ("stamp", "hdr")))),
                ("the dependency file is a hard link to the source",
                 ["--stamp", "s", "--depfile", "hard", "--", "src/a.cpp"],
                 said((source, ("dependency file", "hard")))),
            ]
        for what, args, refusal in rows:
            with self.subTest(what):
                self.setup_tree()
                before = files_of(self.dir)
                got = self.step(*args)
                if refusal is None:
                    self.assertEqual(got, (0, b"", b""))
                    self.assertEqual(self.read(inside("src", "a.cpp")), SECTION)
                    continue
                self.assertEqual(got, (2, b"", refusal.encode()))
                self.assertEqual(files_of(self.dir), before)

    def test_the_overlaps_the_integrations_use(self):
        """make and autotools run trelm in the stamp's folder, the source's;
        CMake keeps stamp and depfile in its work folder and watches the
        headers it writes; Meson and Bazel write outputs of a folder of
        their own; an output may be the header beside its source."""
        rows = [
            ("make", ["--private", "src/", "--stamp", "src/a.trelm-stamp", "--", "src/a.cpp"]),
            ("autotools", ["--private", "src", "--stamp", "src/a.trelm-stamp", "--",
                           "src/a.cpp"]),
            ("CMake", ["--private", "work", "--stamp", "work/s.stamp", "--depfile", "work/s.d",
                       "--watch", "src/a.HPP", "--watch", "src/a.cpp", "--", "src/a.cpp"]),
            ("Meson", ["--private", "work", "--in-tree-check", "--depfile", "out/a.d",
                       "--outputs", "out/a.HPP", "--", "src/a.cpp"]),
            ("Bazel", ["--output", "out/a.HPP", "--", "src/a.cpp"]),
            ("an output beside its source", ["--private", "work", "--output", "src/a.HPP", "--",
                                             "src/a.cpp"]),
            ("one source twice", ["--stamp", "s", "--", "src/a.cpp", "./src/a.cpp"]),
        ]
        for what, args in rows:
            with self.subTest(what):
                self.setup_tree()
                self.assertEqual(self.step(*args), (0, b"", b""))
                self.assertEqual(self.read("src/a.cpp"), SECTION)
                self.assertEqual(self.read("src/a.HPP"), MADE)

    def test_a_working_folder_the_step_cannot_tell_it_made(self):
        """Without --private the step works in <first output>.trelm.  A
        folder there that holds anything but what this step puts in it (its
        copies, their headers, trelm's scratch file, numbered folders of
        them) is the user's: it stays, whole, and the step fails."""
        work = "out/a.HPP.trelm"
        rows = [
            ("a file of the user's", lambda: self.write(work + "/notes.txt", b"mine\n"), False),
            ("a folder of the user's", lambda: self.write(work + "/x/a.cpp", b"mine\n"), False),
            ("a file at its name", lambda: self.write(work, b"mine\n"), False),
            ("a leftover of the step", lambda: (self.write(work + "/a.cpp", b"left\n"),
                                                self.write(work + "/a.HPP", b"left\n"),
                                                self.write(work + "/KWEBO.$$$", b"left\n")), True),
            ("an empty folder", lambda: os.mkdir(os.path.join(self.dir, work)), True),
        ]
        if not WINDOWS:
            rows += [
                ("a link to a folder", lambda: os.symlink("../work",
                                                          os.path.join(self.dir, work)), False),
                ("a link among the step's names",
                 lambda: (os.mkdir(os.path.join(self.dir, work)),
                          os.symlink("../../src/a.cpp", os.path.join(self.dir, work, "a.cpp"))),
                 False),
            ]
        for what, make, leftover in rows:
            with self.subTest(what):
                self.setup_tree()
                make()
                before = files_of(self.dir)
                got = self.step("--outputs", "out/a.HPP", "--", "src/a.cpp")
                if leftover:
                    self.assertEqual(got, (0, b"", b""))
                    self.assertEqual(sorted(os.listdir(os.path.join(self.dir, "out"))), ["a.HPP"])
                    continue
                self.assertEqual(got, (1, b"", (NOT_ITS_OWN % work).encode()))
                self.assertEqual(files_of(self.dir), before)

    def test_every_removal_that_fails_is_said(self):
        """What another program puts in the step's own folder while it runs
        stays, with the folders it is in, and the step says so for each."""
        if WINDOWS:
            self.skipTest("the stand-in for trelm is a script, which Windows does not start")
        fake = self.write("fake-trelm", (
            "#!/bin/sh\nfor f; do printf 'made\\n' > \"${f%.*}.HPP\"; done\n"
            ": > theirs\n: > 1/theirs\n").encode())
        os.chmod(fake, 0o755)
        self.write("x/a.c", SECTION)
        self.write("y/a.cpp", SECTION)
        os.makedirs(os.path.join(self.dir, "out/x"))
        os.makedirs(os.path.join(self.dir, "out/y"))
        got = self.step("--outputs", "out/x/a.HPP", "out/y/a.HPP", "--", "x/a.c", "y/a.cpp",
                        trelm=fake)
        work = b"out/x/a.HPP.trelm"
        not_empty = os.strerror(errno.ENOTEMPTY).encode()
        self.assertEqual(got, (1, b"", b"".join(
            b"trelm-step: cannot remove %s, which it made in %s: %s\n" % (name, work, not_empty)
            for name in (work + b"/1", work))))
        self.assertEqual(sorted(files_of(os.path.join(self.dir, "out/x/a.HPP.trelm"))),
                         ["1", "1/theirs", "theirs"])


class Depfiles(Step):
    """Every name trelm-step writes into a dependency file is read back as
    that file by GNU make and by Ninja, through a make and a build.ninja of
    the case's own: in a form both read, or refused with a sentence."""

    def read_back(self, names, lines):
        """Checks that Ninja and make read the prerequisites `lines` (as the
        step wrote them) as the files `names`, each one's date followed."""
        depfile = b"made: \\\n  " + b" \\\n  ".join(lines) + b"\n"
        with open(os.path.join(self.dir, "build.ninja"), "w") as f:
            f.write("rule made\n  command = cp in.d made.d && touch made\n"
                    "  depfile = made.d\n  deps = gcc\nbuild made: made\n")
        self.write("in.d", depfile)
        subprocess.run(["ninja"], cwd=self.dir, check=True, capture_output=True, timeout=60)
        deps = subprocess.run(["ninja", "-t", "deps", "made"], cwd=self.dir, check=True,
                              capture_output=True, timeout=60).stdout
        read = [line[4:] for line in deps.splitlines()[1:] if line.strip()]
        self.assertEqual(len(read), len(names))
        top = os.fsencode(self.dir)
        for name, got in zip(names, read):
            with self.subTest(ninja=name):
                self.assertTrue(os.path.samefile(os.path.join(top, name), os.path.join(top, got)),
                                got)
        with open(os.path.join(self.dir, "Makefile"), "wb") as f:
            f.write(b"include made.d\nmade:\n\ttouch made\n")
        self.write("made.d", depfile)
        self.write("made", b"")
        old, new = 10**18, 16 * 10**17
        os.utime(os.path.join(self.dir, "made"), ns=(15 * 10**17, 15 * 10**17))
        for name in names:
            os.utime(os.path.join(top, name), ns=(old, old))
        make = ["make", "-q", "-r", "-R", "made"]
        first = subprocess.run(make, cwd=self.dir, capture_output=True, timeout=60)
        self.assertEqual((first.returncode, first.stderr), (0, b""))
        for name in names:
            with self.subTest(make=name):
                os.utime(os.path.join(top, name), ns=(new, new))
                got = subprocess.run(make, cwd=self.dir, capture_output=True, timeout=60)
                self.assertEqual((got.returncode, got.stderr), (1, b""))
                os.utime(os.path.join(top, name), ns=(old, old))

    def test_every_byte_in_a_name(self):
        """Each byte but NUL, / and the line feed, inside a name, at its
        start and at its end, and a few pairs; a decoy file that make's
        pattern [...] would match is there too."""
        if WINDOWS:
            self.skipTest("make and Ninja read the POSIX build's dependency files here")
        if not shutil.which("ninja") or not shutil.which("make"):
            self.skipTest("ninja or make not found")
        names = []
        for b in range(1, 256):
            if b in (0x0a, 0x2f):
                continue
            c = bytes([b])
            names += [b"x" + c + b"y.HPP", c + b"y", b"x" + c]
        names += [b"x\\ y", b"x\\\\ y", b"x\\#y", b"x\\$y", b"x\\:y", b"~root", b"~", b"a(b)",
                  b"a(b).HPP", b"a[1]b", b"a1b", b"x$$y", b"x $y", b"x#$%y"]
        names = sorted(set(n for n in names if n not in (b".", b"..")), key=names.index)
        self.write("a.cpp", SECTION)
        accepted, lines = [], []
        for name in names:
            self.write(os.fsdecode(name), b"")
            depfile = os.path.join(self.dir, "s.d")
            if os.path.exists(depfile):
                os.remove(depfile)
            status, out, err = self.step("--stamp", "s.stamp", "--depfile", "s.d", "--watch",
                                         os.fsdecode(name), "--", "a.cpp")
            if status == 0:
                accepted.append(name)
                lines.append(self.read("s.d").split(b" \\\n  ")[1][:-1])
                continue
            with self.subTest(refused=name):
                self.assertEqual(status, 1)
                self.assertTrue(err.startswith(b"trelm-step: " + name + b" cannot be named in a "
                                               b"dependency file: "), err)
                self.assertEqual(err.count(b"\n"), 1 + name.count(b"\n"), err)
                self.assertFalse(os.path.exists(depfile))
        # A byte that make and Ninja both read, escaped or as it is, never
        # stops the step, wherever it stands (a % in a prerequisite too).
        must = [b"x" + bytes([c]) + b"y.HPP" for c in b" !#$%+,-.0:@AZ_az{})[]\\\x80\xc3\xff"]
        for name in must + [b"~root", b"~", b"a(b).HPP", b" y"]:
            self.assertTrue(name in accepted, name)
        self.read_back(accepted, lines)

    def test_a_project_in_a_folder_of_any_name(self):
        """A project under Bob's proj, 50% or [1]: the names the step gets
        in full are written from the current folder, where those bytes are
        left out, so that no build fails for its folder's name."""
        if WINDOWS:
            self.skipTest("make and Ninja read the POSIX build's dependency files here")
        for folder in ["Bob's proj", "50% & more", "[1] x=y"]:
            with self.subTest(folder):
                self.dir = os.path.join(self.dir, folder)
                os.mkdir(self.dir)
                top = self.dir
                self.write("src/a.cpp", SECTION)
                os.mkdir(os.path.join(top, "out"))
                stamp = os.path.join(top, "work/s.stamp")
                os.mkdir(os.path.join(top, "work"))
                got = self.step("--private", "work", "--stamp", stamp, "--depfile", "work/s.d",
                                "--watch", os.path.join(top, "src/a.HPP"), "--",
                                os.path.join(top, "src/a.cpp"))
                self.assertEqual(got, (0, b"", b""))
                self.assertEqual(self.read("work/s.d"), b"work/s.stamp: \\\n  src/a.HPP\n")
                got = self.step("--private", "priv", "--in-tree-check", "--depfile", "out/a.d",
                                "--outputs", os.path.join(top, "out/a.HPP"), "--",
                                os.path.join(top, "src/a.cpp"))
                self.assertEqual(got, (0, b"", b""))
                self.assertEqual(self.read("out/a.d"), b"out/a.HPP: \\\n  src \\\n  src/a.HPP\n")
                self.dir = os.path.dirname(top)

    def test_stamps_make_cannot_name(self):
        """A stamp, a depfile's target, of a name make reads as a pattern
        (a %) is refused; where the % is in the folders above the current
        one, the stamp is named from here."""
        self.write("a.cpp", SECTION)
        got = self.step("--stamp", "50%.stamp", "--depfile", "s.d", "--", "a.cpp")
        self.assertEqual(got, (1, b"", b"trelm-step: 50%.stamp cannot be named in a dependency "
                               b"file: make reads a % in a target as a pattern\n"))
        self.assertEqual(self.listing(), ["a.HPP", "a.cpp"])
        self.dir = os.path.join(self.dir, "50%")
        self.write("a.cpp", SECTION)
        got = self.step("--stamp", os.path.join(self.dir, "s.stamp"), "--depfile", "s.d", "--",
                        "a.cpp")
        self.assertEqual(got, (0, b"", b""))
        self.assertEqual(self.read("s.d"), b"s.stamp:\n")


class Scale(Step):
    """Thousands of sources: their names read from a file (--args-from), and
    trelm run as often as the system's limit on a command line needs, its
    reports matched to the sources and judged as one run's."""

    def test_args_from(self):
        """Each row: the file's bytes, the command line around it, and what
        the step says (None: it passes)."""
        self.write("my a.cpp", SECTION)
        self.write("-b.cpp", SECTION)
        rows = [
            ("the whole command line", b"--stamp\ns t\n--\nmy a.cpp\n-b.cpp\n", [], None),
            ("options, then more", b"--stamp\ns t\n", ["--", "my a.cpp", "-b.cpp"], None),
            ("after --, a source of that name", b"", ["--", "my a.cpp", "--args-from"],
             b'Can\'t open file "--args-from"\n'),
            ("no line feed at the end", b"--stamp\ns t", ["--", "my a.cpp"],
             b"trelm-step: the last line of --args-from args has no line feed: each argument "
             b"ends in one\n"),
            ("one in another", b"--args-from\nargs\n", ["--", "my a.cpp"],
             b"trelm-step: --args-from in the arguments of --args-from args\n"),
        ]
        for what, listed, after, said in rows:
            with self.subTest(what):
                for n in ("s t", "my a.HPP", "-b.HPP"):
                    if os.path.exists(os.path.join(self.dir, n)):
                        os.remove(os.path.join(self.dir, n))
                self.write("args", listed)
                status, out, err = self.step("--args-from", "args", *after)
                if said is None:
                    self.assertEqual((status, out, err), (0, b"", b""))
                    self.assertEqual([self.read(n) for n in ("my a.HPP", "-b.HPP")], [MADE] * 2)
                    self.assertTrue(os.path.exists(os.path.join(self.dir, "s t")))
                elif said.startswith(b"trelm-step: "):
                    self.assertEqual((status, out), (2, b""))
                    self.assertTrue(err.startswith(said + b"usage: trelm-step "), err)
                    self.assertFalse(os.path.exists(os.path.join(self.dir, "my a.HPP")))
                else:
                    self.assertEqual((status, out, err[:len(said)]), (1, b"", said))
        status, out, err = self.step("--args-from", "missing", "--", "my a.cpp")
        self.assertEqual((status, out), (2, b""))
        self.assertTrue(err.startswith(b"trelm-step: cannot read the arguments of --args-from "
                                       b"missing\nusage: "), err)

    def long_named_sources(self, count, length):
        """`count` sources with names of about `length` bytes, the first
        and the last never closing their sections; their names."""
        names = []
        for i in range(count):
            name = "%s%05d.c" % ("n" * (length - 7), i)
            self.write(name, UNCLOSED if i in (0, count - 1) else SECTION)
            names.append(name)
        return names

    def test_a_step_past_the_limit_of_a_command_line(self):
        """More sources than one command line of trelm takes: 128 KiB where
        the stack is small (POSIX), 32,767 characters on Windows.  Every
        header is made, and both reports come, each naming its source."""
        count = 700 if WINDOWS else 2000
        names = self.long_named_sources(count, 100)
        self.write("args", b"".join(n.encode() + b"\n" for n in ["--stamp", "s", "--"] + names))
        small = [] if WINDOWS else ["sh", "-c", 'ulimit -s 512 && exec "$@"', "sh"]
        got = self.step("--args-from", "args", user=OtherUser(small, STEP, TRELM, None))
        self.assertEqual(got, (1, b"", b"".join(
            b'No $HPP:End section found in file "%s"\n' % n.encode() + unclosed_line(n, 3)
            for n in (names[0], names[-1]))))
        self.assertEqual([self.read(n[:-2] + ".HPP") for n in names[1:-1]],
                         [MADE] * (count - 2))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "s")))

    def test_fifty_thousand_sources(self):
        """A step of 50,000 sources, listed in a file, starts trelm within
        the total limit of its arguments."""
        if WINDOWS:
            self.skipTest("50,000 files under Wine take minutes; the case above runs there")
        names = []
        with open(os.path.join(self.dir, "args"), "w") as f:
            f.write("--stamp\ns\n--\n")
            for i in range(50000):
                name = "%s%05d.c" % ("s" * 80, i)
                with open(os.path.join(self.dir, name), "wb") as source:
                    source.write(SECTION)
                f.write(name + "\n")
                names.append(name)
        self.assertEqual(self.step("--args-from", "args"), (0, b"", b""))
        self.assertEqual([self.read(n[:-2] + ".HPP") for n in names[::997]],
                         [MADE] * len(names[::997]))
        self.assertTrue(os.path.exists(os.path.join(self.dir, "s")))


class Stamp(Step):
    """A source saved while the step runs is seen by the next build."""

    def test_a_save_while_the_step_runs(self):
        """trelm's stand-in saves the source once, while the step runs: the
        next make runs the step again, and the one after does nothing."""
        if WINDOWS:
            self.skipTest("the stand-in for trelm is a script, which Windows does not start")
        if not shutil.which("make"):
            self.skipTest("make not found")
        # It saves at once, in the clock's tick the step started in, and the
        # step ends ticks later.
        fake = self.write("fake-trelm", b"#!/bin/sh\nif [ ! -e saved ]; then : > saved; "
                          b"printf 'int more;\\n' >> \"$1\"; sleep 0.05; fi\n"
                          b"printf 'made\\n' > a.HPP\n")
        os.chmod(fake, 0o755)
        self.write("a.cpp", SECTION)
        self.write("Makefile", b"a.stamp: a.cpp\n\t\"$(STEP)\" --trelm \"$(FAKE)\" --stamp a.stamp "
                   b"-- a.cpp\n")
        make = ["make", "-r", "-R", "STEP=" + STEP, "FAKE=" + fake]
        built = subprocess.run(make, cwd=self.dir, capture_output=True, timeout=60)
        self.assertEqual(built.returncode, 0, built.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "saved")))
        # make -q: 1 when the step is to run, 0 when its stamp is current.
        self.assertEqual(subprocess.run(make + ["-q"], cwd=self.dir, capture_output=True,
                                        timeout=60).returncode, 1)
        # Past the clock's tick, so that this run's start is later than the save.
        time.sleep(0.05)
        built = subprocess.run(make, cwd=self.dir, capture_output=True, timeout=60)
        self.assertEqual(built.returncode, 0, built.stderr)
        self.assertEqual(subprocess.run(make + ["-q"], cwd=self.dir, capture_output=True,
                                        timeout=60).returncode, 0)


if __name__ == "__main__":
    program = unittest.main(argv=sys.argv, verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() and program.result.testsRun else 1)
