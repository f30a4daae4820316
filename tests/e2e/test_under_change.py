"""End-to-end cases for a world that moves while trelm runs: files changed
in place, calls that fail, runs that wait for one another, and file systems
that lock only what is open for writing, or nothing at all.

strace stops or strikes trelm at a chosen call, so that a change can be made
at exactly that moment; the cases that need it skip without it.  The file
systems that lock differently are mounted through tests/fs/lockfs (FUSE),
given in TRELM_LOCKFS; without it those cases skip too.
"""

import contextlib
import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

from harness import (BANNER, BLOCK_SIZE, CANT_CREATE, SCRATCH, WINDOWS, TrelmCase, cant_open,
                     cant_update, main, posix_only, section, trelm_command,
                     waiting_for_lock)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fs"))
import lockfs  # noqa: E402

OLD = 1_000_000_000
WAIT_LIMIT = 20  # seconds for trelm to reach the point a case waits for


def header_would_overwrite(arg):
    return b'Header would overwrite source file "%s"\n' % os.fsencode(arg)


def strace_missing():
    if WINDOWS:
        return "strace cannot stop a Windows program under Wine at one of its calls"
    if shutil.which("strace") is None:
        return "strace is not installed (Debian package strace)"
    probe = subprocess.run(["strace", "-o", os.devnull, "true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    if probe.returncode != 0:
        return "strace may not trace here: " + probe.stderr.decode(errors="replace").strip()
    return None


def strace(*options, trace=os.devnull):
    """A command prefix that injects as told, with its trace in `trace`.
    LeakSanitizer stops the world through ptrace, which strace already holds."""
    return ["env", "ASAN_OPTIONS=detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", ""),
            "strace", "-f", "-o", trace, "-e", "quiet=all"] + [
        o for option in options for o in ("-e", option)]


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def deadline_passed(start, what):
    if time.monotonic() - start > WAIT_LIMIT:
        raise AssertionError("trelm never " + what)


def stopped_in_read(pid, name):
    """Whether pid stands stopped in a read of the file `name`."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(") ", 1)[1].split()[0]
        with open("/proc/%d/syscall" % pid) as f:
            call = f.read().split()
        return (state == "t" and call[0] == "0" and
                os.readlink("/proc/%d/fd/%d" % (pid, int(call[1], 16))).endswith(name))
    except (OSError, IndexError, ValueError):
        return False


def stopped(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1].split()[0] == "t"
    except (OSError, IndexError):
        return False


def stop_traced(trace):
    """Whether strace's trace says its process is stopped by a SIGSTOP."""
    try:
        with open(trace, "rb") as f:
            return b"--- stopped by SIGSTOP ---" in f.read()
    except FileNotFoundError:
        return False


def wait_until_stopped(tracer, trace, name=None):
    """Waits until strace's child is held by the SIGSTOP that strace put in,
    and gives its pid; with `name`, held in a read of that file.  A traced
    process shows the same state for a moment at each of its calls, for as
    long as strace takes on a busy machine: strace's own line in its trace
    says when the stop has come."""
    start = time.monotonic()
    while True:
        pids = children(tracer.pid)
        if pids and stop_traced(trace) and (stopped_in_read(pids[0], name) if name
                                            else stopped(pids[0])):
            return pids[0]
        deadline_passed(start, "stopped where strace was to stop it")
        if tracer.poll() is not None:
            with open(trace, "rb") as f:
                lines = f.read().splitlines()
            raise AssertionError("trelm ended before it was stopped: strace exited with %d, its "
                                 "trace ends %r" % (tracer.returncode, lines[-6:]))
        time.sleep(0.02)


@contextlib.contextmanager
def stopped_by_strace(case, inject, name, *args):
    """Runs trelm on args in case.dir under strace, which puts in the
    SIGSTOP that `inject` says at a call on the file `name`; gives strace's
    process and the name of its trace.  A stopped trelm outlives its killed
    tracer and holds the pipes: whatever still runs at the end is killed,
    trelm first."""
    trace = os.path.join(case.new_dir(), "trace")
    tracer = subprocess.Popen(strace(inject, trace=trace) + ["-P", name] + trelm_command() +
                              list(args), cwd=case.dir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        yield tracer, trace
    finally:
        if tracer.poll() is None:
            for pid in children(tracer.pid):
                os.kill(pid, signal.SIGKILL)
            tracer.kill()
            tracer.communicate()


def wait_until_waiting(proc, path):
    start = time.monotonic()
    while not waiting_for_lock(path):
        deadline_passed(start, "waited for the lock on " + path)
        if proc.poll() is not None:
            raise AssertionError("trelm ended instead of waiting: %r" % (proc.communicate(),))
        time.sleep(0.02)


@contextlib.contextmanager
def held_scratch(directory):
    """Holds the scratch file in directory as a live run does: created,
    locked, and at the end removed before its lock goes.  The directory is
    locked as well, as runs of older trelms did."""
    dir_fd = os.open(directory, os.O_RDONLY)
    fd = os.open(os.path.join(directory, SCRATCH), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        fcntl.flock(dir_fd, fcntl.LOCK_EX)
        yield
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(directory, SCRATCH))
        os.close(fd)
        os.close(dir_fd)


def large_body(size, tag=b"f"):
    line = b"int %s_%%07d;\n" % tag
    return b"".join(line % i for i in range(size // len(line % 0)))


@posix_only("strace")
class HeaderChangedInPlace(TrelmCase):
    """The old header is compared, never copied: where it is found to differ
    after a long equal start, that start is read from the source again, so
    a header rewritten in place meanwhile leaves no trace in the new one."""

    def test_header_rewritten_while_it_is_compared(self):
        reason = strace_missing()
        if reason:
            self.skipTest(reason)
        body = large_body(BLOCK_SIZE * 5 // 2)
        # (what the old header holds, where it differs from the section)
        olds = [
            ("differs at its end", body[:-2] + b"X\n"),
            ("is one line short", body[:-13]),
            ("has one line more", body + b"int more;\n"),
        ]
        for name, old in olds:
            with self.subTest(name), self.fresh_dir():
                self.write("io.cpp", section(body, b"#include <a>\n", b"int x;\n"))
                self.write("io.HPP", old)
                # Stopped just before its second read of the old header.
                with stopped_by_strace(self, "inject=read:signal=SIGSTOP:when=2", "io.HPP",
                                       "io.cpp") as (tracer, trace):
                    pid = wait_until_stopped(tracer, trace, "io.HPP")
                    with open(self.path("io.HPP"), "r+b") as f:
                        f.write(b"Z" * len(old))
                    os.kill(pid, signal.SIGCONT)
                    out, err = tracer.communicate(timeout=60)
                self.assertEqual((tracer.returncode, out, err), (0, BANNER, b""))
                self.assertTrue(self.read("io.HPP") == body, "the header is not the section")
                self.assertNoScratch()


class HeaderThatIsTheSource(TrelmCase):
    """A header that would be the source is refused: by its name before
    anything is looked up, and by the file trelm actually opens.  A header
    whose identity cannot be told is not taken for another file."""

    @posix_only("strace")
    def test_own_header_is_refused_before_any_call(self):
        reason = strace_missing()
        if reason:
            self.skipTest(reason)
        source = section(b"int a;\n", b"int before;\n", b"int after;\n")
        self.write("x.HPP", source, mtime=OLD)
        before = self.identity("x.HPP")
        trace = os.path.join(self.new_dir(), "trace")
        # Every look-up of the name fails, as on a network file system that
        # answers EIO or ESTALE; the trace shows any call made on it.
        r = self.run_trelm("x.HPP", prefix=strace("inject=%stat,%lstat:error=EIO", trace=trace)
                           + ["-P", "x.HPP"])
        self.assertRun(r, 1, header_would_overwrite("x.HPP"))
        self.assertEqual((self.read("x.HPP"), self.identity("x.HPP")), (source, before))
        with open(trace, "rb") as f:
            self.assertEqual(f.read(), b"", "calls were made on x.HPP")
        self.assertEqual(self.files(), ["x.HPP"])

    @posix_only("strace, hard links")
    def test_header_that_cannot_be_looked_up_is_not_replaced(self):
        reason = strace_missing()
        if reason:
            self.skipTest(reason)
        source = section(b"int a;\n", b"int before;\n")
        # (what io.HPP is, how to make it)
        headers = [
            ("a hard link to the source", lambda: os.link(self.path("io.cpp"), self.path("io.HPP"))),
            ("another file", lambda: self.write("io.HPP", b"int old;\n", mtime=OLD)),
        ]
        for name, make in headers:
            with self.subTest(name), self.fresh_dir():
                self.write("io.cpp", source, mtime=OLD)
                make()
                before = (self.read("io.HPP"), self.identity("io.HPP"), self.identity("io.cpp"))
                r = self.run_trelm("io.cpp", prefix=strace("inject=%stat,%lstat,%fstat:error=EIO")
                                   + ["-P", "io.HPP"])
                self.assertRun(r, 1, cant_update("io.cpp"))
                self.assertEqual((self.read("io.HPP"), self.identity("io.HPP"),
                                  self.identity("io.cpp")), before)
                self.assertEqual(self.read("io.cpp"), source)
                self.assertEqual(self.files(), ["io.HPP", "io.cpp"])


class NamesThatLeadElsewhere(TrelmCase):
    """A header or source whose name leads to the scratch file, and a header
    whose size says nothing of its bytes.  Under Wine the links are the
    POSIX ones beneath it, which Windows programs follow as they open."""

    def test_names_that_lead_to_the_scratch(self):
        # (case, what links to the scratch, section, status, report, header
        # afterwards).  Wine takes a rename onto a link to the file itself
        # for a rename onto itself, so the headers are left to POSIX.
        cases = [
            ("the source", "e.cpp", None, 1, cant_open("e.cpp"), None),
        ]
        if not WINDOWS:
            cases += [
                ("empty section", "e.HPP", b"", 0, b"", b""),
                ("a section", "e.HPP", b"int a;\n", 0, b"", b"int a;\n"),
            ]
        for name, link, body, status, report, header in cases:
            with self.subTest(name), self.fresh_dir():
                if body is not None:
                    self.write("e.cpp", section(body))
                os.symlink(SCRATCH, self.path(link))
                r = self.run_trelm("e.cpp")
                self.assertRun(r, status, report)
                self.assertNoScratch()
                if header is None:
                    self.assertEqual(self.files(), [link])
                else:
                    self.assertFalse(os.path.islink(self.path("e.HPP")), "e.HPP is still the link")
                    self.assertEqual(self.read("e.HPP"), header)

    def test_header_whose_size_is_zero_but_holds_the_section(self):
        proc_file = "/proc/sys/kernel/ostype"
        if not os.path.exists(proc_file) or os.stat(proc_file).st_size != 0:
            self.skipTest("no %s of size 0 here" % proc_file)
        with open(proc_file, "rb") as f:
            text = f.read()
        self.write("io.cpp", section(text))
        os.symlink(proc_file, self.path("io.HPP"))
        r = self.run_trelm("io.cpp")
        self.assertRun(r, 0)
        self.assertTrue(os.path.islink(self.path("io.HPP")), "the header was replaced")
        self.assertEqual(os.readlink(self.path("io.HPP")), proc_file)
        self.assertNoScratch()


@posix_only("flock")
class RunsThatWait(TrelmCase):
    """A run that finds another at work in its directory waits for it, as
    long as it takes, and reads the source only when its turn comes."""

    def test_waiting_run_reads_the_source_when_its_turn_comes(self):
        self.write("s.c", section(b"int old;\n"))
        with held_scratch(self.dir):
            p = self.start_trelm("s.c", stdout=subprocess.PIPE)
            try:
                wait_until_waiting(p, self.path(SCRATCH))
                # An editor saves the source by rename meanwhile.
                self.write("s.c.new", section(b"int new;\n"))
                os.rename(self.path("s.c.new"), self.path("s.c"))
                # The lock is held for as long as it takes: trelm goes on waiting.
                time.sleep(1)
                self.assertIsNone(p.poll(), "trelm stopped waiting while the lock was held")
            except BaseException:
                p.kill()
                p.communicate()
                raise
        out, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, out, err), (0, BANNER, b""))
        self.assertEqual(self.read("s.HPP"), b"int new;\n")
        self.assertNoScratch()

    def test_every_report_stays_while_waiting(self):
        # (arguments, files, status, report): the report of each file is the
        # one it gives when it does not wait.
        self.write("x.cpp", b"int a;\n")
        self.write("y.cpp", section(b"int a;\n", after=b""))
        self.write("z.cpp", b"// $HPP:Start\nint a;\n")
        with held_scratch(self.dir):
            p = self.start_trelm("missing.cpp", "x.cpp", "z.cpp", "y.cpp", stdout=subprocess.PIPE)
            try:
                wait_until_waiting(p, self.path(SCRATCH))
            except BaseException:
                p.kill()
                p.communicate()
                raise
        out, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, out, err), (1, BANNER, cant_open("missing.cpp") +
                         b'No HPP section found in file "x.cpp"\n'
                         b'No $HPP:End section found in file "z.cpp"\n'))
        self.assertEqual(self.read("y.HPP"), b"int a;\n")
        self.assertNoScratch()


@posix_only("record locks as Wine takes them")
class RunsOfTheWindowsBuild(TrelmCase):
    """A trelm.exe under Wine locks its scratch file with LockFileEx, which
    Wine turns into a record lock on the whole file (fcntl, held by the
    wineserver), not a flock: the runs of the two builds in one folder
    still take turns, and neither renames a file it did not make."""

    def test_a_record_lock_on_the_scratch_is_waited_for(self):
        self.write("s.c", section(b"int s;\n"))
        fd = os.open(self.path(SCRATCH), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX)
            p = self.start_trelm("s.c", stdout=subprocess.PIPE)
            try:
                wait_until_waiting(p, self.path(SCRATCH))
                os.write(fd, b"the other run's section\n")
            except BaseException:
                p.kill()
                p.communicate()
                raise
            # As a run ends: the name first, then the lock.
            os.unlink(self.path(SCRATCH))
        finally:
            os.close(fd)
        out, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, out, err), (0, BANNER, b""))
        self.assertEqual(self.read("s.HPP"), b"int s;\n")
        self.assertNoScratch()

    def test_a_file_put_at_the_scratch_name_is_never_renamed(self):
        # A run that does not take trelm's locks (an older trelm) puts its
        # own file at the name while trelm writes its section.
        reason = strace_missing()
        if reason:
            self.skipTest(reason)
        body = large_body(BLOCK_SIZE * 5 // 2)
        self.write("io.cpp", section(body))
        self.write("io.HPP", b"int old;\n", mtime=OLD)
        header = self.identity("io.HPP")
        theirs = b"another run's section\n"
        with stopped_by_strace(self, "inject=read:signal=SIGSTOP:when=2", "io.cpp",
                               "io.cpp") as (tracer, trace):
            pid = wait_until_stopped(tracer, trace, "io.cpp")
            self.write("other", theirs, mtime=OLD)
            os.rename(self.path("other"), self.path(SCRATCH))
            placed = self.identity(SCRATCH)
            os.kill(pid, signal.SIGCONT)
            out, err = tracer.communicate(timeout=60)
        self.assertEqual((tracer.returncode, out, err), (1, BANNER, cant_update("io.cpp")))
        self.assertEqual((self.read("io.HPP"), self.identity("io.HPP")), (b"int old;\n", header))
        self.assertEqual((self.read(SCRATCH), self.identity(SCRATCH)), (theirs, placed))
        self.assertEqual(self.files(), [SCRATCH, "io.HPP", "io.cpp"])


def record_lock_free(path):
    """Whether an open file's record lock on all of path can be had at once,
    as Wine asks for one on behalf of a trelm.exe (F_OFD_SETLK)."""
    fd = os.open(path, os.O_RDWR)
    try:
        whole = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        try:
            fcntl.fcntl(fd, fcntl.F_OFD_SETLK, whole)
            return True
        except BlockingIOError:
            return False
    finally:
        os.close(fd)


@posix_only("open file record locks, as Wine takes them for a trelm.exe")
class RecordLockDuringACommit(TrelmCase):
    """The record lock that keeps a trelm.exe under Wine out of the scratch
    file lasts through the whole commit: it is the open file's own, not the
    process's, which its first close of the scratch file would drop."""

    def test_the_record_lock_is_held_until_the_scratch_is_renamed(self):
        reason = strace_missing()
        if reason:
            self.skipTest(reason)
        if not hasattr(fcntl, "F_OFD_SETLK"):
            self.skipTest("no open file record locks here")
        self.write("io.cpp", section(b"int new;\n"))
        self.write("io.HPP", b"int old;\n")
        # Stopped at its second look at the scratch file's name: it has
        # closed the descriptor it wrote the section through, and is about
        # to rename the file over the header.
        with stopped_by_strace(self, "inject=newfstatat:signal=SIGSTOP:when=2", SCRATCH,
                               "io.cpp") as (tracer, trace):
            pid = wait_until_stopped(tracer, trace)
            free = record_lock_free(self.path(SCRATCH))
            os.kill(pid, signal.SIGCONT)
            out, err = tracer.communicate(timeout=60)
        self.assertFalse(free, "another process got the record lock while trelm committed")
        self.assertEqual((tracer.returncode, out, err), (0, BANNER, b""))
        self.assertEqual(self.read("io.HPP"), b"int new;\n")
        self.assertNoScratch()

    def test_a_run_waits_for_an_open_file_record_lock(self):
        # As a trelm.exe under Wine holds its scratch file: the record lock
        # of an open file, which the run's end gives up after the name.
        if not hasattr(fcntl, "F_OFD_SETLKW"):
            self.skipTest("no open file record locks here")
        self.write("s.c", section(b"int s;\n"))
        fd = os.open(self.path(SCRATCH), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
        try:
            fcntl.fcntl(fd, fcntl.F_OFD_SETLKW,
                        struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
            p = self.start_trelm("s.c", stdout=subprocess.PIPE)
            try:
                wait_until_waiting(p, self.path(SCRATCH))
                time.sleep(0.5)
                self.assertIsNone(p.poll(), "trelm did not wait for the record lock")
            except BaseException:
                p.kill()
                p.communicate()
                raise
            os.unlink(self.path(SCRATCH))
        finally:
            os.close(fd)
        out, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, out, err), (0, BANNER, b""))
        self.assertEqual(self.read("s.HPP"), b"int s;\n")
        self.assertNoScratch()


# (name, how trelm is run there): where locks cannot be had at all.
def no_lock_by_strace(case):
    reason = strace_missing()
    if reason:
        case.skipTest(reason)
    return strace("inject=flock:error=ENOLCK")


@posix_only("flock")
class WithoutLocks(TrelmCase):
    """Where no lock can be had (ENOLCK, EOPNOTSUPP), a file found at one of
    trelm's names may be another live run's: it is never removed, and the
    file fails with the message it has; with nothing there, runs work."""

    LIVE = b"another run's half-written section\n"

    def places(self):
        """(name, directory to run in, command prefix), one for each kind of
        file system that cannot lock."""
        yield "flock failing with ENOLCK", self.dir, no_lock_by_strace(self)
        reason = lockfs.skip_reason(os.environ.get("TRELM_LOCKFS"))
        if reason:
            print("\n  not run on a FUSE file system that cannot lock: " + reason,
                  file=sys.stderr)
            return
        with lockfs.mounted(os.environ["TRELM_LOCKFS"], "none") as mount:
            yield "a file system that refuses every lock", mount, []

    def test_nothing_found_is_removed(self):
        for place, top, prefix in self.places():
            with self.subTest(place):
                for d in os.listdir(top):
                    shutil.rmtree(os.path.join(top, d)) if os.path.isdir(os.path.join(top, d)) \
                        else os.unlink(os.path.join(top, d))
                with open(os.path.join(top, "io.cpp"), "wb") as f:
                    f.write(section(b"int a;\n"))
                with open(os.path.join(top, SCRATCH), "wb") as f:
                    f.write(self.LIVE)
                r = self.run_trelm("io.cpp", cwd=top, prefix=prefix)
                self.assertRun(r, 1, CANT_CREATE)
                with open(os.path.join(top, SCRATCH), "rb") as f:
                    self.assertEqual(f.read(), self.LIVE)
                lockfs.settle(top)
                self.assertEqual(sorted(os.listdir(top)), [SCRATCH, "io.cpp"])
                os.unlink(os.path.join(top, SCRATCH))
                # With nothing in the way, the file is done.
                r = self.run_trelm("io.cpp", cwd=top, prefix=prefix)
                self.assertRun(r, 0)
                with open(os.path.join(top, "io.HPP"), "rb") as f:
                    self.assertEqual(f.read(), b"int a;\n")
                lockfs.settle(top)
                self.assertEqual(sorted(os.listdir(top)), ["io.HPP", "io.cpp"])

    def test_copy_found_beside_a_header_on_another_file_system_is_kept(self):
        prefix = no_lock_by_strace(self)
        shm = self.other_file_system_dir()
        arg = os.path.join(shm, "io.cpp")
        self.write(arg, section(b"int a;\n"))
        self.write(os.path.join(shm, "io.HPP"), b"int old;\n", mtime=OLD)
        self.write(os.path.join(shm, "io.HPP.trelm-new"), self.LIVE)
        before = self.identity(os.path.join(shm, "io.HPP"))
        r = self.run_trelm(arg, prefix=prefix)
        self.assertRun(r, 1, cant_update(arg))
        self.assertEqual((self.read(os.path.join(shm, "io.HPP")),
                          self.identity(os.path.join(shm, "io.HPP"))), (b"int old;\n", before))
        self.assertEqual(self.read(os.path.join(shm, "io.HPP.trelm-new")), self.LIVE)
        self.assertEqual(sorted(os.listdir(shm)), ["io.HPP", "io.HPP.trelm-new", "io.cpp"])
        self.assertNoScratch()


@posix_only("flock")
class FileSystemsThatLockOnlyWhatIsWritten(TrelmCase):
    """NFS locks a file only through a descriptor open for writing, and a
    directory cannot be opened so: runs there still take turns and succeed."""

    def run_in(self, top, prefix=()):
        bodies = {i: large_body(300_000, b"s%d" % i) for i in range(6)}
        for i, body in bodies.items():
            with open(os.path.join(top, "s%d.cpp" % i), "wb") as f:
                f.write(section(body))
        # A killed run's leftover is waited for, found still there, and removed.
        with open(os.path.join(top, SCRATCH), "wb") as f:
            f.write(b"left by a killed run\n")
        procs = [self.start_trelm("s%d.cpp" % i, cwd=top, prefix=prefix, stdout=subprocess.PIPE)
                 for i in bodies]
        for i, p in zip(bodies, procs):
            out, err = p.communicate(timeout=120)
            self.assertEqual((p.returncode, out, err), (0, BANNER, b""), "s%d.cpp" % i)
            with open(os.path.join(top, "s%d.HPP" % i), "rb") as f:
                self.assertTrue(f.read() == bodies[i], "s%d.HPP holds another section" % i)
        lockfs.settle(top)
        self.assertEqual(sorted(os.listdir(top)),
                         sorted("s%d.%s" % (i, ext) for i in bodies for ext in ["cpp", "HPP"]))

    def test_directory_that_cannot_be_locked(self):
        reason = strace_missing()
        if reason:
            self.skipTest(reason)
        self.run_in(self.dir, strace("inject=flock:error=EBADF") + ["-P", self.dir])

    def test_file_system_that_locks_only_files_open_for_writing(self):
        binary = os.environ.get("TRELM_LOCKFS")
        reason = lockfs.skip_reason(binary)
        if reason:
            self.skipTest(reason)
        with lockfs.mounted(binary, "nfs") as mount:
            self.run_in(mount)


@posix_only("/dev/shm and NAME_MAX")
class LongNamesOnAnotherFileSystem(TrelmCase):
    """The copy made beside a header on another file system gets a name
    that fits there, however long the header's own name is."""

    def test_header_names_up_to_the_longest(self):
        shm = self.other_file_system_dir()
        name_max = os.pathconf(shm, "PC_NAME_MAX")
        for length in [name_max - 10, name_max - 9, name_max]:
            stem = "h" * (length - 4)
            with self.subTest(length=length):
                for f in os.listdir(shm):
                    os.unlink(os.path.join(shm, f))
                arg = os.path.join(shm, stem + ".cpp")
                self.write(arg, section(b"int %d;\n" % length))
                for old in [None, b"int old;\n"]:
                    if old is not None:
                        self.write(os.path.join(shm, stem + ".HPP"), old, mtime=OLD)
                    r = self.run_trelm(arg)
                    self.assertRun(r, 0)
                    self.assertEqual(self.read(os.path.join(shm, stem + ".HPP")), b"int %d;\n" % length)
                    self.assertEqual(sorted(os.listdir(shm)), [stem + ".HPP", stem + ".cpp"])
                    os.unlink(os.path.join(shm, stem + ".HPP"))
                self.assertNoScratch()


if __name__ == "__main__":
    main()
