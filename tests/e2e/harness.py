"""Runs the real trelm binary in a fresh directory and reports what it did.

The command that runs trelm comes from the environment, as CTest sets it:
TRELM is the binary and TRELM_EMULATOR, when set and not empty, the program
that runs it (Wine for a Windows build).  A script run by hand may instead
name the command on its command line, before "--":

    test_trelm.py [EMULATOR] TRELM-BINARY [-- UNITTEST-ARGS...]

The build's sizes come from the environment too, as CTest sets them:
TRELM_PIECE_MAX and TRELM_BLOCK_SIZE.

TRELM_TARGET=windows says that the binary is a Windows one: its stdout and
stderr lines end in CR LF, and the cases that rest on POSIX facts are
skipped.  A run that Wine failed to start is started again (see
reached_main).
"""

import contextlib
import io
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINDOWS = os.environ.get("TRELM_TARGET") == "windows"

# trelm's fixed texts.
SCRATCH = "KWEBO.$$$"
BANNER = b"TRELM : HPP Extract utility version 1.00\n"
USAGE = b"usage: trelm <filename> <filename>....\n"
CANT_CREATE = b"Can't create temp file\n"
CANT_WRITE = b"Can't write temp file\n"


def cant_open(arg):
    return b'Can\'t open file "%s"\n' % os.fsencode(arg)


def cant_update(arg):
    return b'Can\'t update header file for "%s"\n' % os.fsencode(arg)


def build_size(name):
    """A size the build sets for trelm's sources, as CTest passes it on."""
    value = os.environ.get(name, "")
    if not value.isdigit():
        raise RuntimeError("%s, a size that trelm's build sets, is not in the environment: "
                           "run the tests through ctest, which sets it" % name)
    return int(value)


# Lines are cut into pieces of this many bytes at most.
PIECE = build_size("TRELM_PIECE_MAX")
# The size of the blocks trelm reads.
BLOCK_SIZE = build_size("TRELM_BLOCK_SIZE")


def section(body, before=b"", after=b""):
    """A source whose section holds body."""
    return before + b"// $HPP:Start\n" + body + b"// $HPP:End\n" + after


def mark_as_trelms(path):
    """Gives the file at path the mark that trelm gives the files it makes,
    as a killed run leaves them.  Only Windows has one: the hidden and
    system attributes, which Wine keeps in an extended attribute."""
    if WINDOWS:
        os.setxattr(path, "user.DOSATTRIB", b"0x6")


def waiting_for_lock(path):
    """Whether some process waits in /proc/locks for a lock on the file at
    path; False when there is no file there."""
    try:
        ino = os.stat(path).st_ino
    except FileNotFoundError:
        return False
    with open("/proc/locks") as f:
        return any("->" in line and line.split()[-3].endswith(":%d" % ino) for line in f)


def trelm_command():
    """The command that runs trelm, as a list: emulator first, if any."""
    if not os.environ.get("TRELM"):
        raise RuntimeError("TRELM, the trelm binary to test, is not set")
    return shlex.split(os.environ.get("TRELM_EMULATOR", "")) + [os.environ["TRELM"]]


def posix_only(reason):
    return unittest.skipIf(WINDOWS, "POSIX only: " + reason)


def windows_only(reason):
    return unittest.skipUnless(WINDOWS, "Windows only: " + reason)


class Result:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr


# How often a run that never reached trelm's main is started again.
WINE_START_TRIES = 5


def reached_main(has_args, status, stdout, stderr):
    """Whether a run under Wine got as far as trelm's main.

    With arguments, main writes the banner before anything else; without,
    it writes the usage line.  Under load Wine itself now and then fails to
    start a process: its client loses the connection to the wineserver
    ("wine client error:0: recvmsg: Connection reset by peer"), or the
    loader exits with 1 and says nothing.  Only a run that failed, shows
    neither text and whose every line on stderr is Wine's own counts as
    such: a run that succeeded or printed anything of trelm's is trelm's
    result, whatever it is."""
    if status == 0:
        return True
    stdout = stdout.replace(b"\r\n", b"\n")
    stderr = stderr.replace(b"\r\n", b"\n")
    if stdout.startswith(BANNER) or (not has_args and stderr == USAGE):
        return True
    return not all(line.startswith(b"wine") for line in stderr.splitlines() if line)


class WineProcess:
    """trelm started under Wine, and started again when Wine failed to start
    it (reached_main), up to WINE_START_TRIES times in all; a run that was
    sent a signal is never started again.  It has what the cases use of
    subprocess.Popen: wait, poll, communicate, send_signal, kill, and stderr as a
    file once the run is over."""

    restarts = 0  # in the whole suite, for the closing line

    def __init__(self, cmd, has_args, cwd, stdout, stderr):
        self.cmd, self.has_args, self.cwd = cmd, has_args, cwd
        self.pipes = (stdout == subprocess.PIPE, stderr == subprocess.PIPE)
        # Wine's background processes inherit output pipes and hold them
        # open for seconds after trelm has exited; files need only trelm's exit.
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.signalled = False
        self.returncode = None
        self.out_bytes = self.err_bytes = b""
        self.proc = self.start()

    def start(self):
        for f in (self.out, self.err):
            f.seek(0)
            f.truncate()
        return subprocess.Popen(self.cmd, cwd=self.cwd, stdin=subprocess.DEVNULL, stdout=self.out,
                                stderr=self.err)

    def send_signal(self, sig):
        self.signalled = True
        self.proc.send_signal(sig)

    def kill(self):
        self.signalled = True
        self.proc.kill()

    def poll(self):
        """None while the run (as started last) goes on."""
        return self.returncode if self.returncode is not None else self.proc.poll()

    def wait(self, timeout=None):
        if self.returncode is not None:
            return self.returncode
        for attempt in range(1, WINE_START_TRIES + 1):
            try:
                status = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                # A run that hangs is the case's failure: it must not outlive it.
                self.proc.kill()
                self.proc.wait()
                raise
            self.out.seek(0)
            self.err.seek(0)
            self.out_bytes, self.err_bytes = self.out.read(), self.err.read()
            if self.signalled or reached_main(self.has_args, status, self.out_bytes, self.err_bytes):
                break
            sys.stderr.write("harness: Wine did not start trelm (status %d, stdout %r, stderr %r), "
                             "try %d of %d\n" % (status, self.out_bytes, self.err_bytes, attempt,
                                                 WINE_START_TRIES))
            if attempt == WINE_START_TRIES:
                break
            WineProcess.restarts += 1
            self.proc = self.start()
        self.out.close()
        self.err.close()
        self.returncode = status
        return status

    def communicate(self, timeout=None):
        self.wait(timeout)
        return (self.out_bytes if self.pipes[0] else None, self.err_bytes if self.pipes[1] else None)

    @property
    def stderr(self):
        if not self.pipes[1]:
            return None
        self.wait()
        return io.BytesIO(self.err_bytes)


class TrelmCase(unittest.TestCase):
    """Each test gets its own empty directory, self.dir, as current directory;
    a case that needs another one for each entry of a table takes it from
    fresh_dir()."""

    maxDiff = None

    def setUp(self):
        self.dir = self.new_dir()

    def new_dir(self):
        path = tempfile.mkdtemp(prefix="trelm-test-")
        self.addCleanup(shutil.rmtree, path, ignore_errors=True)
        return path

    @contextlib.contextmanager
    def fresh_dir(self):
        """Makes self.dir a new empty directory for the block it guards."""
        outer = self.dir
        self.dir = self.new_dir()
        try:
            yield self.dir
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = outer

    def other_file_system_dir(self):
        """A fresh directory in /dev/shm, a tmpfs; skips where it is not another file system."""
        if not os.path.isdir("/dev/shm"):
            self.skipTest("there is no /dev/shm")
        shm = tempfile.mkdtemp(prefix="trelm-test-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, shm, ignore_errors=True)
        if os.stat(shm).st_dev == os.stat(self.dir).st_dev:
            self.skipTest("/dev/shm is on the same file system here")
        return shm

    def as_user(self, uid):
        """The command prefix that runs trelm as uid (group uid, no others);
        skips where that is not possible."""
        if WINDOWS:
            self.skipTest("POSIX only: user ids")
        if os.geteuid() != 0:
            self.skipTest("needs root, to run trelm as another user")
        setpriv = shutil.which("setpriv")
        if not setpriv:
            self.skipTest("setpriv is not installed (Debian package util-linux)")
        return [setpriv, "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]

    def need_root(self, what):
        if os.geteuid() != 0:
            self.skipTest("needs root: " + what)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data, mtime=None):
        """Writes a file below self.dir; mtime sets its date, for untouched checks."""
        full = self.path(name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(full, (mtime, mtime))
        return full

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def files(self, sub=""):
        """Every file and directory below self.dir/sub, as sorted relative names."""
        top = self.path(sub) if sub else self.dir
        names = []
        for root, dirs, fs in os.walk(top):
            for n in dirs + fs:
                names.append(os.path.relpath(os.path.join(root, n), top).replace(os.sep, "/"))
        return sorted(names)

    def identity(self, name):
        st = os.lstat(self.path(name))
        return (st.st_ino, st.st_mtime_ns)

    def command(self, args, prefix=()):
        return list(prefix) + trelm_command() + [os.fsencode(a) if isinstance(a, str) else a
                                                 for a in args]

    def start_trelm(self, *args, cwd=None, prefix=(), **popen):
        """Starts trelm with args in self.dir (or cwd) and returns the process."""
        popen.setdefault("stdout", subprocess.DEVNULL)
        popen.setdefault("stderr", subprocess.PIPE)
        cmd = self.command(args, prefix)
        if WINDOWS and set(popen) == {"stdout", "stderr"} and \
                {popen["stdout"], popen["stderr"]} <= {subprocess.DEVNULL, subprocess.PIPE}:
            return WineProcess(cmd, bool(args), cwd or self.dir, popen["stdout"], popen["stderr"])
        return subprocess.Popen(cmd, cwd=cwd or self.dir, stdin=subprocess.DEVNULL, **popen)

    def run_trelm(self, *args, cwd=None, prefix=(), preexec_fn=None, timeout=120):
        """Runs trelm with args in self.dir (or cwd below it).

        prefix goes in front of the command (setpriv, say); preexec_fn runs in
        the child before exec, for limits and the umask."""
        cmd = self.command(args, prefix)
        if not WINDOWS:
            proc = subprocess.run(cmd, cwd=cwd or self.dir, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                                  preexec_fn=preexec_fn)
            return Result(proc.returncode, proc.stdout, proc.stderr)
        p = WineProcess(cmd, bool(args), cwd or self.dir, subprocess.PIPE, subprocess.PIPE)
        status = p.wait(timeout)
        return Result(status, p.out_bytes.replace(b"\r\n", b"\n"),
                      p.err_bytes.replace(b"\r\n", b"\n"))

    def assertRun(self, result, status, stderr=b"", stdout=BANNER):
        self.assertEqual((result.status, result.stdout, result.stderr), (status, stdout, stderr))

    def assertNoScratch(self, cwd=None):
        self.assertFalse(os.path.lexists(os.path.join(cwd or self.dir, SCRATCH)),
                         "scratch file left behind")


def command_from_argv():
    """Takes a command given on the command line (before "--") into TRELM and
    TRELM_EMULATOR; returns unittest's own arguments.  With TRELM set and no
    "--", every argument is unittest's."""
    argv = sys.argv[1:]
    if "--" not in argv and os.environ.get("TRELM"):
        return argv
    split = argv.index("--") if "--" in argv else len(argv)
    # Runs happen in temporary directories: a relative binary must not be lost.
    given = [os.path.abspath(a) if os.sep in a and os.path.exists(a) else a for a in argv[:split]]
    if given:
        os.environ["TRELM"] = given[-1]
        os.environ["TRELM_EMULATOR"] = shlex.join(given[:-1])
    return argv[split + 1:]


def main():
    args = command_from_argv()
    if not os.environ.get("TRELM"):
        sys.exit("usage: %s [EMULATOR] TRELM-BINARY [-- UNITTEST-ARGS...], or TRELM set"
                 % sys.argv[0])
    program = unittest.main(argv=[sys.argv[0]] + args, verbosity=2, exit=False)
    if WINDOWS:
        print("Wine failed to start trelm %d times; each of those runs was started again"
              % WineProcess.restarts)
    if program.result.testsRun == 0:
        sys.exit("no test ran")
    sys.exit(0 if program.result.wasSuccessful() else 1)
