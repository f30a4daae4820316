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
import signal
import stat
import subprocess
import sys
import tempfile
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
        apart = b"make and Ninja read a backslash before a # or a : differently"
        at_end = b"make and Ninja read a backslash or a : at the end of a name differently"
        for name, why in [("x\\#y.HPP", apart), ("x\\:y.HPP", apart), ("end\\", at_end),
                          ("end:", at_end), ("a\nb.HPP", b"it holds a line end")]:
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


if __name__ == "__main__":
    program = unittest.main(argv=sys.argv, verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() and program.result.testsRun else 1)
