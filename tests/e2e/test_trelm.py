"""End-to-end cases: the real trelm binary, run as a user would."""

import ctypes
import os
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time
import unittest

from harness import (BANNER, BLOCK_SIZE, CANT_CREATE, CANT_WRITE, PIECE, SCRATCH, USAGE, WINDOWS,
                     TrelmCase, cant_open, cant_update, main, mark_as_trelms, posix_only,
                     section)

OLD = 1_000_000_000  # a date long past, so that any rewrite of a file shows


def on_disk(text):
    """The bytes trelm writes for section text: CR LF line ends on Windows."""
    return text.replace(b"\n", b"\r\n") if WINDOWS else text


class CommandLine(TrelmCase):
    def test_no_arguments_gives_usage_and_status_1(self):
        r = self.run_trelm()
        self.assertRun(r, 1, stdout=b"", stderr=USAGE)

    def test_missing_file(self):
        r = self.run_trelm("nope.cpp")
        self.assertRun(r, 1, b'Can\'t open file "nope.cpp"\n')
        self.assertEqual(self.files(), [])

    def test_missing_file_among_good_ones(self):
        self.write("b.cpp", section(b"int b;\n"))
        self.write("c.cpp", section(b"int c;\n"))
        r = self.run_trelm("a.cpp", "b.cpp", "c.cpp")
        self.assertRun(r, 1, b'Can\'t open file "a.cpp"\n')
        self.assertEqual(self.read("b.HPP"), on_disk(b"int b;\n"))
        self.assertEqual(self.read("c.HPP"), on_disk(b"int c;\n"))

    def test_reports_do_not_count_as_failures(self):
        self.write("none.cpp", b"int x;\n")
        self.write("open.cpp", b"// $HPP:Start\nint y;\n")
        self.write("empty.cpp", b"")
        r = self.run_trelm("none.cpp", "open.cpp", "empty.cpp")
        self.assertRun(r, 0, b'No HPP section found in file "none.cpp"\n'
                             b'No $HPP:End section found in file "open.cpp"\n'
                             b'No HPP section found in file "empty.cpp"\n')
        self.assertEqual(self.files(), ["empty.cpp", "none.cpp", "open.cpp"])

    def test_arguments_are_file_names_as_typed(self):
        self.write("a.CPP", section(b"int a;\n"))
        for arg in ["*.CPP", "-h", "--help", "/?"]:
            with self.subTest(arg=arg):
                r = self.run_trelm(arg)
                self.assertRun(r, 1, b'Can\'t open file "%s"\n' % arg.encode())
        self.assertEqual(self.files(), ["a.CPP"])

    def test_option_like_name_is_processed(self):
        self.write("-v.cpp", section(b"int v;\n"))
        r = self.run_trelm("-v.cpp")
        self.assertRun(r, 0)
        self.assertEqual(self.read("-v.HPP"), on_disk(b"int v;\n"))

    def test_same_file_twice(self):
        self.write("io.cpp", section(b"int f();\n"))
        r = self.run_trelm("io.cpp", "io.cpp")
        self.assertRun(r, 0)
        self.assertEqual(self.read("io.HPP"), on_disk(b"int f();\n"))
        self.assertEqual(self.files(), ["io.HPP", "io.cpp"])

    def test_status_counts_failures_up_to_255(self):
        for count, status in [(3, 3), (255, 255), (256, 255), (300, 255)]:
            with self.subTest(count=count):
                r = self.run_trelm(*["m%d" % i for i in range(count)])
                self.assertEqual(r.status, status)
                self.assertEqual(r.stderr.count(b"Can't open file"), count)

    def test_directory_argument(self):
        os.mkdir(self.path("dir.cpp"))
        r = self.run_trelm("dir.cpp")
        self.assertRun(r, 1, b'Can\'t open file "dir.cpp"\n')
        self.assertEqual(self.files(), ["dir.cpp"])


class Report(bytes):
    """What trelm says about s.cpp when it has no closed section; no header is written."""


NO_SECTION = Report(b'No HPP section found in file "s.cpp"\n')
NO_END = Report(b'No $HPP:End section found in file "s.cpp"\n')

# (name, source, header written, or the Report when the file has no closed section)
SECTION_RULES = [
    ("markers inside other text", b"x /* $HPP:Start */ y\nint a;\n  // $HPP:End zz\n", b"int a;\n"),
    ("markers run into letters", b"$HPP:Started\nint a;\n$HPP:Ended\n", b"int a;\n"),
    ("lower-case start is not a marker", b"$hpp:start\nint a;\n$HPP:End\n", NO_SECTION),
    ("lower-case end is copied", b"$HPP:Start\nA\n$hpp:end\nB\n$HPP:End\n", b"A\n$hpp:end\nB\n"),
    ("end before start is ignored", b"$HPP:End\n$HPP:Start\nA\n$HPP:End\n", b"A\n"),
    ("both markers on one line open only", b"$HPP:Start $HPP:End\nA\n$HPP:End\n", b"A\n"),
    ("second start is copied", b"$HPP:Start\nA\n$HPP:Start\nB\n$HPP:End\n", b"A\n$HPP:Start\nB\n"),
    ("only the first section", b"$HPP:Start\nA\n$HPP:End\n$HPP:Start\nB\n$HPP:End\n", b"A\n"),
    ("empty section", b"$HPP:Start\n$HPP:End\n", b""),
    ("end marker without line end", b"$HPP:Start\nA\n$HPP:End", b"A\n"),
    ("last section line without line end", b"$HPP:Start\nA", NO_END),
    ("start marker on the last line", b"x\n$HPP:Start", NO_END),
    ("blank lines kept", b"$HPP:Start\n\n\nA\n\n$HPP:End\n", b"\n\nA\n\n"),
    ("NUL bytes neither cut nor join lines",
     b"\0$HPP:Start\nA\0B\nC\0\n\0\n$HPP:End\n", b"A\0B\nC\0\n\0\n"),
    ("NUL before the end marker", b"$HPP:Start\nA\n\0$HPP:End\nB\n", b"A\n"),
]

# Pieces of PIECE bytes: a marker must lie inside one piece to count.  The
# start marker is 10 bytes long, the end marker 8.
SECTION_RULES_PIECES = [
    ("start marker ending at the last byte of a piece; line end is a piece of its own",
     b"x" * (PIECE - 10) + b"$HPP:Start\nA\n$HPP:End\n", b"\nA\n"),
    ("start marker straddling two pieces is not found",
     b"x" * (PIECE - 9) + b"$HPP:Start\nA\n$HPP:End\n", NO_SECTION),
    ("end marker ending at the last byte of a piece closes",
     b"$HPP:Start\nA\n" + b"y" * (PIECE - 8) + b"$HPP:End\nB\n$HPP:End\n", b"A\n"),
    ("end marker straddling a piece boundary is copied",
     b"$HPP:Start\n" + b"y" * (PIECE - 6) + b"$HPP:End\nB\n$HPP:End\n",
     b"y" * (PIECE - 6) + b"$HPP:End\nB\n"),
    ("end marker in the second piece of a long line",
     b"$HPP:Start\nA\n" + b"y" * PIECE + b"$HPP:End\nB\n", b"A\n" + b"y" * PIECE),
    ("2,000-byte line copied whole", b"$HPP:Start\n" + b"z" * 2000 + b"\n$HPP:End\n", b"z" * 2000 + b"\n"),
    ("line of exactly one piece", b"$HPP:Start\n" + b"z" * (PIECE - 1) + b"\n$HPP:End\n",
     b"z" * (PIECE - 1) + b"\n"),
    ("start marker at the start of a third piece, section left open",
     b"x" * (2 * PIECE) + b"$HPP:Start\nA\n" + b"z" * (3 * PIECE), NO_END),
]


class SectionRules(TrelmCase):
    def check_rules(self, rules):
        for name, source, header in rules:
            with self.subTest(name), self.fresh_dir():
                self.write("s.cpp", source)
                r = self.run_trelm("s.cpp")
                if isinstance(header, Report):
                    self.assertRun(r, 0, header)
                    self.assertEqual(self.files(), ["s.cpp"])
                else:
                    self.assertRun(r, 0)
                    self.assertEqual(self.read("s.HPP"), on_disk(header))
                    self.assertEqual(self.files(), ["s.HPP", "s.cpp"])

    def test_section_rules(self):
        self.check_rules(SECTION_RULES)

    def test_piece_boundaries(self):
        self.check_rules(SECTION_RULES_PIECES)

    @posix_only("bytes pass unchanged only where text mode is binary")
    def test_bytes_pass_unchanged(self):
        body = b"int a;\r\n\x1a\r\nb\rc\n\xff\xfe\n"
        self.write("s.cpp", b"$HPP:Start\r\n" + body + b"$HPP:End\r\n")
        r = self.run_trelm("s.cpp")
        self.assertRun(r, 0)
        self.assertEqual(self.read("s.HPP"), body)

    def test_large_section(self):
        body = b"".join(b"int f%07d(void);\n" % i for i in range(400_000))
        self.write("big.cpp", section(body, b"x\n" * 1000, b"y\n" * 1000))
        r = self.run_trelm("big.cpp")
        self.assertRun(r, 0)
        self.assertEqual(self.read("big.HPP"), on_disk(body))


# (argument, header written for it); the source is created at the argument.
HEADER_NAMES = [
    ("io.cpp", "io.HPP"),
    ("io", "io.HPP"),
    ("io.tar.c", "io.tar.HPP"),
    ("IO.Cpp", "IO.HPP"),
    ("src/io.cpp", "src/io.HPP"),
    ("./io", "io.HPP"),
    ("dir.v2/io", "dir.v2/io.HPP"),
    ("dir.v2/io.c", "dir.v2/io.HPP"),
    ("a" * 200 + "/" + "b" * 200 + ".cpp", "a" * 200 + "/" + "b" * 200 + ".HPP"),
]

HEADER_NAMES_POSIX = [
    ("src\\io.cpp", "src\\io.HPP"),  # one file name on POSIX
    ("..\\io", "..HPP"),
]


class HeaderNames(TrelmCase):
    def check_names(self, names):
        for arg, header in names:
            with self.subTest(arg=arg), self.fresh_dir():
                self.write(arg, section(b"int a;\n"))
                r = self.run_trelm(arg)
                self.assertRun(r, 0)
                self.assertEqual(self.read(header), on_disk(b"int a;\n"))
                self.assertNoScratch()
                self.assertEqual([f for f in self.files() if f.endswith(".HPP")],
                                 [os.path.normpath(header).replace(os.sep, "/")])

    def test_header_names(self):
        self.check_names(HEADER_NAMES)

    @posix_only("backslash separates directories on Windows")
    def test_backslash_is_a_file_name_character(self):
        self.check_names(HEADER_NAMES_POSIX)

    def test_parent_directory(self):
        self.write("io", section(b"int a;\n"))
        os.mkdir(self.path("sub"))
        r = self.run_trelm("../io", cwd=self.path("sub"))
        self.assertRun(r, 0)
        self.assertEqual(self.read("io.HPP"), on_disk(b"int a;\n"))
        self.assertEqual(self.files(), ["io", "io.HPP", "sub"])

    def test_source_that_is_its_own_header(self):
        self.write("x.HPP", section(b"int a;\n"), mtime=OLD)
        before = self.identity("x.HPP")
        r = self.run_trelm("x.HPP")
        self.assertRun(r, 1, b'Header would overwrite source file "x.HPP"\n')
        self.assertEqual(self.identity("x.HPP"), before)
        self.assertEqual(self.read("x.HPP"), section(b"int a;\n"))
        self.assertEqual(self.files(), ["x.HPP"])


# A header that spans two read blocks and part of a third.
LARGE = b"int a;\n" * (BLOCK_SIZE * 5 // 2 // 7)

# (name, existing header, section, replaced?)
HEADERS = [
    ("equal", b"int a;\nint b;\n", b"int a;\nint b;\n", False),
    ("header longer", b"int a;\nint b;\nint c;\n", b"int a;\nint b;\n", True),
    ("header shorter", b"int a;\n", b"int a;\nint b;\n", True),
    ("different", b"int a;\nint x;\n", b"int a;\nint b;\n", True),
    ("differs only in the last line end", b"int a;", b"int a;\n", True),
    ("empty header, empty section", b"", b"", False),
    ("non-empty header, empty section", b"int a;\n", b"", True),
    ("empty header, non-empty section", b"", b"int a;\n", True),
    ("equal, long lines", b"q" * 3000 + b"\n", b"q" * 3000 + b"\n", False),
    ("equal, larger than a block", LARGE, LARGE, False),
    ("differs at the end of a large header", LARGE + b"x\n", LARGE + b"y\n", True),
    # Nothing is written while the section equals the header: the part found
    # equal must reach the new header all the same.
    ("differs in the second block of a large header",
     LARGE[:BLOCK_SIZE + 100] + b"X" + LARGE[BLOCK_SIZE + 101:], LARGE, True),
    ("large header one byte longer", LARGE + b"\n", LARGE, True),
    ("large header a block shorter", LARGE[:-BLOCK_SIZE], LARGE, True),
]


class HeaderUpdate(TrelmCase):
    def test_headers(self):
        for name, old, body, replaced in HEADERS:
            with self.subTest(name), self.fresh_dir():
                self.write("io.cpp", section(body))
                self.write("io.HPP", on_disk(old), mtime=OLD)
                before = self.identity("io.HPP")
                r = self.run_trelm("io.cpp")
                self.assertRun(r, 0)
                self.assertEqual(self.read("io.HPP"), on_disk(body))
                if replaced:
                    self.assertNotEqual(self.identity("io.HPP"), before)
                else:
                    self.assertEqual(self.identity("io.HPP"), before)
                self.assertEqual(self.files(), ["io.HPP", "io.cpp"])

    def test_scratch_lies_in_current_directory(self):
        self.write("src/io.cpp", section(b"int a;\n"))
        os.mkdir(self.path("run"))
        r = self.run_trelm("../src/io.cpp", cwd=self.path("run"))
        self.assertRun(r, 0)
        self.assertEqual(self.files(), ["run", "src", "src/io.HPP", "src/io.cpp"])

    def test_leftover_scratch_does_not_stop_the_run(self):
        self.write(SCRATCH, b"left over from a killed run\n" * 100)
        mark_as_trelms(self.path(SCRATCH))
        self.write("io.cpp", section(b"int a;\n"))
        r = self.run_trelm("io.cpp")
        self.assertRun(r, 0)
        self.assertEqual(self.read("io.HPP"), on_disk(b"int a;\n"))
        self.assertNoScratch()

    def test_header_that_is_a_directory(self):
        self.write("io.cpp", section(b"int a;\n"))
        self.write("io.HPP/keep", b"kept\n")
        r = self.run_trelm("io.cpp")
        self.assertRun(r, 1, b'Can\'t update header file for "io.cpp"\n')
        self.assertEqual(self.read("io.HPP/keep"), b"kept\n")
        self.assertNoScratch()

    @posix_only("symbolic links")
    def test_header_that_is_a_symbolic_link(self):
        self.write("io.cpp", section(b"int a;\n"))
        self.write("target", b"old\n", mtime=OLD)
        os.symlink("target", self.path("io.HPP"))
        r = self.run_trelm("io.cpp")
        self.assertRun(r, 0)
        self.assertFalse(os.path.islink(self.path("io.HPP")))
        self.assertEqual(self.read("io.HPP"), b"int a;\n")
        self.assertEqual(self.read("target"), b"old\n")


class Scratch(TrelmCase):
    def test_directory_named_like_the_scratch(self):
        os.mkdir(self.path(SCRATCH))
        self.write("io.cpp", section(b"int a;\n"))
        self.write("b.cpp", section(b"int b;\n"))
        r = self.run_trelm("io.cpp", "b.cpp")
        self.assertRun(r, 2, b"Can't create temp file\nCan't create temp file\n")
        self.assertEqual(self.files(), [SCRATCH, "b.cpp", "io.cpp"])

    @posix_only("symbolic links")
    def test_scratch_is_never_opened_through_a_link(self):
        for target in ["victim", "missing"]:
            with self.subTest(target=target), self.fresh_dir():
                self.write("victim", b"precious\n", mtime=OLD)
                before = self.identity("victim")
                os.symlink(target, self.path(SCRATCH))
                self.write("io.cpp", section(b"int a;\n"))
                r = self.run_trelm("io.cpp")
                self.assertRun(r, 1, b"Can't create temp file\n")
                self.assertEqual(os.readlink(self.path(SCRATCH)), target)
                self.assertEqual(self.read("victim"), b"precious\n")
                self.assertEqual(self.identity("victim"), before)
                self.assertEqual(self.files(), [SCRATCH, "io.cpp", "victim"])


class Failures(TrelmCase):
    @posix_only("a file size limit, with SIGXFSZ at its default")
    def test_write_failure(self):
        # SIGXFSZ is left as the caller has it (subprocess sets it back to
        # the default): trelm must not be killed by it.
        body = b"int a;\n" * 20000
        self.write("io.cpp", section(body))
        self.write("small.cpp", section(b"int s;\n"))
        self.write("io.HPP", b"old\n", mtime=OLD)
        before = self.identity("io.HPP")
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
        r = self.run_trelm("io.cpp", "small.cpp", preexec_fn=limit)
        self.assertRun(r, 1, CANT_WRITE)
        self.assertEqual(self.identity("io.HPP"), before)
        self.assertEqual(self.read("io.HPP"), b"old\n")
        self.assertEqual(self.read("small.HPP"), b"int s;\n")
        self.assertNoScratch()

    @posix_only("/proc/self/mem gives EIO when read at offset 0")
    def test_read_failure(self):
        r = self.run_trelm("/proc/self/mem")
        self.assertRun(r, 1, b'Can\'t read file "/proc/self/mem"\n')
        self.assertEqual(self.files(), [])

    def test_header_on_another_file_system(self):
        shm = self.other_file_system_dir()
        cases = [(None, False), (b"old\n", False)]
        if not WINDOWS:
            cases.append((b"old\n", True))  # the copy a killed run left behind
        for existing, stale_copy in cases:
            with self.subTest(existing=existing, stale_copy=stale_copy):
                with open(os.path.join(shm, "io.cpp"), "wb") as f:
                    f.write(section(b"int a;\n"))
                if existing is not None:
                    with open(os.path.join(shm, "io.HPP"), "wb") as f:
                        f.write(existing)
                if stale_copy:
                    with open(os.path.join(shm, "io.HPP.trelm-new"), "wb") as f:
                        f.write(b"half a copy of a much longer header\n" * 1000)
                r = self.run_trelm(os.path.join(shm, "io.cpp"))
                self.assertRun(r, 0)
                with open(os.path.join(shm, "io.HPP"), "rb") as f:
                    self.assertEqual(f.read(), on_disk(b"int a;\n"))
                self.assertEqual(sorted(os.listdir(shm)), ["io.HPP", "io.cpp"])
                self.assertEqual(os.stat(os.path.join(shm, "io.HPP")).st_mode & 0o777,
                                 0o666 & ~current_umask())
                self.assertEqual(self.files(), [])

    @posix_only("/dev/shm is another file system")
    def test_copies_to_one_header_on_another_file_system_never_mix(self):
        shm = self.other_file_system_dir()
        # io.cpp and io.c share the header io.HPP; each run has a current
        # directory of its own, so only the copy's lock keeps them apart.
        bodies = {}
        for name, tag in [("io.cpp", b"cpp"), ("io.c", b"c")]:
            bodies[name] = b"".join(b"int %s_%06d;\n" % (tag, j) for j in range(100000))
            with open(os.path.join(shm, name), "wb") as f:
                f.write(section(bodies[name]))
        for attempt in range(5):
            procs = []
            for i in range(6):
                name = ["io.cpp", "io.c"][i % 2]
                cwd = self.path("run%d" % i)
                os.makedirs(cwd, exist_ok=True)
                procs.append(self.start_trelm(os.path.join(shm, name), cwd=cwd))
            results = [(p.wait(timeout=120), p.communicate()[1]) for p in procs]
            self.assertEqual(results, [(0, b"")] * len(procs))
            with open(os.path.join(shm, "io.HPP"), "rb") as f:
                self.assertIn(f.read(), list(bodies.values()))
            self.assertEqual(sorted(os.listdir(shm)), ["io.HPP", "io.c", "io.cpp"])

    @posix_only("FIFOs and devices")
    def test_special_files_are_not_read(self):
        os.mkfifo(self.path("fifo.cpp"))
        r = self.run_trelm("fifo.cpp", "/dev/zero", timeout=20)
        self.assertRun(r, 2, b'Can\'t open file "fifo.cpp"\nCan\'t open file "/dev/zero"\n')


# Users the cases that need other owners run trelm as, or give files to.
RUNNER = 12345
STRANGER = 12346


def fresh_mode(umask):
    """The mode of a file trelm creates, under umask."""
    return 0o666 & ~umask


class ScratchWouldBeTheSource(TrelmCase):
    """A source that the scratch's name leads to is refused, whatever name
    the argument or the scratch reach it by, and never written."""

    def cases(self):
        # (name, argument, what sits at the scratch's name: "source", a
        # "hard link" or "symbolic link" to io.cpp, or None)
        cases = [
            ("the scratch's own name", SCRATCH, "source"),
            ("./ and the scratch's name", "./" + SCRATCH, "source"),
            ("a hard link to the source at the scratch's name", "io.cpp", "hard link"),
        ]
        if not WINDOWS:
            cases += [
                ("a symbolic link to the source at the scratch's name", "io.cpp", "symbolic link"),
                ("a symbolic link to the scratch as argument", "link.cpp", "source"),
            ]
        return cases

    def test_source_at_the_scratch_name_is_refused(self):
        for name, arg, at_scratch in self.cases():
            with self.subTest(name), self.fresh_dir():
                real = SCRATCH if at_scratch == "source" else "io.cpp"
                self.write(real, section(b"int a;\n"), mtime=OLD)
                if at_scratch == "hard link":
                    os.link(self.path(real), self.path(SCRATCH))
                elif at_scratch == "symbolic link":
                    os.symlink(real, self.path(SCRATCH))
                if arg == "link.cpp":
                    os.symlink(SCRATCH, self.path(arg))
                before = self.identity(real)
                names = self.files()
                r = self.run_trelm(arg)
                self.assertRun(r, 1, CANT_CREATE)
                self.assertEqual(self.read(real), section(b"int a;\n"))
                self.assertEqual(self.identity(real), before)
                self.assertEqual(self.files(), names)


def leftover_cases():
    # (name, owner of the leftover or None for the runner, its mode, has it a
    # second name?, the runner's umask)
    return [
        ("a second name", None, 0o644, True, 0o022),
        ("another user's, mode 0666", STRANGER, 0o666, False, 0o022),
        ("another user's, mode 0666, umask 077", STRANGER, 0o666, True, 0o077),
        ("another user's, mode 0600", STRANGER, 0o600, False, 0o022),
    ]


LEFTOVER = b"left over by a killed run, or put here by someone\n" * 100


@posix_only("owners, modes and hard links")
class LeftoversAreReplaced(TrelmCase):
    """A regular file at the scratch's name, or at the name of the copy
    beside a header on another file system, is a leftover: trelm makes a
    file of its own there and never writes into the one it found, so the
    header has one link, the runner as owner and the mode of a new file."""

    def check_leftovers(self, directory, leftover, arg, header):
        for name, owner, mode, second_name, umask in leftover_cases():
            with self.subTest(name):
                if owner is not None:
                    self.need_root("the leftover belongs to another user")
                for path in os.listdir(directory):
                    os.unlink(os.path.join(directory, path))
                self.assertNoScratch()
                with open(os.path.join(directory, "io.cpp"), "wb") as f:
                    f.write(section(b"int a;\n"))
                with open(leftover, "wb") as f:
                    f.write(LEFTOVER)
                os.chmod(leftover, mode)
                if owner is not None:
                    os.chown(leftover, owner, owner)
                other = os.path.join(directory, "other")
                if second_name:
                    os.link(leftover, other)
                r = self.run_trelm(arg, preexec_fn=lambda: os.umask(umask))
                self.assertRun(r, 0)
                with open(header, "rb") as f:
                    self.assertEqual(f.read(), b"int a;\n")
                st = os.lstat(header)
                self.assertEqual((st.st_nlink, st.st_uid, st.st_mode & 0o7777),
                                 (1, os.geteuid(), fresh_mode(umask)))
                if second_name:
                    with open(other, "rb") as f:
                        self.assertEqual(f.read(), LEFTOVER, "the leftover's other name was written")
                self.assertFalse(os.path.lexists(leftover), "leftover still there")
                self.assertNoScratch()

    def test_leftover_scratch(self):
        self.check_leftovers(self.dir, self.path(SCRATCH), "io.cpp", self.path("io.HPP"))

    def test_leftover_copy_beside_a_header_on_another_file_system(self):
        shm = self.other_file_system_dir()
        header = os.path.join(shm, "io.HPP")
        self.check_leftovers(shm, header + ".trelm-new", os.path.join(shm, "io.cpp"), header)


def make_fifo(path, case):
    os.mkfifo(path)


def make_fifo_with_reader(path, case):
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    case.addCleanup(os.close, reader)


def make_socket(path, case):
    sock = socket.socket(socket.AF_UNIX)
    case.addCleanup(sock.close)
    sock.bind(path)


def make_directory(path, case):
    os.mkdir(path)


def make_link(path, case):
    os.symlink("victim", path)


def make_dangling_link(path, case):
    os.symlink("missing", path)


# (name, how to make it): what is not a regular file stays as it is.
NOT_REGULAR = [
    ("a FIFO", make_fifo),
    ("a FIFO with a reader", make_fifo_with_reader),
    ("a socket", make_socket),
    ("a directory", make_directory),
    ("a symbolic link", make_link),
    ("a dangling symbolic link", make_dangling_link),
]


def kind(path):
    st = os.lstat(path)
    return (stat.S_IFMT(st.st_mode), st.st_ino, os.readlink(path) if os.path.islink(path) else None)


@posix_only("FIFOs, sockets and symbolic links")
class NotRegularFilesStay(TrelmCase):
    """Anything but a regular file at one of trelm's own names fails the run
    at once, and is left as it was: no waiting on a FIFO, nothing written
    into one, nothing removed."""

    def test_at_the_scratch_name(self):
        # The directory and the symbolic links have cases of their own (Scratch).
        for name, make in NOT_REGULAR[:3]:
            with self.subTest(name), self.fresh_dir():
                self.write("io.cpp", section(b"int a;\n"))
                self.write("b.cpp", section(b"int b;\n"))
                make(self.path(SCRATCH), self)
                before = kind(self.path(SCRATCH))
                r = self.run_trelm("io.cpp", "b.cpp", timeout=20)
                self.assertRun(r, 2, CANT_CREATE * 2)
                self.assertEqual(kind(self.path(SCRATCH)), before)
                self.assertEqual(self.files(), [SCRATCH, "b.cpp", "io.cpp"])

    def test_at_the_copy_beside_a_header_on_another_file_system(self):
        shm = self.other_file_system_dir()
        arg = os.path.join(shm, "io.cpp")
        header = os.path.join(shm, "io.HPP")
        copy = header + ".trelm-new"
        for name, make in NOT_REGULAR:
            with self.subTest(name):
                for path in os.listdir(shm):
                    full = os.path.join(shm, path)
                    os.rmdir(full) if os.path.isdir(full) and not os.path.islink(full) else os.unlink(full)
                with open(arg, "wb") as f:
                    f.write(section(b"int a;\n"))
                with open(os.path.join(shm, "victim"), "wb") as f:
                    f.write(b"precious\n")
                with open(header, "wb") as f:
                    f.write(b"old\n")
                os.utime(header, (OLD, OLD))
                st = os.stat(header)
                make(copy, self)
                before = kind(copy)
                r = self.run_trelm(arg, timeout=20)
                self.assertRun(r, 1, cant_update(arg))
                with open(header, "rb") as f:
                    self.assertEqual(f.read(), b"old\n")
                self.assertEqual((os.stat(header).st_ino, os.stat(header).st_mtime_ns),
                                 (st.st_ino, st.st_mtime_ns))
                self.assertEqual(kind(copy), before)
                with open(os.path.join(shm, "victim"), "rb") as f:
                    self.assertEqual(f.read(), b"precious\n")
                self.assertEqual(self.files(), [])

    def test_copy_left_by_another_user_in_a_sticky_directory(self):
        # Another user's leftover in a sticky directory can be neither
        # removed nor used: the header stays as it was.
        prefix = self.as_user(RUNNER)
        shm = self.other_file_system_dir()
        os.chmod(shm, 0o1777)
        os.chown(self.dir, RUNNER, RUNNER)
        arg = os.path.join(shm, "io.cpp")
        header = os.path.join(shm, "io.HPP")
        copy = header + ".trelm-new"
        for path, data, owner in [(arg, section(b"int a;\n"), RUNNER), (header, b"old\n", RUNNER),
                                  (copy, LEFTOVER, STRANGER)]:
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o666)
            os.chown(path, owner, owner)
        os.utime(header, (OLD, OLD))
        before = os.stat(header)
        r = self.run_trelm(arg, prefix=prefix)
        self.assertRun(r, 1, cant_update(arg))
        with open(header, "rb") as f:
            self.assertEqual(f.read(), b"old\n")
        self.assertEqual((os.stat(header).st_ino, os.stat(header).st_mtime_ns),
                         (before.st_ino, before.st_mtime_ns))
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), LEFTOVER)
        self.assertEqual(self.files(), [])


@posix_only("directory permissions and user ids")
class DirectoryThatCannotBeRead(TrelmCase):
    """A current directory with write and search permission but no read
    permission (mode 0333): the lock is the scratch file, not the directory,
    so runs there work and still take turns."""

    def setUp(self):
        super().setUp()
        self.prefix = self.as_user(RUNNER)
        os.chown(self.dir, RUNNER, RUNNER)
        self.run_dir = self.path("run")
        for d in ["src", "run"]:
            os.mkdir(self.path(d))
            os.chown(self.path(d), RUNNER, RUNNER)
        os.chmod(self.run_dir, 0o333)

    def source(self, name, body):
        self.write("src/" + name, section(body))
        os.chown(self.path("src/" + name), RUNNER, RUNNER)

    def test_every_file_is_processed(self):
        self.source("a.cpp", b"int a;\n")
        self.source("b.cpp", b"int b;\n")
        r = self.run_trelm("../src/a.cpp", "../src/b.cpp", cwd=self.run_dir, prefix=self.prefix)
        self.assertRun(r, 0)
        self.assertEqual((self.read("src/a.HPP"), self.read("src/b.HPP")), (b"int a;\n", b"int b;\n"))
        self.assertEqual(os.listdir(self.run_dir), [])

    def test_parallel_runs_never_mix_sections(self):
        bodies = {}
        for i in range(8):
            bodies[i] = b"".join(b"int s%d_%06d;\n" % (i, j) for j in range(60000))
            self.source("s%d.cpp" % i, bodies[i])
        procs = [self.start_trelm("../src/s%d.cpp" % i, cwd=self.run_dir, prefix=self.prefix,
                                  stdout=subprocess.PIPE) for i in bodies]
        for i, p in zip(bodies, procs):
            out, err = p.communicate(timeout=120)
            self.assertEqual((p.returncode, out, err), (0, BANNER, b""))
            self.assertTrue(self.read("src/s%d.HPP" % i) == bodies[i], "s%d.HPP holds another section" % i)
        self.assertEqual(os.listdir(self.run_dir), [])


@posix_only("SIGPIPE")
class ClosedOutput(TrelmCase):
    """A closed stdout or stderr does not end the run: SIGPIPE is at its
    default (subprocess sets it back), and trelm must not die of it."""

    def test_every_argument_is_processed(self):
        for stream in ["stdout", "stderr"]:
            with self.subTest(stream), self.fresh_dir():
                self.write("io.cpp", section(b"int a;\n"))
                read_end, write_end = os.pipe()
                os.close(read_end)
                with tempfile.TemporaryFile() as other:
                    streams = {"stdout": other, "stderr": other, stream: write_end}
                    p = self.start_trelm("missing.cpp", "io.cpp", restore_signals=True, **streams)
                    os.close(write_end)
                    status = p.wait(timeout=20)
                    other.seek(0)
                    shown = other.read()
                # The missing file counts; a report or banner that cannot be
                # written does not.
                self.assertEqual(status, 1)
                self.assertEqual(shown, cant_open("missing.cpp") if stream == "stdout" else BANNER)
                self.assertEqual(self.read("io.HPP"), b"int a;\n")
                self.assertNoScratch()



def closing(fds):
    def close_them():
        for fd in fds:
            os.close(fd)
    return close_them


@posix_only("descriptors closed before exec")
class ClosedStandardDescriptors(TrelmCase):
    """Started with stdin, stdout or stderr closed (`2>&-`), trelm's own
    files must not take their numbers: a report would go into the scratch
    file, and from there into the next header."""

    def test_reports_stay_out_of_headers(self):
        for fds in [(0,), (1,), (2,), (1, 2), (0, 1, 2)]:
            with self.subTest(fds), self.fresh_dir():
                self.write("io.cpp", section(b"int a;\n"))
                cmd = self.command(["missing.cpp", "io.cpp"])
                status = subprocess.run(cmd, cwd=self.dir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        preexec_fn=closing(fds), timeout=20).returncode
                self.assertEqual(status, 1)
                self.assertEqual(self.read("io.HPP"), b"int a;\n")
                self.assertNoScratch()

IN_CLOEXEC = 0o2000000
IN_NONBLOCK = 0o4000
IN_MOVED_TO = 0x80
IN_CREATE = 0x100
IN_Q_OVERFLOW = 0x4000


class DirectoryWatch:
    """The names that appear in a directory (created or moved in), as the
    kernel reports them through inotify."""

    def __init__(self, case, directory):
        self.case = case
        libc = ctypes.CDLL(None, use_errno=True)
        if not hasattr(libc, "inotify_init1"):
            case.skipTest("no inotify here")
        self.fd = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self.fd < 0:
            case.skipTest("inotify_init1: " + os.strerror(ctypes.get_errno()))
        case.addCleanup(os.close, self.fd)
        if libc.inotify_add_watch(self.fd, os.fsencode(directory), IN_MOVED_TO | IN_CREATE) < 0:
            case.skipTest("inotify_add_watch: " + os.strerror(ctypes.get_errno()))

    def names(self):
        events = b""
        while True:
            try:
                events += os.read(self.fd, 65536)
            except BlockingIOError:
                break
        names = []
        at = 0
        while at < len(events):
            _, mask, _, length = struct.unpack_from("iIII", events, at)
            self.case.assertFalse(mask & IN_Q_OVERFLOW, "inotify lost events")
            names.append(events[at + 16:at + 16 + length].rstrip(b"\0").decode())
            at += 16 + length
        return names


class ConcurrentRunsOnOneSource(TrelmCase):
    def test_header_is_replaced_once(self):
        # The second run starts while the first is still copying: it must
        # compare with the header the first one leaves, not the one before.
        body = b"".join(b"int f%07d(void);\n" % i for i in range(1_500_000))
        self.write("io.cpp", section(body))
        for attempt in range(4):
            self.write("io.HPP", b"int old;\n")
            watch = DirectoryWatch(self, self.dir)
            first = self.start_trelm("io.cpp")
            time.sleep(0.005)
            second = self.start_trelm("io.cpp")
            results = [(p.wait(timeout=120), p.communicate()[1]) for p in (first, second)]
            self.assertEqual(results, [(0, b"")] * 2)
            self.assertTrue(self.read("io.HPP") == on_disk(body), "header is not the section")
            self.assertEqual(watch.names().count("io.HPP"), 1, "attempt %d" % attempt)
            self.assertNoScratch()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class Parallel(TrelmCase):
    def run_at_once(self, runs, limit):
        """Starts trelm once for each list of arguments in runs, all at once,
        and gives each (status, stderr); every run must end within limit
        seconds of the start, which a run that waits for good cannot."""
        procs = [self.start_trelm(*args) for args in runs]
        started = time.monotonic()
        results = []
        try:
            for p in procs:
                left = limit - (time.monotonic() - started)
                try:
                    results.append((p.wait(timeout=max(left, 0.1)), p.stderr.read()))
                except subprocess.TimeoutExpired:
                    still = sum(1 for q in procs if q.poll() is None)
                    self.fail("%d of %d runs still running after %.0f s" % (still, len(procs), limit))
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                if p.stderr:
                    p.stderr.close()
        return results

    def test_parallel_runs_never_mix_sections(self):
        sources = []
        for i in range(8):
            body = b"".join(b"int s%d_%06d;\n" % (i, j) for j in range(60000))
            self.write("s%d.cpp" % i, section(body))
            sources.append(("s%d" % i, body))
        results = self.run_at_once([["%s.cpp" % name] for name, _ in sources], 120)
        self.assertEqual(results, [(0, b"")] * len(sources))
        for name, body in sources:
            self.assertEqual(self.read(name + ".HPP"), on_disk(body), name)
        self.assertNoScratch()

    def test_runs_that_find_every_header_equal_all_end(self):
        # Runs that write a header rename their scratch file away, which
        # frees its name at once.  Here every run removes its scratch file,
        # or a killed run's leftover, while the others wait for its lock and
        # so hold it open: its name must go at once all the same, or each of
        # them finds it still there, removes it again and queues anew.
        for sources in [1, 8]:
            with self.subTest(sources=sources), self.fresh_dir():
                names = ["s%d.cpp" % (i % sources) for i in range(8)]
                for i in range(sources):
                    self.write("s%d.cpp" % i, section(b"int s%d;\n" % i))
                    self.write("s%d.HPP" % i, on_disk(b"int s%d;\n" % i), mtime=OLD)
                kept = {n: self.identity(n) for n in self.files() if n.endswith(".HPP")}
                started = time.monotonic()
                self.assertRun(self.run_trelm("s0.cpp"), 0)
                # A few seconds more than the runs take one after another.
                limit = 10 + len(names) * (time.monotonic() - started)
                for leftover in [False, True, False]:
                    if leftover:
                        self.write(SCRATCH, b"left by a killed run\n")
                        mark_as_trelms(self.path(SCRATCH))
                    results = self.run_at_once([[n] for n in names], limit)
                    self.assertEqual(results, [(0, b"")] * len(names), "leftover %s" % leftover)
                    self.assertNoScratch()
                self.assertEqual({n: self.identity(n) for n in kept}, kept)

    def test_killed_run_leaves_old_or_new_header(self):
        old = b"int old;\n"
        body = b"int a;\n" * 3_000_000
        self.write("io.cpp", section(body))
        for delay in [0.0, 0.002, 0.005, 0.01, 0.02, 0.04, 0.08]:
            self.write("io.HPP", old)
            p = self.start_trelm("io.cpp", stderr=subprocess.DEVNULL)
            time.sleep(delay)
            p.send_signal(signal.SIGKILL)
            p.wait()
            header = self.read("io.HPP")
            self.assertIn(header, (old, on_disk(body)), "delay %s" % delay)
        r = self.run_trelm("io.cpp")
        self.assertRun(r, 0)
        self.assertEqual(self.read("io.HPP"), on_disk(body))
        self.assertNoScratch()


class OneScratchPerRun(TrelmCase):
    """The scratch file of a run goes, empty, from one file to the next
    until a header must be replaced; every file still gets its own outcome,
    and nothing is left when the run ends."""

    def test_files_of_every_kind_in_one_run(self):
        self.write("same1.cpp", section(b"int s1;\n"))
        self.write("same1.HPP", on_disk(b"int s1;\n"), mtime=OLD)
        self.write("none.cpp", b"int n;\n")
        self.write("open.cpp", b"// $HPP:Start\nint o;\n")
        self.write("open.HPP", b"int old;\n", mtime=OLD)
        self.write("new.cpp", section(b"int n2;\n"))
        self.write("same2.cpp", section(b"int s2;\n"))
        self.write("same2.HPP", on_disk(b"int s2;\n"), mtime=OLD)
        kept = {name: self.identity(name) for name in ["same1.HPP", "open.HPP", "same2.HPP"]}
        # The scratch itself named as a source, while it is kept and when
        # it was just made: a file that did not exist when the run began.
        args = ["same1.cpp", SCRATCH, "none.cpp", "open.cpp", "new.cpp", SCRATCH, "same2.cpp",
                "missing.cpp", SCRATCH]
        r = self.run_trelm(*args)
        self.assertRun(r, 4, cant_open(SCRATCH) + b'No HPP section found in file "none.cpp"\n'
                       b'No $HPP:End section found in file "open.cpp"\n' + cant_open(SCRATCH) +
                       cant_open("missing.cpp") + cant_open(SCRATCH))
        self.assertEqual({name: self.identity(name) for name in kept}, kept)
        self.assertEqual(self.read("new.HPP"), on_disk(b"int n2;\n"))
        self.assertNoScratch()

    @posix_only("strace")
    def test_unchanged_headers_make_one_scratch_file(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (Debian package strace)")
        for i in range(3):
            self.write("s%d.cpp" % i, section(b"int s;\n"))
            self.write("s%d.HPP" % i, b"int s;\n")
        trace = os.path.join(self.new_dir(), "trace")
        r = self.run_trelm("s0.cpp", "s1.cpp", "s2.cpp",
                           prefix=["env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-o", trace,
                                   "-e", "trace=openat,unlink,unlinkat"])
        self.assertRun(r, 0)
        with open(trace, encoding="utf-8", errors="replace") as f:
            calls = [line for line in f if SCRATCH in line]
        self.assertEqual([line.split("(")[0] for line in calls], ["openat", "unlink"], calls)


if __name__ == "__main__":
    main()
