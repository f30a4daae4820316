"""Checks that lockfs is the file system the tests on it rest on: its locks
behave as the mode says, and a C program's file operations work on it.

    test_lockfs.py LOCKFS-BINARY [UNITTEST-ARGS...]

Exits with 77 (skipped) where lockfs cannot be mounted.
"""

import ctypes
import errno
import fcntl
import faulthandler
import os
import select
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lockfs  # noqa: E402

LOCKFS = None
WAIT = 10.0  # seconds any one step may take

# A child that opens NAME with FLAGS, takes the lock OP and says "locked" on
# stdout, then holds the lock until its stdin ends; or says the error's name.
HOLDER = r"""
import errno, fcntl, os, sys
fd = os.open(sys.argv[1], int(sys.argv[2]))
try:
    fcntl.flock(fd, int(sys.argv[3]))
except OSError as e:
    print(errno.errorcode.get(e.errno, e.errno), flush=True)
    sys.exit(0)
print("locked", flush=True)
sys.stdin.read()
"""

RENAME_NOREPLACE = 1
RENAME_EXCHANGE = 2
RENAME_WHITEOUT = 4
AT_FDCWD = -100


def renameat2(old, new, flags):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(old), AT_FDCWD, os.fsencode(new), flags) != 0:
        return errno.errorcode[ctypes.get_errno()]
    return "ok"


def lock_result(path, flags, op):
    fd = os.open(path, flags)
    try:
        fcntl.flock(fd, op)
        return "ok"
    except OSError as e:
        return errno.errorcode[e.errno]
    finally:
        os.close(fd)


def start_holder(path, flags, op):
    return subprocess.Popen([sys.executable, "-c", HOLDER, path, str(flags), str(op)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def line_within(process, seconds):
    """The child's next line, or None when it says nothing for that long."""
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    return process.stdout.readline().decode().strip() if ready else None


def lockfs_pid(mount):
    """The lockfs serving MOUNT, found by its command line."""
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if len(argv) > 3 and argv[0] == os.fsencode(LOCKFS) and argv[3] == os.fsencode(mount):
            return int(entry)
    raise AssertionError(f"no lockfs for {mount}")


def end(process):
    process.stdin.close()
    process.wait(timeout=WAIT)
    process.stdout.close()


class Mounted(unittest.TestCase):
    mode = None

    def setUp(self):
        self.mount = self.enterContext(lockfs.mounted(LOCKFS, self.mode))
        self.path = os.path.join(self.mount, "lock")
        with open(self.path, "wb") as f:
            f.write(b"data\n")


class NfsLocks(Mounted):
    mode = "nfs"

    def test_locks_by_open_mode(self):
        cases = [
            (os.O_RDONLY, fcntl.LOCK_EX, "EBADF"),
            (os.O_RDONLY, fcntl.LOCK_EX | fcntl.LOCK_NB, "EBADF"),
            (os.O_RDONLY, fcntl.LOCK_SH, "ok"),
            (os.O_RDONLY, fcntl.LOCK_SH | fcntl.LOCK_NB, "ok"),
            (os.O_RDONLY, fcntl.LOCK_UN, "ok"),
            (os.O_WRONLY, fcntl.LOCK_EX, "ok"),
            (os.O_RDWR, fcntl.LOCK_EX, "ok"),
            (os.O_RDWR, fcntl.LOCK_EX | fcntl.LOCK_NB, "ok"),
            (os.O_RDWR | os.O_APPEND, fcntl.LOCK_SH, "ok"),
        ]
        for flags, op, expected in cases:
            with self.subTest(flags=flags, op=op):
                self.assertEqual(lock_result(self.path, flags, op), expected)

    def test_exclusive_lock_waits_for_the_holder(self):
        holder = start_holder(self.path, os.O_RDWR, fcntl.LOCK_EX)
        self.assertEqual(line_within(holder, WAIT), "locked")
        self.assertEqual(lock_result(self.path, os.O_RDWR, fcntl.LOCK_EX | fcntl.LOCK_NB),
                         "EAGAIN")
        waiter = start_holder(self.path, os.O_RDWR, fcntl.LOCK_EX)
        self.assertIsNone(line_within(waiter, 0.5))
        end(holder)
        self.assertEqual(line_within(waiter, WAIT), "locked")
        end(waiter)

    def test_shared_locks_share_and_keep_out_exclusive(self):
        first = start_holder(self.path, os.O_RDONLY, fcntl.LOCK_SH)
        self.assertEqual(line_within(first, WAIT), "locked")
        self.assertEqual(lock_result(self.path, os.O_RDONLY, fcntl.LOCK_SH | fcntl.LOCK_NB), "ok")
        self.assertEqual(lock_result(self.path, os.O_RDWR, fcntl.LOCK_EX | fcntl.LOCK_NB),
                         "EAGAIN")
        end(first)
        self.assertEqual(lock_result(self.path, os.O_RDWR, fcntl.LOCK_EX | fcntl.LOCK_NB), "ok")

    def test_closing_releases_the_lock(self):
        fd = os.open(self.path, os.O_RDWR)
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.close(fd)
        self.assertEqual(lock_result(self.path, os.O_RDWR, fcntl.LOCK_EX | fcntl.LOCK_NB), "ok")

    def test_waiting_lock_ends_when_the_waiter_is_interrupted_or_killed(self):
        holder = start_holder(self.path, os.O_RDWR, fcntl.LOCK_EX)
        self.assertEqual(line_within(holder, WAIT), "locked")
        # Not subprocess.run: on its time limit it would wait for a child
        # that cannot end while lockfs keeps its request.
        interrupted = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, os, signal, sys\n"
             "def stop(*_): raise TimeoutError\n"
             "signal.signal(signal.SIGALRM, stop)\n"
             "signal.alarm(1)\n"
             "fd = os.open(sys.argv[1], os.O_RDWR)\n"
             "try: fcntl.flock(fd, fcntl.LOCK_EX)\n"
             "except TimeoutError: print('interrupted', flush=True)\n", self.path],
            stdout=subprocess.PIPE)
        self.assertEqual(line_within(interrupted, WAIT), "interrupted")
        interrupted.wait(timeout=WAIT)
        interrupted.stdout.close()
        waiter = start_holder(self.path, os.O_RDWR, fcntl.LOCK_EX)
        self.assertIsNone(line_within(waiter, 0.5))
        waiter.kill()
        waiter.wait(timeout=WAIT)
        waiter.stdout.close()
        waiter.stdin.close()
        end(holder)

    def test_more_waiters_than_libfuse_has_threads_by_default(self):
        holder = start_holder(self.path, os.O_RDWR, fcntl.LOCK_EX)
        self.assertEqual(line_within(holder, WAIT), "locked")
        waiters = [start_holder(self.path, os.O_RDWR, fcntl.LOCK_EX) for _ in range(16)]
        time.sleep(1)
        end(holder)
        # One at a time, in an order nobody chooses.
        while waiters:
            ready, _, _ = select.select([w.stdout for w in waiters], [], [], WAIT)
            self.assertEqual(len(ready), 1)
            waiter = next(w for w in waiters if w.stdout is ready[0])
            self.assertEqual(waiter.stdout.readline(), b"locked\n")
            waiters.remove(waiter)
            end(waiter)

    def test_directory_locks_are_the_kernels(self):
        # The kernel does not pass flock on a directory to a FUSE file system
        # (nor to NFS): it succeeds on a read-only descriptor and conflicts
        # only with other locks through this mount.
        holder = start_holder(self.mount, os.O_RDONLY | os.O_DIRECTORY, fcntl.LOCK_EX)
        self.assertEqual(line_within(holder, WAIT), "locked")
        self.assertEqual(lock_result(self.mount, os.O_RDONLY, fcntl.LOCK_EX | fcntl.LOCK_NB),
                         "EAGAIN")
        backing = os.path.join(os.path.dirname(self.mount), "backing")
        self.assertEqual(lock_result(backing, os.O_RDONLY, fcntl.LOCK_EX | fcntl.LOCK_NB), "ok")
        end(holder)


class NoLocks(Mounted):
    mode = "none"

    def test_every_lock_fails(self):
        for flags in (os.O_RDONLY, os.O_WRONLY, os.O_RDWR):
            for op in (fcntl.LOCK_SH, fcntl.LOCK_EX):
                for nb in (0, fcntl.LOCK_NB):
                    with self.subTest(flags=flags, op=op | nb):
                        self.assertEqual(lock_result(self.path, flags, op | nb), "ENOLCK")
        self.assertEqual(lock_result(self.path, os.O_RDWR, fcntl.LOCK_UN), "ok")

    def test_fcntl_locks_fail(self):
        fd = os.open(self.path, os.O_RDWR)
        try:
            with self.assertRaises(OSError) as caught:
                fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.assertEqual(caught.exception.errno, errno.ENOLCK)
            fcntl.lockf(fd, fcntl.LOCK_UN)
        finally:
            os.close(fd)


class FileOperations(Mounted):
    mode = "nfs"

    def backing(self, name):
        return os.path.join(os.path.dirname(self.mount), "backing", name)

    def name(self, name):
        return os.path.join(self.mount, name)

    def test_create_exclusive(self):
        with self.assertRaises(FileExistsError):
            os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        # The creating program's umask applies, not lockfs's.
        for umask, mode in ((0o022, 0o644), (0, 0o666)):
            name = self.name(f"new{umask}")
            old_umask = os.umask(umask)
            try:
                os.close(os.open(name, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666))
                os.mkdir(name + ".d", 0o777)
            finally:
                os.umask(old_umask)
            self.assertEqual(stat.S_IMODE(os.stat(self.backing(f"new{umask}")).st_mode), mode)
            self.assertEqual(stat.S_IMODE(os.stat(self.backing(f"new{umask}.d")).st_mode),
                             mode | 0o111)

    def test_rename(self):
        with open(self.name("other"), "wb") as f:
            f.write(b"other\n")
        ino = os.stat(self.name("other")).st_ino
        os.rename(self.name("other"), self.path)
        self.assertEqual(os.stat(self.path).st_ino, ino)
        self.assertFalse(os.path.exists(self.name("other")))
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), b"other\n")
        with open(self.name("third"), "wb"):
            pass
        self.assertEqual(renameat2(self.name("third"), self.path, RENAME_NOREPLACE), "EEXIST")
        self.assertEqual(renameat2(self.name("third"), self.path, RENAME_EXCHANGE), "ok")
        self.assertEqual(os.stat(self.name("third")).st_ino, ino)
        if os.geteuid() == 0:
            self.assertEqual(renameat2(self.name("third"), self.path, RENAME_WHITEOUT), "EINVAL")

    def test_link_and_identity(self):
        os.link(self.path, self.name("link"))
        fd = os.open(self.path, os.O_RDONLY)
        try:
            fst = os.fstat(fd)
        finally:
            os.close(fd)
        backing = os.stat(self.backing("lock"))
        for st in (os.stat(self.path), os.stat(self.name("link")), os.lstat(self.path)):
            self.assertEqual((st.st_dev, st.st_ino), (fst.st_dev, fst.st_ino))
            self.assertEqual(st.st_ino, backing.st_ino)
            self.assertEqual(st.st_nlink, 2)
        self.assertNotEqual(fst.st_dev, backing.st_dev)
        self.assertEqual({e.name: e.inode() for e in os.scandir(self.mount)},
                         {"lock": backing.st_ino, "link": backing.st_ino})

    def test_read_write_truncate_sync(self):
        fd = os.open(self.path, os.O_RDWR)
        try:
            self.assertEqual(os.pwrite(fd, b"DA", 0), 2)
            os.fsync(fd)
            os.fdatasync(fd)
            self.assertEqual(os.pread(fd, 100, 0), b"DAta\n")
            os.ftruncate(fd, 2)
            self.assertEqual(os.fstat(fd).st_size, 2)
        finally:
            os.close(fd)
        os.truncate(self.path, 1)
        with open(self.backing("lock"), "rb") as f:
            self.assertEqual(f.read(), b"D")
        with open(self.path, "ab") as f:
            f.write(b"E")
        with open(self.path, "r+b") as f:
            self.assertEqual(f.read(), b"DE")

    def test_removed_while_open(self):
        # Renamed out of the way until closed, as NFS does.
        fd = os.open(self.path, os.O_RDWR)
        try:
            os.unlink(self.path)
            self.assertFalse(os.path.exists(self.path))
            names = os.listdir(self.mount)
            self.assertEqual(len(names), 1)
            self.assertTrue(names[0].startswith(".fuse_hidden"), names)
            self.assertEqual(os.pread(fd, 100, 0), b"data\n")
            self.assertEqual((os.fstat(fd).st_size, os.fstat(fd).st_nlink), (5, 0))
            fcntl.flock(fd, fcntl.LOCK_EX)
        finally:
            os.close(fd)
        lockfs.settle(self.mount)
        self.assertEqual(os.listdir(self.mount), [])
        self.assertEqual(os.listdir(os.path.dirname(self.backing("lock"))), [])

    def test_names_of_every_kind(self):
        os.mkfifo(self.name("fifo"))
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.backing("fifo")).st_mode))
        os.symlink("lock", self.name("symlink"))
        self.assertEqual(os.readlink(self.name("symlink")), "lock")
        self.assertTrue(stat.S_ISLNK(os.lstat(self.name("symlink")).st_mode))
        os.mkdir(self.name("dir"))
        self.assertTrue(os.path.isdir(self.backing("dir")))
        os.rmdir(self.name("dir"))
        os.chmod(self.path, 0o604)
        self.assertEqual(stat.S_IMODE(os.stat(self.backing("lock")).st_mode), 0o604)
        os.utime(self.path, ns=(1_000_000_000, 2_000_000_000))
        self.assertEqual(os.stat(self.backing("lock")).st_mtime_ns, 2_000_000_000)
        self.assertEqual(sorted(os.listdir(self.mount)), ["fifo", "lock", "symlink"])
        os.unlink(self.name("fifo"))
        self.assertEqual(os.statvfs(self.mount).f_bsize,
                         os.statvfs(os.path.dirname(self.backing("lock"))).f_bsize)


class Helper(unittest.TestCase):
    def test_mount_is_gone_afterwards(self):
        with lockfs.mounted(LOCKFS, "nfs") as mount:
            top = os.path.dirname(mount)
            fd = os.open(os.path.join(mount, "open"), os.O_RDWR | os.O_CREAT, 0o600)
        # A file still open in the mount: the plain unmount fails.
        os.close(fd)
        self.assertNotIn(mount, lockfs._mount_points())
        self.assertFalse(os.path.exists(top))

    def test_no_mount(self):
        with self.assertRaisesRegex(lockfs.MountError, "ended with status 2 .*unknown mode"):
            with lockfs.mounted(LOCKFS, "other"):
                pass

    def test_ends_on_sigterm_while_a_lock_waits(self):
        with lockfs.mounted(LOCKFS, "nfs") as mount:
            path = os.path.join(mount, "lock")
            holder = start_holder(path, os.O_RDWR | os.O_CREAT, fcntl.LOCK_EX)
            self.assertEqual(line_within(holder, WAIT), "locked")
            waiter = start_holder(path, os.O_RDWR, fcntl.LOCK_EX)
            self.assertIsNone(line_within(waiter, 0.5))
            os.kill(lockfs_pid(mount), signal.SIGTERM)
            self.assertEqual(line_within(waiter, WAIT), "ENOTCONN")
            waiter.wait(timeout=WAIT)
            holder.kill()
            holder.wait(timeout=WAIT)
            for child in (holder, waiter):
                child.stdin.close()
                child.stdout.close()
        self.assertNotIn(mount, lockfs._mount_points())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip())
    LOCKFS = sys.argv.pop(1)
    reason = lockfs.skip_reason(LOCKFS)
    if reason:
        print("skipped:", reason)
        sys.exit(77)
    faulthandler.dump_traceback_later(300, exit=True)
    unittest.main()
