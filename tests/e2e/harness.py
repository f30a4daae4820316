"""Runs the real trelm binary in a fresh directory and reports what it did.

The command that runs trelm comes from the environment, as CTest sets it:
TRELM is the binary and TRELM_EMULATOR, when set and not empty, the program
that runs it (Wine for a Windows build).  A script run by hand may instead
name the command on its command line, before "--":

    test_trelm.py [EMULATOR] TRELM-BINARY [-- UNITTEST-ARGS...]

TRELM_TARGET=windows says that the binary is a Windows one: its stdout and
stderr lines end in CR LF, and the cases that rest on POSIX facts are
skipped.
"""

import contextlib
import os
import re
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


# Lines are cut into pieces of this many bytes at most.
PIECE = 511


def read_block_size():
    """The size of the blocks trelm reads, as its build sets it by default."""
    with open(os.path.join(ROOT, "src/extract/extract.hpp"), encoding="utf-8") as f:
        m = re.search(r"^#define TRELM_BLOCK_SIZE (\d+)$", f.read(), re.M)
    if not m:
        raise RuntimeError("no '#define TRELM_BLOCK_SIZE <n>' line in src/extract/extract.hpp")
    return int(m.group(1))


BLOCK_SIZE = read_block_size()


def section(body, before=b"", after=b""):
    """A source whose section holds body."""
    return before + b"// $HPP:Start\n" + body + b"// $HPP:End\n" + after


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
        return subprocess.Popen(self.command(args, prefix), cwd=cwd or self.dir,
                                stdin=subprocess.DEVNULL, **popen)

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
        # Wine's background processes inherit output pipes and hold them open
        # for seconds after trelm has exited; files need only trelm's exit.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.run(cmd, cwd=cwd or self.dir, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return Result(proc.returncode, out.read().replace(b"\r\n", b"\n"),
                          err.read().replace(b"\r\n", b"\n"))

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
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
