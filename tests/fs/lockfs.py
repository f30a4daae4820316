"""Mounts lockfs, the FUSE file system whose flock behaves like NFS's or fails,
for a test that runs trelm in a directory on it.

    reason = lockfs.skip_reason(binary)
    with lockfs.mounted(binary, "nfs") as directory:
        ...   # run trelm with its current directory in directory
        lockfs.settle(directory)
        ...   # look at what it left there

A file removed while still open, like a file renamed over while open, stays
as .fuse_hiddenNNNN until its last close, as NFS keeps it as .nfsNNNN.
"""

import contextlib
import ctypes
import functools
import os
import shutil
import signal
import subprocess
import tempfile
import time

MOUNT_TIME_LIMIT = 10.0  # seconds for lockfs to mount and answer
STOP_TIME_LIMIT = 10.0  # seconds for it to end once unmounted
PR_SET_PDEATHSIG = 1


class MountError(Exception):
    pass


def _mount_points():
    """The mount points in /proc/self/mountinfo; reading it never waits on a file system."""
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
        points = set()
        for line in f:
            field = line.split(" ")[4]
            for code in ("\\040", "\\011", "\\012", "\\134"):
                field = field.replace(code, chr(int(code[1:], 8)))
            points.add(field)
        return points


def _is_mounted(path):
    """PATH, a name without symbolic links, is a mount point."""
    return path in _mount_points()


def _end_with_parent():
    """Makes lockfs get SIGTERM, and so unmount and end, when the thread that
    started it ends: a test killed at its time limit leaves no mount."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _run_quietly(command):
    """Runs an unmount command; True when it succeeded."""
    if shutil.which(command[0]) is None:
        return False
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=STOP_TIME_LIMIT).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def _unmount(mount_point, lazy):
    if lazy:
        commands = [["umount", "-l", mount_point]] if os.geteuid() == 0 else []
        commands.append(["fusermount3", "-u", "-z", mount_point])
    else:
        commands = [["fusermount3", "-u", mount_point]]
        if os.geteuid() == 0:
            commands.append(["umount", mount_point])
    for command in commands:
        if not _is_mounted(mount_point) or _run_quietly(command):
            return


def _stop(process, mount_point):
    """Unmounts and ends lockfs; a file still open in the mount makes the plain
    unmount fail, and then the mount is detached and lockfs is told to end."""
    _unmount(mount_point, lazy=False)
    if _is_mounted(mount_point):
        _unmount(mount_point, lazy=True)
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=STOP_TIME_LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    # A lockfs that was killed or died leaves a mount that answers nothing.
    if _is_mounted(mount_point):
        _unmount(mount_point, lazy=True)
    if _is_mounted(mount_point):
        raise MountError(f"{mount_point} is still mounted")


@contextlib.contextmanager
def mounted(lockfs_binary, mode, options=()):
    """Mounts lockfs --mode=MODE over an empty backing directory, both in a
    fresh temporary directory, and yields the mount point; on leaving,
    unmounts, ends lockfs and removes both directories.  OPTIONS go on
    lockfs's command line after the mount point (such as "-o", "hard_remove")."""
    # Resolved now: looking up a name in a mount that hangs would hang too.
    top = os.path.realpath(tempfile.mkdtemp(prefix="trelm-lockfs-"))
    backing = os.path.join(top, "backing")
    mount_point = os.path.join(top, "mnt")
    os.mkdir(backing)
    os.mkdir(mount_point)
    process = None
    try:
        with open(os.path.join(top, "lockfs.err"), "w+b") as err:

            def failure(what):
                err.seek(0)
                text = err.read().decode(errors="replace").strip()
                return MountError(f"{what}; its stderr: {text}" if text else what)

            try:
                process = subprocess.Popen(
                    [lockfs_binary, f"--mode={mode}", backing, mount_point, *options],
                    stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                    preexec_fn=_end_with_parent)
            except OSError as error:
                raise MountError(f"cannot run {lockfs_binary}: {error.strerror}") from None
            deadline = time.monotonic() + MOUNT_TIME_LIMIT
            while not os.path.ismount(mount_point):
                if process.poll() is not None:
                    raise failure(f"lockfs ended with status {process.returncode} before mounting")
                if time.monotonic() > deadline:
                    raise failure(f"lockfs did not mount within {MOUNT_TIME_LIMIT:g} s")
                time.sleep(0.01)
        yield mount_point
    finally:
        if process is not None:
            _stop(process, mount_point)
        shutil.rmtree(top)


def settle(directory):
    """Waits until DIRECTORY holds no file that was removed while open: lockfs
    keeps one as .fuse_hiddenNNNN until the kernel reports its last close,
    which comes a moment after the process that closed it may have ended."""
    deadline = time.monotonic() + STOP_TIME_LIMIT
    while True:
        hidden = [name for name in os.listdir(directory) if name.startswith(".fuse_hidden")]
        if not hidden:
            return
        if time.monotonic() > deadline:
            raise MountError(f"still in {directory} after {STOP_TIME_LIMIT:g} s: {hidden}")
        time.sleep(0.01)


@functools.lru_cache(maxsize=None)
def skip_reason(lockfs_binary):
    """Why lockfs cannot be mounted here, or None when it can."""
    if not lockfs_binary:
        return "lockfs was not built (it needs libfuse 3: Debian package libfuse3-dev)"
    if not os.access(lockfs_binary, os.X_OK):
        return f"no lockfs binary at {lockfs_binary}"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if os.geteuid() != 0 and shutil.which("fusermount3") is None:
        return "not root and no fusermount3 (Debian package fuse3)"
    try:
        with mounted(lockfs_binary, "nfs"):
            pass
    except MountError as error:
        return f"lockfs cannot mount: {error}"
    return None
