"""End-to-end cases for what only Windows does: the C runtime's text mode,
its path separators, its command line and its file system.

Under Wine the cases set up and check files by their POSIX names while
trelm sees the same files by their Windows names."""

import locale
import os
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
from unittest import mock

from harness import (BANNER, CANT_CREATE, SCRATCH, WINE_START_TRIES, TrelmCase, cant_update, main,
                     mark_as_trelms, section, trelm_command, windows_only)

OLD = 1_000_000_000  # a date long past, so that any rewrite of a file shows
CTRL_Z = b"\x1a"


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def windows_name(path):
    """The Windows name of an absolute path: under Wine, drive Z: is /."""
    return path if os.name == "nt" else "Z:" + path.replace("/", "\\")


def not_found(arg):
    return b'Can\'t open file "%s"\n' % os.fsencode(arg)


# (name, source, existing header): the header holds the section's lines, so
# it is left untouched whatever its line ends.
EQUAL_HEADERS = [
    ("LF source, CR LF header", section(b"int a;\nint b;\n"), b"int a;\r\nint b;\r\n"),
    ("LF source, LF header", section(b"int a;\nint b;\n"), b"int a;\nint b;\n"),
    ("CR LF source, LF header", crlf(section(b"int a;\nint b;\n")), b"int a;\nint b;\n"),
    ("CR LF source, CR LF header", crlf(section(b"int a;\nint b;\n")), b"int a;\r\nint b;\r\n"),
    ("mixed line ends on both sides", section(b"int a;\r\nint b;\n"), b"int a;\nint b;\r\n"),
    ("header ended by Ctrl-Z, as old editors wrote it", section(b"int a;\n"),
     b"int a;\r\n" + CTRL_Z + b"anything\r\n"),
]

# (name, source, header written): text mode writes every line end as CR LF;
# a lone CR is an ordinary byte.
NEW_HEADERS = [
    ("LF source", section(b"int a;\nint b;\n"), b"int a;\r\nint b;\r\n"),
    ("CR LF source", crlf(section(b"int a;\nint b;\n")), b"int a;\r\nint b;\r\n"),
    ("mixed line ends", section(b"int a;\r\n\nint b;\n"), b"int a;\r\n\r\nint b;\r\n"),
    ("lone CR kept", section(b"a\rb\n"), b"a\rb\r\n"),
    ("no line end after the last line", b"$HPP:Start\nint a;\n$HPP:End", b"int a;\r\n"),
]

# (name, source, report or None, header written or None): reading stops at
# the first Ctrl-Z, as if the file ended there.
CTRL_Z_SOURCES = [
    ("before the section", b"x\n" + CTRL_Z + section(b"int a;\n"),
     b'No HPP section found in file "s.cpp"\n', None),
    ("inside the section", section(b"int a;\n" + CTRL_Z + b"int b;\n"),
     b'No $HPP:End section found in file "s.cpp"\n', None),
    ("in the middle of the end marker line", b"$HPP:Start\nint a;\n// $HPP" + CTRL_Z + b":End\n",
     b'No $HPP:End section found in file "s.cpp"\n', None),
    ("after the section", section(b"int a;\n", after=CTRL_Z + b"junk\n"), None, b"int a;\r\n"),
]


@windows_only("the C runtime's text mode")
class TextMode(TrelmCase):
    def test_line_ends_alone_do_not_make_a_header_differ(self):
        for name, source, header in EQUAL_HEADERS:
            with self.subTest(name), self.fresh_dir():
                self.write("io.cpp", source)
                self.write("io.HPP", header, mtime=OLD)
                before = self.identity("io.HPP")
                r = self.run_trelm("io.cpp")
                self.assertRun(r, 0)
                self.assertEqual(self.identity("io.HPP"), before)
                self.assertEqual(self.read("io.HPP"), header)
                self.assertEqual(self.files(), ["io.HPP", "io.cpp"])

    def test_headers_are_written_with_cr_lf(self):
        for existing in [None, b"int old;\n"]:
            for name, source, header in NEW_HEADERS:
                with self.subTest(name, existing=existing), self.fresh_dir():
                    self.write("io.cpp", source)
                    if existing is not None:
                        self.write("io.HPP", existing, mtime=OLD)
                    r = self.run_trelm("io.cpp")
                    self.assertRun(r, 0)
                    self.assertEqual(self.read("io.HPP"), header)
                    self.assertEqual(self.files(), ["io.HPP", "io.cpp"])

    def test_ctrl_z_ends_the_source(self):
        for name, source, report, header in CTRL_Z_SOURCES:
            with self.subTest(name), self.fresh_dir():
                self.write("s.cpp", source)
                r = self.run_trelm("s.cpp")
                self.assertRun(r, 0, report or b"")
                if header is None:
                    self.assertEqual(self.files(), ["s.cpp"])
                else:
                    self.assertEqual(self.read("s.HPP"), header)


# (source on disk, argument, header on disk): "\" and "/" both separate
# directories, and so does the ":" after a drive letter.
SEPARATED_NAMES = [
    ("src/io.cpp", "src\\io.cpp", "src/io.HPP"),
    ("dir.v2/io", "dir.v2\\io", "dir.v2/io.HPP"),
    ("a/b.c/io.x", "a\\b.c/io.x", "a/b.c/io.HPP"),
    ("src/sub/io.cpp", "src/sub\\io.cpp", "src/sub/io.HPP"),
    ("io.cpp", "Z:io.cpp", "io.HPP"),
    ("io", ".\\io", "io.HPP"),
]


@windows_only("drive letters and backslashes in path names")
class PathNames(TrelmCase):
    def check_header(self, source, arg, header, cwd=None):
        self.write(source, section(b"int a;\n"))
        r = self.run_trelm(arg, cwd=cwd)
        self.assertRun(r, 0)
        self.assertEqual(self.read(header), b"int a;\r\n")
        self.assertEqual([f for f in self.files() if f.endswith(".HPP")], [header])
        self.assertNoScratch(cwd)

    def test_backslash_and_colon_separate_directories(self):
        for source, arg, header in SEPARATED_NAMES:
            with self.subTest(arg=arg), self.fresh_dir():
                self.check_header(source, arg, header)

    def test_parent_directory_with_backslashes(self):
        for source, arg, header in [("io", "..\\io", "io.HPP"),
                                    ("src/io.cpp", "..\\src\\io.cpp", "src/io.HPP")]:
            with self.subTest(arg=arg), self.fresh_dir():
                os.mkdir(self.path("run"))
                self.check_header(source, arg, header, cwd=self.path("run"))

    def test_absolute_windows_name(self):
        self.check_header("src/io.cpp", windows_name(self.path("src/io.cpp")), "src/io.HPP")

    def test_names_longer_than_max_path(self):
        deep = "/".join(["d%02d" % i + "x" * 60 for i in range(6)])
        for absolute in [False, True]:
            with self.subTest(absolute=absolute), self.fresh_dir():
                arg = windows_name(self.path(deep + "/io.cpp")) if absolute else deep + "/io.cpp"
                self.assertGreater(len(windows_name(self.path(deep))), 260)
                self.write(deep + "/io.HPP", b"int old;\n", mtime=OLD)
                self.check_header(deep + "/io.cpp", arg, deep + "/io.HPP")

    def test_equal_header_behind_a_long_name_is_untouched(self):
        deep = "/".join(["e%02d" % i + "y" * 60 for i in range(6)])
        self.write(deep + "/io.cpp", section(b"int a;\n"))
        self.write(deep + "/io.HPP", b"int a;\r\n", mtime=OLD)
        before = self.identity(deep + "/io.HPP")
        r = self.run_trelm(windows_name(self.path(deep + "/io.cpp")))
        self.assertRun(r, 0)
        self.assertEqual(self.identity(deep + "/io.HPP"), before)

    def test_source_that_is_its_own_header_under_another_case(self):
        for name, arg in [("io.hpp", "io.hpp"), ("IO.Hpp", "IO.Hpp"),
                          ("sub/x.hPp", "sub\\x.hPp"), ("sub/x.hpp", "sub\\..\\sub\\x.hpp")]:
            with self.subTest(arg=arg), self.fresh_dir():
                self.write(name, section(b"int a;\n"), mtime=OLD)
                before = self.identity(name)
                r = self.run_trelm(arg)
                self.assertRun(r, 1, b'Header would overwrite source file "%s"\n' % arg.encode())
                self.assertEqual(self.identity(name), before)
                self.assertEqual(self.read(name), section(b"int a;\n"))
                self.assertNoScratch()

    def test_devices_are_not_sources(self):
        for arg in ["NUL", "nul", "\\\\.\\NUL"]:
            with self.subTest(arg=arg):
                r = self.run_trelm(arg)
                self.assertRun(r, 1, not_found(arg))
                self.assertEqual(self.files(), [])


@windows_only("names that differ only in case and separators")
class ScratchWouldBeTheSource(TrelmCase):
    def test_source_reached_by_another_name_of_the_scratch(self):
        for arg in ["kwebo.$$$", ".\\KWEBO.$$$", "Kwebo.$$$"]:
            with self.subTest(arg=arg), self.fresh_dir():
                self.write(SCRATCH, section(b"int a;\n"), mtime=OLD)
                before = self.identity(SCRATCH)
                r = self.run_trelm(arg)
                self.assertRun(r, 1, CANT_CREATE)
                self.assertEqual(self.read(SCRATCH), section(b"int a;\n"))
                self.assertEqual(self.identity(SCRATCH), before)
                self.assertEqual(self.files(), [SCRATCH])

    def test_absolute_name_of_the_scratch(self):
        self.write(SCRATCH, section(b"int a;\n"), mtime=OLD)
        before = self.identity(SCRATCH)
        r = self.run_trelm(windows_name(self.path(SCRATCH)))
        self.assertEqual((r.status, r.stderr), (1, CANT_CREATE))
        self.assertEqual(self.identity(SCRATCH), before)
        self.assertEqual(self.files(), [SCRATCH])


@windows_only("Wine's rename, which takes a link to the file for the file itself")
class HeaderThatIsALinkToTheScratch(TrelmCase):
    def test_a_rename_that_does_nothing_is_no_success(self):
        """Wine renames nothing over a header that is a link to the scratch
        file, and says it did: the run fails the file, and leaves neither
        a scratch file nor a changed header."""
        if os.name == "nt":
            self.skipTest("a Unix link, made beside Wine")
        self.write("a.cpp", section(b"int a;\n"))
        os.symlink(SCRATCH, self.path("a.HPP"))
        r = self.run_trelm("a.cpp")
        self.assertRun(r, 1, b'Can\'t update header file for "a.cpp"\n')
        self.assertEqual(os.readlink(self.path("a.HPP")), SCRATCH)
        self.assertEqual(self.files(), ["a.HPP", "a.cpp"])


@windows_only("a header that other processes hold open")
class ConcurrentRunsOnOneHeader(TrelmCase):
    def test_runs_from_four_directories_share_one_header(self):
        # io.cpp and io.c share the header io.HPP, and each loop runs from a
        # directory of its own, so that only the header's own handling keeps
        # the runs apart; every run must succeed, even while another one
        # holds the header open to compare it.
        bodies = {}
        for name, tag in [("io.cpp", b"cpp"), ("io.c", b"c")]:
            bodies[name] = b"".join(b"int %s_%06d;\n" % (tag, j) for j in range(10000))
            self.write("shared/" + name, section(bodies[name]))
        headers = [crlf(body) for body in bodies.values()]
        failures = []

        def loop(i):
            cwd = self.path("run%d" % i)
            os.mkdir(cwd)
            for n in range(15):
                name = ["io.cpp", "io.c"][(i + n) % 2]
                r = self.run_trelm("..\\shared\\" + name, cwd=cwd)
                if (r.status, r.stderr) != (0, b""):
                    failures.append("run%d #%d: status %d, %r" % (i, n, r.status, r.stderr))
                if self.read("shared/io.HPP") not in headers:
                    failures.append("run%d #%d: the header holds neither section whole" % (i, n))

        threads = [threading.Thread(target=loop, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assertEqual(self.files("shared"), ["io.HPP", "io.c", "io.cpp"])


@windows_only("Wine prefixes")
class RunsFromTwoWinePrefixes(TrelmCase):
    """Two users' Wine setups share nothing but the files, so the lock that
    keeps their runs apart in one directory must be one the files carry."""

    def run_in_prefix(self, env, args):
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            status = subprocess.run(self.command(args), cwd=self.dir, env=env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    timeout=120).returncode
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(args, status, out.read(), err.read())

    def test_a_run_from_another_prefix_waits_for_the_scratch_file(self):
        emulator = shlex.split(os.environ.get("TRELM_EMULATOR", ""))
        if not emulator or not os.environ.get("WINEPREFIX"):
            self.skipTest("needs Wine and a prefix of the suite's own")
        other = dict(os.environ, WINEPREFIX=os.path.join(self.new_dir(), "prefix"))
        wineserver = os.path.join(os.path.dirname(emulator[0]), "wineserver")
        if not os.path.exists(wineserver):
            self.skipTest("no wineserver beside " + emulator[0])
        # The other prefix is made by its first run, which takes seconds; its
        # server then stays, so that its next run starts at once.
        os.mkdir(other["WINEPREFIX"])
        subprocess.run([wineserver, "-p60"], env=other, check=True)
        self.addCleanup(subprocess.run, [wineserver, "-k"], env=other,
                        stderr=subprocess.DEVNULL)
        # Wine's services of that prefix inherit what they are given and
        # live as long as its server: files, not pipes, take the output.
        made = self.run_in_prefix(other, [])
        self.assertIn(b"usage: trelm", made.stderr)
        # The first run keeps its scratch file, empty and locked, over the
        # unchanged headers of many files, then replaces the last header.
        body = b"".join(b"int same_%08d;\n" % i for i in range(100_000))
        names = ["same%02d.cpp" % i for i in range(20)]
        for name in names:
            self.write(name, section(body))
            self.write(name[:-4] + ".HPP", crlf(body))
        self.write("last.cpp", section(b"int first_run;\n"))
        self.write("small.cpp", section(b"int second_run;\n"))
        first = self.start_trelm(*(names + ["last.cpp"]), stdout=subprocess.PIPE)
        started = time.monotonic()
        while not os.path.exists(self.path(SCRATCH)) and first.proc.poll() is None:
            self.assertLess(time.monotonic() - started, 60, "the first run never made its scratch file")
            time.sleep(0.001)
        second = self.run_in_prefix(other, ["small.cpp"])
        out, err = first.communicate(timeout=120)
        self.assertEqual((first.returncode, out.replace(b"\r\n", b"\n"), err), (0, BANNER, b""))
        self.assertEqual((second.returncode, second.stdout.replace(b"\r\n", b"\n"), second.stderr),
                         (0, BANNER, b""))
        self.assertEqual(self.read("last.HPP"), b"int first_run;\r\n")
        self.assertEqual(self.read("small.HPP"), b"int second_run;\r\n")
        self.assertNotIn(SCRATCH, self.files())


def holds_lock(path):
    """Whether some process holds a lock on the file at path (/proc/locks)."""
    ino = os.stat(path).st_ino
    with open("/proc/locks") as f:
        return any("->" not in line and line.split()[-3].endswith(":%d" % ino) for line in f)


@windows_only("a Linux build of trelm beside the Windows one")
class RunsOfTheLinuxBuild(TrelmCase):
    """A Linux trelm and a trelm.exe under Wine in one folder (a tree that
    both builds share) take turns: Wine makes a record lock of LockFileEx,
    which the Linux build takes as well as its flock."""

    def setUp(self):
        super().setUp()
        self.native = os.environ.get("TRELM_NATIVE", "")
        if not os.access(self.native, os.X_OK) or not os.path.isfile(self.native):
            self.skipTest("TRELM_NATIVE names no Linux trelm (%r): configure the windows preset "
                          "after the default one is built" % self.native)
        if not os.path.exists("/proc/locks"):
            self.skipTest("no /proc/locks to see the Linux run's lock")

    def check(self, runs, linux_header=b"int linux;\n"):
        for what, (status, out, err) in runs.items():
            self.assertEqual((status, out.replace(b"\r\n", b"\n"), err), (0, BANNER, b""), what)
        self.assertEqual(self.read("last.HPP"), b"int windows;\r\n")
        self.assertTrue(self.read("lin.HPP") == linux_header, "lin.HPP holds another section")
        self.assertNotIn(SCRATCH, self.files())

    def sources(self):
        # The Windows run keeps its scratch file, empty and locked, over the
        # unchanged headers of many files, then replaces the last header.
        body = b"".join(b"int same_%08d;\n" % i for i in range(100_000))
        names = ["same%02d.cpp" % i for i in range(20)]
        for name in names:
            self.write(name, section(body))
            self.write(name[:-4] + ".HPP", crlf(body))
        for name, text in [("last", b"int windows;\n"), ("lin", b"int linux;\n")]:
            self.write(name + ".cpp", section(text))
            self.write(name + ".HPP", b"int old;\n")
        return names + ["last.cpp"]

    def test_a_linux_run_waits_for_a_windows_run(self):
        for attempt in range(3):
            with self.subTest(attempt=attempt), self.fresh_dir():
                windows = self.start_trelm(*self.sources(), stdout=subprocess.PIPE)
                started = time.monotonic()
                while not os.path.exists(self.path(SCRATCH)) and windows.poll() is None:
                    self.assertLess(time.monotonic() - started, 60, "no scratch file made")
                    time.sleep(0.001)
                linux = subprocess.run([self.native, "lin.cpp"], cwd=self.dir,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=120)
                out, err = windows.communicate(timeout=120)
                self.check({"linux": (linux.returncode, linux.stdout, linux.stderr),
                            "windows": (windows.returncode, out, err)})

    def test_a_windows_run_waits_for_a_linux_run(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed (Debian package strace), to hold the Linux run")
        self.sources()
        body = b"".join(b"int lin_%08d;\n" % i for i in range(100_000))
        self.write("lin.cpp", section(body))
        # The Linux run stops at its second read of the source, its scratch
        # file made and locked.
        linux = subprocess.Popen(["strace", "-o", os.devnull, "-e", "quiet=all", "-e",
                                  "inject=read:signal=SIGSTOP:when=2", "-P", "lin.cpp",
                                  self.native, "lin.cpp"], cwd=self.dir,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        child = None
        try:
            started = time.monotonic()
            while not (os.path.exists(self.path(SCRATCH)) and holds_lock(self.path(SCRATCH))):
                self.assertLess(time.monotonic() - started, 60, "the Linux run never locked")
                self.assertIsNone(linux.poll(), "the Linux run ended early")
                time.sleep(0.01)
            with open("/proc/%d/task/%d/children" % (linux.pid, linux.pid)) as f:
                child = int(f.read().split()[0])
            held = os.stat(self.path(SCRATCH)).st_ino
            windows = self.start_trelm("last.cpp", stdout=subprocess.PIPE)
            time.sleep(3)
            running = windows.poll() is None
            os.kill(child, signal.SIGCONT)
            out, err = windows.communicate(timeout=120)
            self.assertTrue(running, "the Windows run did not wait: %r" % err)
            self.assertEqual(os.stat(self.path(SCRATCH)).st_ino if os.path.exists(
                self.path(SCRATCH)) else held, held, "the Windows run took the Linux run's file")
            lout, lerr = linux.communicate(timeout=60)
        finally:
            if linux.poll() is None:
                # A stopped child outlives its killed tracer, and holds the pipes.
                if child:
                    os.kill(child, signal.SIGKILL)
                linux.kill()
                linux.communicate()
        self.check({"linux": (linux.returncode, lout, lerr), "windows": (windows.returncode, out, err)},
                   body)


@windows_only("Wine's drive letters")
class DriveThatMapsToALinuxFolder(TrelmCase):
    """A drive letter of Wine may lead to a Linux folder, where a name may
    be 255 bytes of UTF-8 long, fewer than 255 UTF-16 units when it is not
    ASCII; Wine calls that drive NTFS all the same."""

    def drive(self, folder):
        """A free drive letter of the suite's Wine prefix, made to lead to folder."""
        prefix = os.environ.get("WINEPREFIX")
        if not prefix or not os.path.isdir(os.path.join(prefix, "dosdevices")):
            self.skipTest("needs Wine and a prefix of the suite's own")
        for letter in "mnopqrstuvw":
            link = os.path.join(prefix, "dosdevices", letter + ":")
            try:
                os.symlink(folder, link)
            except FileExistsError:
                continue
            self.addCleanup(os.unlink, link)
            return letter + ":"
        self.skipTest("no free drive letter in " + prefix)

    def test_long_name_of_two_byte_characters_on_another_file_system(self):
        if locale.nl_langinfo(locale.CODESET) != "UTF-8":
            self.skipTest("the POSIX locale here is not UTF-8")
        shm = self.other_file_system_dir()
        drive = self.drive(shm)
        # 250 bytes of UTF-8 for the header, 137 UTF-16 units: the copy's
        # name "<header>.trelm-new" is too long there, and must be cut.
        stem = "é" * 123
        self.write(os.path.join(shm, stem + ".cpp"), section(b"int e;\n"))
        for old in [None, b"int old;\r\n"]:
            with self.subTest(old=old):
                if old is not None:
                    self.write(os.path.join(shm, stem + ".HPP"), old)
                r = self.run_trelm(drive + "\\" + stem + ".cpp")
                self.assertRun(r, 0)
                self.assertEqual(self.read(os.path.join(shm, stem + ".HPP")), b"int e;\r\n")
                self.assertEqual(sorted(os.listdir(shm)), [stem + ".HPP", stem + ".cpp"])
                os.unlink(os.path.join(shm, stem + ".HPP"))
                self.assertNoScratch()


@windows_only("the Windows command line")
class CommandLine(TrelmCase):
    def test_wildcards_are_not_expanded(self):
        for name in ["a.CPP", "b.CPP", "ab.cpp"]:
            self.write(name, section(b"int a;\n"))
        for arg in ["*.CPP", "?.CPP", "a*", "*", "[ab].CPP"]:
            with self.subTest(arg=arg):
                r = self.run_trelm(arg)
                self.assertRun(r, 1, not_found(arg))
        self.assertEqual(self.files(), ["a.CPP", "ab.cpp", "b.CPP"])

    def test_names_outside_the_ansi_code_page(self):
        # Wine takes arguments and file names in the charset of the POSIX locale.
        if locale.nl_langinfo(locale.CODESET) != "UTF-8":
            self.skipTest("the POSIX locale here is not UTF-8")
        names = [("é.cpp", "é.HPP"), ("Жук.cpp", "Жук.HPP"), ("日本 語.c", "日本 語.HPP"),
                 ("a b.cpp", "a b.HPP")]
        for source, _ in names:
            self.write(source, section(b"int a;\n"))
        r = self.run_trelm(*[source for source, _ in names], "ü-ñ.cpp", "Ωmega.cpp")
        self.assertRun(r, 2, not_found("ü-ñ.cpp") + not_found("Ωmega.cpp"))
        for _, header in names:
            self.assertEqual(self.read(header), b"int a;\r\n", header)

    def test_quotes_and_backslashes_reach_trelm_unchanged(self):
        for arg in ['a"b.cpp', 'x\\"y', "tr\\\\", "", " "]:
            with self.subTest(arg=arg):
                r = self.run_trelm(arg)
                self.assertRun(r, 1, not_found(arg))


def make_dangling_link(path):
    os.symlink("nowhere", path)


def make_link_to_a_folder(path):
    os.mkdir(path + ".folder")
    os.symlink(os.path.basename(path) + ".folder", path)


def make_link_to_a_users_file(path):
    with open(path + ".users", "wb") as f:
        f.write(b"precious\n")
    os.symlink(os.path.basename(path) + ".users", path)


def make_link_to_a_marked_file(path):
    with open(path + ".marked", "wb") as f:
        f.write(b"precious, and hidden\n")
    mark_as_trelms(path + ".marked")
    os.symlink(os.path.basename(path) + ".marked", path)


def make_folder(path):
    os.mkdir(path)


def make_fifo(path):
    os.mkfifo(path)


# (name, how to make it at one of trelm's names): nothing that trelm
# cannot open, lock or tell for its own is waited on or removed.  Under Wine
# they are the Unix things beneath it: Wine shows a link that leads nowhere
# as nothing at all, and a link to a file as that file.
UNUSABLE = [
    ("a link that leads nowhere", make_dangling_link),
    ("a link to a folder", make_link_to_a_folder),
    ("a link to a user's file", make_link_to_a_users_file),
    ("a link to a file with trelm's mark", make_link_to_a_marked_file),
    ("a folder", make_folder),
    ("a FIFO", make_fifo),
]


def kind(path):
    """What stands at path, and what it leads to, as the case left it."""
    st = os.lstat(path)
    target = os.readlink(path) if stat.S_ISLNK(st.st_mode) else None
    led_to = None
    if target is not None:
        full = os.path.join(os.path.dirname(path), target)
        if os.path.isfile(full):
            with open(full, "rb") as f:
                led_to = (f.read(), os.stat(full).st_ino)
        elif os.path.isdir(full):
            led_to = sorted(os.listdir(full))
    return (stat.S_IFMT(st.st_mode), st.st_ino, st.st_mtime_ns, target, led_to)


@windows_only("Unix links, folders and FIFOs that Wine shows its own way")
class NamesThatCannotBeUsed(TrelmCase):
    """Whatever sits at KWEBO.$$$ or at <header>.trelm-new that trelm
    cannot open, lock or tell for a file it made ends the file's run at
    once with its report, and stays as it was."""

    def test_at_the_scratch_name(self):
        for name, make in UNUSABLE:
            with self.subTest(name), self.fresh_dir():
                self.write("io.cpp", section(b"int a;\n"))
                self.write("b.cpp", section(b"int b;\n"))
                make(self.path(SCRATCH))
                before = kind(self.path(SCRATCH))
                others = [f for f in self.files() if f.startswith(SCRATCH + ".")]
                r = self.run_trelm("io.cpp", "b.cpp", timeout=30)
                self.assertRun(r, 2, CANT_CREATE * 2)
                self.assertEqual(kind(self.path(SCRATCH)), before)
                self.assertEqual(self.files(), sorted([SCRATCH, "b.cpp", "io.cpp"] + others))

    def test_through_trelm_step(self):
        step = step_command()
        if not step:
            self.skipTest("TRELM_STEP names no trelm-step.exe")
        self.write("a.cpp", section(b"int a;\n"))
        make_dangling_link(self.path(SCRATCH))
        done = subprocess.run(step + ["--trelm", os.environ["TRELM"], "--check", "--", "a.cpp"],
                              cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30)
        self.assertEqual((done.returncode, done.stdout, done.stderr.replace(b"\r\n", b"\n")),
                         (1, b"", CANT_CREATE + b"a.cpp:1: error: trelm cannot make its scratch "
                          b"file KWEBO.$$$ in .\n"))
        self.assertEqual(os.readlink(self.path(SCRATCH)), "nowhere")
        self.assertEqual(self.files(), [SCRATCH, "a.cpp"])

    def test_at_the_copy_beside_a_header_on_another_file_system(self):
        shm = self.other_file_system_dir()
        arg = os.path.join(shm, "io.cpp")
        header = os.path.join(shm, "io.HPP")
        copy = header + ".trelm-new"
        for name, make in UNUSABLE:
            with self.subTest(name):
                for entry in os.listdir(shm):
                    full = os.path.join(shm, entry)
                    if os.path.isdir(full) and not os.path.islink(full):
                        shutil.rmtree(full)
                    else:
                        os.unlink(full)
                self.write(arg, section(b"int a;\n"))
                self.write(header, b"old\r\n", mtime=OLD)
                before_header = (os.stat(header).st_ino, os.stat(header).st_mtime_ns)
                make(copy)
                before = kind(copy)
                others = sorted(f for f in os.listdir(shm) if f.startswith("io.HPP.trelm-new."))
                r = self.run_trelm(arg, timeout=30)
                self.assertRun(r, 1, cant_update(arg))
                self.assertEqual(self.read(header), b"old\r\n")
                self.assertEqual((os.stat(header).st_ino, os.stat(header).st_mtime_ns),
                                 before_header)
                self.assertEqual(kind(copy), before)
                self.assertEqual(sorted(os.listdir(shm)),
                                 sorted(["io.HPP", "io.HPP.trelm-new", "io.cpp"] + others))
                self.assertNoScratch()


def step_command():
    """The command that runs trelm-step.exe, emulator first; None without one."""
    step = os.environ.get("TRELM_STEP")
    return shlex.split(os.environ.get("TRELM_EMULATOR", "")) + [step] if step else None


@windows_only("Wine's volumes without a serial number")
class VolumesWithoutASerial(TrelmCase):
    """Wine gives a Unix mount no volume serial number, and the first files
    of two fresh tmpfs mounts share their inode number, so that volume and
    file index alone would make them one file: they stay two, while one
    file reached by two names there stays one."""

    def tmpfs(self):
        """A fresh tmpfs mounted in the case's folder; skips where it cannot be."""
        self.need_root("to mount a tmpfs")
        mount = tempfile.mkdtemp(prefix="mount-", dir=self.dir)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "trelm-test", mount],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % done.stdout.decode(errors="replace"))
        self.addCleanup(subprocess.run, ["umount", "-l", mount])
        return mount

    def test_first_files_of_two_mounts_are_two_files(self):
        m1, m2 = self.tmpfs(), self.tmpfs()
        self.write(os.path.join(m1, "a.cpp"), section(b"int a;\n"))
        # From the other mount, whose scratch file gets the source's index.
        r = self.run_trelm("..\\%s\\a.cpp" % os.path.basename(m1), cwd=m2)
        self.assertRun(r, 0)
        self.assertEqual(self.read(os.path.join(m1, "a.HPP")), b"int a;\r\n")
        self.assertEqual(sorted(os.listdir(m2)), [])

    def test_trelm_step_keeps_both_sources(self):
        step = step_command()
        if not step:
            self.skipTest("TRELM_STEP names no trelm-step.exe")
        m1, m2 = self.tmpfs(), self.tmpfs()
        self.write(os.path.join(m1, "a.cpp"), section(b"int a;\n"))
        self.write(os.path.join(m2, "b.cpp"), section(b"int b;\n"))
        self.write(os.path.join(m1, "a.HPP"), b"int a;\r\n")
        self.write(os.path.join(m2, "b.HPP"), b"int old;\r\n")
        self.assertEqual(os.stat(os.path.join(m1, "a.cpp")).st_ino,
                         os.stat(os.path.join(m2, "b.cpp")).st_ino, "the mounts gave two inodes")
        one, two = os.path.basename(m1), os.path.basename(m2)
        done = subprocess.run(step + ["--trelm", os.environ["TRELM"], "--check", "--",
                                      one + "/a.cpp", two + "/b.cpp"], cwd=self.dir,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual((done.returncode, done.stdout.replace(b"\r\n", b"\n"),
                          done.stderr.replace(b"\r\n", b"\n")),
                         (1, b"trelm wrote %s/b.HPP: add it to the commit\n" % two.encode(), b""))
        self.assertEqual(self.read(os.path.join(m2, "b.HPP")), b"int b;\r\n")

    def test_one_file_by_two_names_is_one_file(self):
        mount = self.tmpfs()
        # (source, what it is, status, report): a source that is its own
        # header through a link, or the scratch file.
        cases = [
            ("a.cpp", lambda: os.symlink("a.HPP", os.path.join(mount, "a.cpp")), 1,
             b'Header would overwrite source file "a.cpp"\n'),
            ("e.cpp", lambda: os.symlink(SCRATCH, os.path.join(mount, "e.cpp")), 1,
             b'Can\'t open file "e.cpp"\n'),
        ]
        self.write(os.path.join(mount, "a.HPP"), section(b"int a;\n"), mtime=OLD)
        before = os.stat(os.path.join(mount, "a.HPP")).st_mtime_ns
        for arg, make, status, report in cases:
            with self.subTest(arg):
                make()
                r = self.run_trelm(arg, cwd=mount)
                self.assertRun(r, status, report)
        self.assertEqual(self.read(os.path.join(mount, "a.HPP")), section(b"int a;\n"))
        self.assertEqual(os.stat(os.path.join(mount, "a.HPP")).st_mtime_ns, before)
        self.assertEqual(sorted(os.listdir(mount)), ["a.HPP", "a.cpp", "e.cpp"])


# The test builds of trelm.exe that take a removal path Wine never takes
# (tests/CMakeLists.txt): a deletion with POSIX semantics, as Windows 10
# does, and a file system that renames a file whose removal is pending only
# between two marks.
REMOVAL_BUILDS = [("a deletion with POSIX semantics", "TRELM_POSIX_DELETE"),
                  ("the rename between two marks", "TRELM_TWO_MARKS")]


@windows_only("the test builds of trelm.exe for the removal paths")
class RemovalPathsWineNeverTakes(TrelmCase):
    """What each way of giving up a file leaves: the name free at once for
    the runs that wait, whatever they hold open, and nothing of trelm's once
    the last of them is done."""

    def builds(self):
        for name, variable in REMOVAL_BUILDS:
            binary = os.environ.get(variable, "")
            if not os.path.isfile(binary):
                self.skipTest("%s names no test build of trelm.exe: run through ctest" % variable)
            yield name, mock.patch.dict(os.environ, {"TRELM": binary})

    def test_waiting_runs_all_end(self):
        for name, build in self.builds():
            with self.subTest(name), self.fresh_dir(), build:
                names = ["s%d.cpp" % i for i in range(8)]
                for i, source in enumerate(names):
                    self.write(source, section(b"int s%d;\n" % i))
                    self.write(source[:-4] + ".HPP", b"int s%d;\r\n" % i, mtime=OLD)
                kept = {n: self.identity(n) for n in self.files() if n.endswith(".HPP")}
                for leftover in [False, True]:
                    if leftover:
                        self.write(SCRATCH, b"left by a killed run\n")
                        mark_as_trelms(self.path(SCRATCH))
                    procs = [self.start_trelm(source) for source in names]
                    try:
                        results = [(p.wait(timeout=60), p.stderr.read()) for p in procs]
                    finally:
                        for p in procs:
                            if p.poll() is None:
                                p.kill()
                                p.wait()
                    self.assertEqual(results, [(0, b"")] * len(names), "leftover %s" % leftover)
                    self.assertEqual(self.files(), sorted(names + list(kept)))
                self.assertEqual({n: self.identity(n) for n in kept}, kept)

    def test_files_given_up_leave_nothing(self):
        shm = self.other_file_system_dir()
        for name, build in self.builds():
            with self.subTest(name), self.fresh_dir(), build:
                for entry in os.listdir(shm):
                    os.unlink(os.path.join(shm, entry))
                # The header here and the one on another file system change,
                # the others do not; a killed run's copy waits beside the
                # far one.
                self.write("new.cpp", section(b"int n;\n"))
                self.write("same.cpp", section(b"int s;\n"))
                self.write("same.HPP", b"int s;\r\n")
                self.write("none.cpp", b"int x;\n")
                far = os.path.join(shm, "far.cpp")
                self.write(far, section(b"int f;\n"))
                self.write(os.path.join(shm, "far.HPP.trelm-new"), b"left by a killed run\n")
                mark_as_trelms(os.path.join(shm, "far.HPP.trelm-new"))
                r = self.run_trelm("same.cpp", "none.cpp", "new.cpp", far, "same.cpp")
                self.assertRun(r, 0, b'No HPP section found in file "none.cpp"\n')
                self.assertEqual(self.read("new.HPP"), b"int n;\r\n")
                self.assertEqual(self.read(os.path.join(shm, "far.HPP")), b"int f;\r\n")
                self.assertEqual(self.files(), ["new.HPP", "new.cpp", "none.cpp", "same.HPP",
                                                "same.cpp"])
                self.assertEqual(sorted(os.listdir(shm)), ["far.HPP", "far.cpp"])


# A stand-in for Wine that fails the way Wine does under load, before the
# program starts, for its first runs: $1 is how many runs fail, $2 how
# (silent: exit 1 and nothing said; client: the client's connection error;
# trelm: a line of trelm's own without the banner).  Each run adds a line to
# the file "runs".  Then it hands over to the real emulator.
FLAKY_WINE = r"""#!/bin/sh
fail=$1 how=$2 runs=$3
shift 3
echo run >>"$runs"
if [ "$(wc -l <"$runs")" -le "$fail" ]; then
  case $how in
    silent) exit 1 ;;
    client) echo "wine client error:0: recvmsg: Connection reset by peer" >&2; exit 1 ;;
    trelm) echo "Can't open file \"x.cpp\"" >&2; exit 1 ;;
  esac
fi
exec "$@"
"""


@windows_only("the harness's retries of runs that Wine failed to start")
class WineStartUpFailures(TrelmCase):
    def run_under_flaky_wine(self, fail, how):
        """Runs trelm on a good source under FLAKY_WINE; returns the result
        and how many times the stand-in ran."""
        flaky = os.path.join(self.new_dir(), "flaky-wine")
        runs = os.path.join(os.path.dirname(flaky), "runs")
        with open(flaky, "w") as f:
            f.write(FLAKY_WINE)
        os.chmod(flaky, 0o755)
        self.write("io.cpp", section(b"int a;\n"))
        emulator = shlex.join([flaky, str(fail), how, runs]) + " " + os.environ["TRELM_EMULATOR"]
        with mock.patch.dict(os.environ, {"TRELM_EMULATOR": emulator}):
            r = self.run_trelm("io.cpp")
        with open(runs) as f:
            return r, len(f.readlines())

    def test_wine_failures_are_run_again(self):
        # (how Wine fails, how many runs fail): the last run reaches trelm.
        for how, fail in [("silent", 1), ("client", 2), ("silent", WINE_START_TRIES - 1)]:
            with self.subTest(how=how, fail=fail), self.fresh_dir():
                r, runs = self.run_under_flaky_wine(fail, how)
                self.assertRun(r, 0)
                self.assertEqual(runs, fail + 1)
                self.assertEqual(self.read("io.HPP"), b"int a;\r\n")

    def test_failures_that_never_end_or_are_trelms_are_kept(self):
        # (how the run fails, the result handed back, runs)
        cases = [
            ("silent", (1, b"", b""), WINE_START_TRIES),
            ("client", (1, b"", b"wine client error:0: recvmsg: Connection reset by peer\n"),
             WINE_START_TRIES),
            ("trelm", (1, b"", b'Can\'t open file "x.cpp"\n'), 1),
        ]
        for how, result, runs in cases:
            with self.subTest(how=how), self.fresh_dir():
                r, ran = self.run_under_flaky_wine(100, how)
                self.assertEqual(((r.status, r.stdout, r.stderr), ran), (result, runs))
                self.assertEqual(self.files(), ["io.cpp"])


if __name__ == "__main__":
    main()
