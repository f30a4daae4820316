"""End-to-end cases for bad and extreme input: very long lines, a section of
1 GiB, arguments that are hard to show, and headers that are not plain files."""

import os
import shutil
import socket
import subprocess

from harness import PIECE, Result, TrelmCase, main, posix_only, section, trelm_command

MiB = 1024 * 1024


def long_line(size):
    """One line of size bytes without a line end, its bytes varying so that a
    piece copied twice or out of order shows."""
    pattern = bytes(range(0x21, 0x7F)).replace(b"$", b"")
    return (pattern * (size // len(pattern) + 1))[:size]


def markers_deep_in_one_line():
    """A 10 MiB line with the start marker inside piece 300 and the end marker
    inside piece 15000: the section is the pieces strictly between them."""
    line = bytearray(long_line(10 * MiB))
    start, end = 300, 15000
    line[start * PIECE + 100:start * PIECE + 110] = b"$HPP:Start"
    line[end * PIECE + 3:end * PIECE + 11] = b"$HPP:End"
    line = bytes(line) + b"\n"
    return line, line[(start + 1) * PIECE:end * PIECE]


TEN_MIB = long_line(10 * MiB)
DEEP_LINE, DEEP_SECTION = markers_deep_in_one_line()

NO_SECTION = b'No HPP section found in file "s.cpp"\n'
NO_END = b'No $HPP:End section found in file "s.cpp"\n'

# (name, source, header written or None, report)
LONG_LINES = [
    ("10 MiB line inside a section is copied whole", section(TEN_MIB + b"\n"), TEN_MIB + b"\n", b""),
    ("markers deep inside one 10 MiB line", DEEP_LINE, DEEP_SECTION, b""),
    ("10 MiB line without line end or marker", TEN_MIB, None, NO_SECTION),
    ("section left open by a 10 MiB last line", b"$HPP:Start\n" + TEN_MIB, None, NO_END),
]


class LongLines(TrelmCase):
    @posix_only("text mode on Windows drops CRs before pieces are cut")
    def test_long_lines(self):
        for name, source, header, report in LONG_LINES:
            with self.subTest(name), self.fresh_dir():
                self.write("s.cpp", source)
                r = self.run_trelm("s.cpp")
                self.assertRun(r, 0, report)
                if header is None:
                    self.assertEqual(self.files(), ["s.cpp"])
                else:
                    self.assertTrue(self.read("s.HPP") == header, "header differs from the section")
                    self.assertEqual(self.files(), ["s.HPP", "s.cpp"])


# A chunk of lines whose length is a multiple neither of the read block nor
# of a piece, so that a block dropped, doubled or swapped changes the bytes.
CHUNK = b"".join(b"int f%07d(void);\n" % i for i in range(61681))
GIB_CHUNKS = 1024


class Streaming(TrelmCase):
    """A section of 1 GiB goes through a fixed buffer: memory stays flat."""

    def peak_rss(self, *args):
        """Runs trelm under /usr/bin/time; returns the result and the peak RSS in bytes."""
        rss_file = self.path("rss.txt")
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + self.command(args),
                              cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=600)
        with open(rss_file) as f:
            kib = int(f.read().split()[-1])
        os.unlink(rss_file)
        return Result(proc.returncode, proc.stdout, proc.stderr), kib * 1024

    def check_header(self):
        with open(self.path("big.HPP"), "rb") as f:
            for i in range(GIB_CHUNKS):
                if f.read(len(CHUNK)) != CHUNK:
                    self.fail("header differs in chunk %d" % i)
            self.assertEqual(f.read(), b"", "header longer than the section")

    @posix_only("/usr/bin/time and byte-exact pieces")
    def test_section_of_1_gib_in_constant_memory(self):
        if not os.path.exists("/usr/bin/time"):
            self.skipTest("/usr/bin/time is not installed (Debian package time)")
        if len(trelm_command()) > 1:
            self.skipTest("trelm runs through %s, whose memory would be measured" % trelm_command()[0])
        if shutil.disk_usage(self.dir).free < 4 * 1024 * MiB:
            self.skipTest("less than 4 GiB free in %s" % self.dir)
        with open(self.path("big.cpp"), "wb") as f:
            f.write(b"int x;\n" * 1000 + b"/* $HPP:Start\n")
            for _ in range(GIB_CHUNKS):
                f.write(CHUNK)
            f.write(b"$HPP:End */\n" + b"int y;\n" * 1000)
        limit = 16 * MiB
        # First the header is new; then the same section meets it, equal.
        r, rss = self.peak_rss("big.cpp")
        self.assertRun(r, 0)
        self.assertLess(rss, limit, "peak RSS writing a new 1 GiB header")
        self.check_header()
        before = self.identity("big.HPP")
        r, rss = self.peak_rss("big.cpp")
        self.assertRun(r, 0)
        self.assertLess(rss, limit, "peak RSS comparing with an equal 1 GiB header")
        self.assertEqual(self.identity("big.HPP"), before)
        self.assertEqual(self.files(), ["big.HPP", "big.cpp"])


# Arguments as they reach trelm, byte for byte; every report shows them so.
NAMES = [
    b"my file.cpp",
    b"it's.cpp",
    b"100%s%n%d.cpp",
]

NAMES_POSIX = [
    b" leading and trailing .cpp ",
    b'say "hi".cpp',
    b"tab\there.cpp",
    b"line\nbreak.cpp",
    "na\u00efve-\u65e5\u672c.cpp".encode("utf-8"),
    b"latin1-caf\xe9-\xff\xfe.cpp",
]


def header_for(name):
    stem = name[:name.rfind(b".")] if b"." in name else name
    return stem + b".HPP"


class ArgumentsShownExactly(TrelmCase):
    def bpath(self, name):
        return os.path.join(os.fsencode(self.dir), name)

    def check_names(self, names):
        for name in names:
            with self.subTest(name=name), self.fresh_dir():
                r = self.run_trelm(name)
                self.assertRun(r, 1, b'Can\'t open file "%s"\n' % name)
                with open(self.bpath(name), "wb") as f:
                    f.write(b"int x;\n")
                r = self.run_trelm(name)
                self.assertRun(r, 0, b'No HPP section found in file "%s"\n' % name)
                with open(self.bpath(name), "wb") as f:
                    f.write(section(b"int a;\n"))
                r = self.run_trelm(name)
                self.assertRun(r, 0)
                with open(self.bpath(header_for(name)), "rb") as f:
                    self.assertEqual(f.read().replace(b"\r\n", b"\n"), b"int a;\n")
                self.assertEqual(sorted(os.listdir(os.fsencode(self.dir))), sorted([name, header_for(name)]))

    def test_spaces_quotes_and_percent_signs(self):
        self.check_names(NAMES)

    @posix_only("file names that are any bytes but / and NUL, kept as given")
    def test_quotes_control_characters_and_non_ascii_bytes(self):
        self.check_names(NAMES_POSIX)

    def test_names_that_cannot_be_opened(self):
        for name in [b"", b"x" * 5000 + b".cpp", b"no/such/dir/io.cpp"]:
            with self.subTest(name=name[:20]):
                r = self.run_trelm(name)
                self.assertRun(r, 1, b'Can\'t open file "%s"\n' % name)
        self.assertEqual(self.files(), [])


@posix_only("FIFOs, sockets and symbolic links")
class SpecialFiles(TrelmCase):
    def test_special_arguments_are_not_read(self):
        os.mkfifo(self.path("fifo"))
        os.symlink("fifo", self.path("link-to-fifo.cpp"))
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(self.path("sock.cpp"))
        for arg in ["link-to-fifo.cpp", "sock.cpp", "/dev/null"]:
            with self.subTest(arg=arg):
                r = self.run_trelm(arg, timeout=20)
                self.assertRun(r, 1, b'Can\'t open file "%s"\n' % arg.encode())
        self.assertEqual(self.files(), ["fifo", "link-to-fifo.cpp", "sock.cpp"])

    def test_header_that_is_a_fifo_is_replaced_without_waiting(self):
        self.write("io.cpp", section(b"int a;\n"))
        os.mkfifo(self.path("io.HPP"))
        r = self.run_trelm("io.cpp", timeout=20)
        self.assertRun(r, 0)
        self.assertEqual(self.read("io.HPP"), b"int a;\n")
        self.assertEqual(self.files(), ["io.HPP", "io.cpp"])

    def test_header_that_is_a_symbolic_link_to_no_file(self):
        # (what the link points at, how to make it)
        links = [
            ("a missing file", "missing", lambda: None),
            ("a directory", "dir", lambda: os.mkdir(self.path("dir"))),
            ("itself", "io.HPP", lambda: None),
            ("a FIFO", "fifo", lambda: os.mkfifo(self.path("fifo"))),
        ]
        for name, target, make in links:
            with self.subTest(name), self.fresh_dir():
                make()
                others = self.files()
                self.write("io.cpp", section(b"int a;\n"))
                os.symlink(target, self.path("io.HPP"))
                r = self.run_trelm("io.cpp", timeout=20)
                self.assertRun(r, 0)
                self.assertFalse(os.path.islink(self.path("io.HPP")))
                self.assertEqual(self.read("io.HPP"), b"int a;\n")
                self.assertEqual(self.files(), sorted(others + ["io.HPP", "io.cpp"]))


if __name__ == "__main__":
    main()
