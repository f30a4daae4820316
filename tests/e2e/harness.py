"""Runs the real trelm binary in a fresh directory and reports what it did.

The command that runs trelm comes from the command line of the test script
(everything before "--"), so the same cases run a native binary or a
cross-built one through an emulator.  TRELM_TARGET=windows says that the
binary is a Windows one: its stdout and stderr lines end in CR LF, and the
cases that rest on POSIX facts are skipped.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TRELM = []
WINDOWS = os.environ.get("TRELM_TARGET") == "windows"
SCRATCH = "KWEBO.$$$"
BANNER = b"TRELM : HPP Extract utility version 1.00\n"
USAGE = b"usage: trelm <filename> <filename>....\n"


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
    """Each test gets its own empty directory, self.dir, as current directory."""

    maxDiff = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trelm-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def other_file_system_dir(self):
        """A fresh directory in /dev/shm, a tmpfs; skips where it is not another file system."""
        shm = tempfile.mkdtemp(prefix="trelm-test-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, shm, ignore_errors=True)
        if os.stat(shm).st_dev == os.stat(self.dir).st_dev:
            self.skipTest("/dev/shm is on the same file system here")
        return shm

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

    def run_trelm(self, *args, cwd=None, shell_prefix=None, timeout=120):
        """Runs trelm with args in self.dir (or cwd below it).

        shell_prefix is a POSIX shell snippet run before exec, for limits and
        signal dispositions."""
        cmd = TRELM + [os.fsencode(a) if isinstance(a, str) else a for a in args]
        if shell_prefix:
            cmd = ["/bin/sh", "-c", shell_prefix + '; exec "$@"', "sh"] + cmd
        if not WINDOWS:
            proc = subprocess.run(cmd, cwd=cwd or self.dir, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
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


def main():
    """Splits argv into the trelm command and unittest's own arguments."""
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    # Runs happen in temporary directories: a relative binary must not be lost.
    TRELM[:] = [os.path.abspath(a) if os.sep in a and os.path.exists(a) else a
                for a in argv[:split]]
    if not TRELM:
        sys.exit("usage: %s TRELM-COMMAND... [-- UNITTEST-ARGS...]" % sys.argv[0])
    unittest.main(argv=[sys.argv[0]] + argv[split + 1:], verbosity=2)
