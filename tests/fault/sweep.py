#!/usr/bin/env python3
"""Fault sweep: trelm keeps the header old or new under any single failure.

A traced run lists the system calls trelm makes on each of its files (the
source, the scratch file, which is also the lock, the header, and the copy it
makes beside a header on another file system); one arrangement has another
run at work in the directory, which trelm waits for.  Then every occurrence of
every one of those calls is made to fail in turn, and, separately, the
process is killed just before it.  After each run:

- the header holds exactly its old bytes (or is still missing) or its new
  bytes;
- the exit status is 0 only with the new header, and a header left old comes
  with a non-zero status and a report on stderr; a failure is never reported
  once the header holds the new bytes, not even one to remove the run's own
  file;
- no scratch file, nor a copy beside the header, is left behind, unless the
  call that failed was its own removal, and then not with status 0; what a
  killed run left there before goes too, unless the run failed;
- after a kill, a plain rerun succeeds and leaves no scratch file.

The binary is TRELM from the environment, as CTest sets it, or the
argument of a run by hand:

    sweep.py [TRELM-BINARY]

Exits with 77 (skipped) when strace is missing or may not trace.
"""

import fcntl
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import BANNER, BLOCK_SIZE, SCRATCH, section, waiting_for_lock  # noqa: E402

SKIP = 77
OLD_DATE = 1_000_000_000

# (message pattern, counts as a failure); one line each on stderr.
REPORTS = [
    (rb'Can\'t open file ".*"', True),
    (rb'Can\'t read file ".*"', True),
    (rb"Can't create temp file", True),
    (rb"Can't write temp file", True),
    (rb'Can\'t update header file for ".*"', True),
    (rb'No HPP section found in file ".*"', False),
    (rb'No \$HPP:End section found in file ".*"', False),
]

# Names of the copy trelm makes beside a header on another file system.
COPY_SUFFIX = ".trelm-"

SYSCALL_LINE = re.compile(r"^([a-z_][a-z0-9_]*)\(")


def errors_for(syscall):
    if syscall.startswith(("write", "pwrite")):
        return ["ENOSPC"]
    if syscall.startswith(("read", "pread")):
        return ["EIO"]
    if syscall.startswith("rename"):
        return ["EACCES", "EXDEV"]
    if syscall in ("fsync", "fdatasync"):
        # Where a full disk or a lost write shows on a network file system.
        return ["EIO", "ENOSPC"]
    return ["EIO"]


def make_body(lines, tag):
    return b"".join(b"int %s_%06d(const char *name, int flags);\n" % (tag, i) for i in range(lines))


# The section is larger than a read block, so the source is read and the
# scratch file written more than once.  An old header that differs shares
# its start with the new one, so the comparison reads on before it finds the
# difference; when that start is longer than a block, nothing was written
# yet, and it is read from the header again into the scratch file.
NEW = make_body(BLOCK_SIZE * 5 // 4 // len(make_body(1, b"f")), b"f")
SOURCE = section(NEW, b"#include <stdio.h>\n" * 50, b"int x;\n" * 50)
HEADERS = {
    "differs": NEW[:100_000] + b"int changed;\n",
    "differs after a block": NEW[:BLOCK_SIZE + 100_000] + b"int changed;\n",
    "equal": NEW,
    "missing": None,
}


class Setup:
    """One arrangement of files: where the header lies, what it holds, and
    whether trelm finds another run at work in its directory (`wait`), that
    goes on until trelm waits for it, or ends."""

    def __init__(self, top, place, old, wait=False, leftovers=False, twice=False):
        self.wait = wait
        self.leftovers = leftovers
        self.cwd = os.path.join(top, "run")
        os.mkdir(self.cwd)
        if place == "beside":
            self.source_dir = self.cwd
            self.arg = "io.cpp"
            self.header_arg = "io.HPP"
        else:
            self.source_dir = tempfile.mkdtemp(prefix="trelm-sweep-", dir=place)
            self.arg = os.path.join(self.source_dir, "io.cpp")
            self.header_arg = os.path.join(self.source_dir, "io.HPP")
        # The same file twice: the scratch file kept empty from the first
        # pass serves the second.
        self.args = [self.arg] * (2 if twice else 1)
        self.source = os.path.join(self.source_dir, "io.cpp")
        self.header = os.path.join(self.source_dir, "io.HPP")
        self.scratch = os.path.join(self.cwd, SCRATCH)
        self.old = old
        with open(self.source, "wb") as f:
            f.write(SOURCE)

    def cleanup(self):
        if self.source_dir != self.cwd:
            shutil.rmtree(self.source_dir, ignore_errors=True)

    def reset(self):
        for leftover in [self.scratch, self.header] + self.copies():
            if os.path.lexists(leftover):
                os.unlink(leftover)
        if self.old is not None:
            with open(self.header, "wb") as f:
                f.write(self.old)
            os.utime(self.header, (OLD_DATE, OLD_DATE))
        if self.leftovers:
            # What a run killed while it copied leaves: both of its files.
            for leftover in [self.scratch, self.header + COPY_SUFFIX + "new"]:
                with open(leftover, "wb") as f:
                    f.write(NEW[:1000])

    def copies(self):
        pattern = glob.escape(self.header) + glob.escape(COPY_SUFFIX) + "*"
        return sorted(glob.glob(pattern))

    def header_bytes(self):
        if not os.path.lexists(self.header):
            return None
        with open(self.header, "rb") as f:
            return f.read()

    def traced_files(self):
        """(name, -P paths) for each file whose calls are counted on their own."""
        both = lambda given, full: sorted({given, full})
        return [
            ("source", both(self.arg, self.source)),
            ("scratch", both(SCRATCH, self.scratch)),
            ("header", both(self.header_arg, self.header)),
        ]


def run(setup, command):
    env = dict(os.environ)
    # LeakSanitizer stops the world through ptrace, which strace already holds.
    env["ASAN_OPTIONS"] = "detect_leaks=0:" + env.get("ASAN_OPTIONS", "")
    holder = None
    if setup.wait:
        # Another run's scratch file, locked; it goes as a run's does, its
        # name first and then its lock.
        holder = os.open(setup.scratch, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
        fcntl.flock(holder, fcntl.LOCK_EX)
    proc = subprocess.Popen(command, cwd=setup.cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        if holder is not None:
            start = time.monotonic()
            while proc.poll() is None and not waiting_for_lock(setup.scratch):
                if time.monotonic() - start > 60:
                    raise RuntimeError("trelm neither waited for the lock nor ended")
                time.sleep(0.005)
            os.unlink(setup.scratch)
            os.close(holder)
            holder = None
        out, err = proc.communicate(timeout=60)
    finally:
        if holder is not None:
            os.unlink(setup.scratch)
            os.close(holder)
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return subprocess.CompletedProcess(command, proc.returncode, out, err)


def syscall_lines(trace):
    """The traced calls in order, as (name, line)."""
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = SYSCALL_LINE.match(line)
            if m:
                yield m.group(1), line


def occurrences(trace, wanted=lambda line: True):
    """(syscall, n): the nth call of that syscall in the trace, for the lines wanted."""
    counts = {}
    found = []
    for name, line in syscall_lines(trace):
        counts[name] = counts.get(name, 0) + 1
        if wanted(line):
            found.append((name, counts[name]))
    return found


class Sweep:
    def __init__(self, trelm, top):
        self.trelm = trelm
        self.trace = os.path.join(top, "trace")
        self.runs = 0
        self.failures = []
        self.kills_leaving_copies = 0

    def fail(self, what, detail):
        self.failures.append("%s: %s" % (what, detail))

    def traced(self, setup, selection, inject=None):
        cmd = ["strace", "-o", self.trace, "-e", "quiet=path-resolution", "-y"]
        for path in selection:
            cmd += ["-P", path]
        if inject:
            cmd += ["-e", "inject=" + inject]
        self.runs += 1
        return run(setup, cmd + [self.trelm] + setup.args)

    def sweep(self, label, setup):
        """Every call on every file of setup, made to fail and killed in turn."""
        points = []
        for name, selection in setup.traced_files():
            setup.reset()
            self.traced(setup, selection)
            points += [(name, selection, syscall, n) for syscall, n in occurrences(self.trace)]
        # The copy beside a header on another file system has a name of its
        # own each run: its calls are picked out of all the calls of the
        # process by their decoded paths, and counted among all of them.
        # Two traced runs must agree on where they fall (see aimed_run).
        found = [None]
        for _ in range(5):
            setup.reset()
            self.traced(setup, [])
            found.append(occurrences(self.trace, lambda line: COPY_SUFFIX in line))
            if found[-1] == found[-2]:
                break
        points += [("copy beside the header", [], syscall, n) for syscall, n in found[-1]]
        if not points:
            self.fail(label, "the traced runs list no calls")
        # The last block of a section equal to the header is not written.
        wanted = [("source", "read", "read")]
        if setup.old != NEW:
            wanted.append(("scratch", "write", "written"))
        for name, prefix, done in wanted:
            if sum(1 for p in points if p[0] == name and p[2].startswith(prefix)) < 2:
                self.fail(label, "the %s is never %s twice: the section fits in one block"
                          % (name, done))
        if setup.wait and sum(1 for p in points if p[0] == "scratch" and p[2] == "flock") < 2:
            self.fail(label, "the scratch file is locked once: the run never waited for another")
        for name, selection, syscall, n in points:
            for error in errors_for(syscall):
                what = "%s: %s #%d on the %s fails with %s" % (label, syscall, n, name, error)
                self.injected_failure(what, setup, selection, syscall, n, error)
            what = "%s: killed before %s #%d on the %s" % (label, syscall, n, name)
            self.injected_kill(what, setup, selection, syscall, n)

    def aimed_run(self, what, setup, selection, syscall, inject):
        """Runs trelm with one injection; returns its result and the traced
        line of the call that was struck, or None when the aim was missed.

        Calls on the copy beside the header are counted among all the calls
        of the process, and a sanitizer runtime may make one more or one
        fewer at start-up now and then: such a run is tried again."""
        for _ in range(1 if selection else 3):
            setup.reset()
            r = self.traced(setup, selection, "%s:%s" % (syscall, inject))
            calls = list(syscall_lines(self.trace))
            if "signal=KILL" in inject:
                struck = calls[-1][1] if calls and r.returncode == -9 else None
            else:
                struck = next((line for name, line in calls if "(INJECTED)" in line), None)
            if struck is not None and struck.startswith(syscall + "(") and \
                    (selection or COPY_SUFFIX in struck):
                return r, struck
        self.fail(what, "the call was never struck (status %d, last call %r)"
                  % (r.returncode, calls[-1][1] if calls else ""))
        return None

    def injected_failure(self, what, setup, selection, syscall, n, error):
        aimed = self.aimed_run(what, setup, selection, syscall, "error=%s:when=%d" % (error, n))
        if aimed:
            r, struck = aimed
            own_removal = struck if syscall in ("unlink", "unlinkat") else ""
            self.check_outcome(what, setup, r, own_removal)

    def check_outcome(self, what, setup, r, own_removal):
        header = setup.header_bytes()
        if header != NEW and header != setup.old:
            self.fail(what, "header is neither old nor new (%s)" % describe(header))
        if r.stdout != BANNER:
            self.fail(what, "stdout %r" % r.stdout)
        counted = 0
        for line in r.stderr.splitlines():
            kinds = [c for pattern, c in REPORTS if re.fullmatch(pattern, line)]
            if not kinds:
                self.fail(what, "unknown report %r" % line)
            counted += bool(kinds and kinds[0])
        if r.returncode != counted:
            self.fail(what, "status %d with %d failure reports: %r" % (r.returncode, counted, r.stderr))
        if header != NEW and (r.returncode == 0 or not r.stderr):
            self.fail(what, "old header with status %d and report %r" % (r.returncode, r.stderr))
        left = [os.path.basename(f) for f in [setup.scratch] + setup.copies() if os.path.lexists(f)]
        # A failure reported means the old header, even when what failed was
        # the removal of the run's own file.
        if header == NEW and header != setup.old and r.returncode != 0:
            self.fail(what, "new header with status %d and report %r" % (r.returncode, r.stderr))
        for leftover in left:
            # A killed run's files may outlast a run that failed.
            if setup.leftovers and r.returncode != 0:
                continue
            if leftover not in own_removal:
                self.fail(what, "left behind " + leftover)
            elif r.returncode == 0 and not setup.leftovers:
                self.fail(what, "left %s behind with status 0" % leftover)

    def injected_kill(self, what, setup, selection, syscall, n):
        waiting = setup.wait
        if not self.aimed_run(what, setup, selection, syscall, "signal=KILL:when=%d" % n):
            return
        header = setup.header_bytes()
        if header != NEW and header != setup.old:
            self.fail(what, "header is neither old nor new (%s)" % describe(header))
        if setup.copies():
            self.kills_leaving_copies += 1
        self.runs += 1
        setup.wait = False
        try:
            rerun = run(setup, [self.trelm] + setup.args)
        finally:
            setup.wait = waiting
        if (rerun.returncode, rerun.stdout, rerun.stderr) != (0, BANNER, b""):
            self.fail(what, "rerun gave status %d, %r" % (rerun.returncode, rerun.stderr))
        if setup.header_bytes() != NEW:
            self.fail(what, "rerun left the header %s" % describe(setup.header_bytes()))
        if os.path.lexists(setup.scratch):
            self.fail(what, "rerun left the scratch file behind")
        if setup.copies():
            self.fail(what, "rerun left the copy beside the header behind")


def describe(header):
    if header is None:
        return "missing"
    return "%d bytes" % len(header)


def strace_usable(top):
    if shutil.which("strace") is None:
        return "strace is not installed"
    probe = subprocess.run(["strace", "-o", os.path.join(top, "probe"), "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        return "strace may not trace here: " + probe.stderr.decode(errors="replace").strip()
    return None


def main():
    if len(sys.argv) > 2 or (len(sys.argv) == 1 and not os.environ.get("TRELM")):
        sys.exit("usage: %s [TRELM-BINARY], or TRELM set" % sys.argv[0])
    trelm = os.path.abspath(sys.argv[1] if len(sys.argv) == 2 else os.environ["TRELM"])
    top = tempfile.mkdtemp(prefix="trelm-sweep-")
    try:
        reason = strace_usable(top)
        if reason:
            print("skipped:", reason)
            return SKIP
        sweep = Sweep(trelm, top)
        places = [("header beside the scratch", "beside")]
        shm = "/dev/shm"
        if os.path.isdir(shm) and os.access(shm, os.W_OK) and os.stat(shm).st_dev != os.stat(top).st_dev:
            places.append(("header on another file system", shm))
        else:
            print("not run: header on another file system (/dev/shm is missing or on the same one)")
        for place_label, place in places:
            for old_label, old in HEADERS.items():
                label = "%s, old header %s" % (place_label, old_label)
                case_dir = tempfile.mkdtemp(dir=top)
                setup = Setup(case_dir, place, old)
                try:
                    before = sweep.runs
                    sweep.sweep(label, setup)
                    print("%s: %d runs" % (label, sweep.runs - before))
                finally:
                    setup.cleanup()
        # A run that waits for another at work in its directory; one that
        # meets what a killed run left; one that takes the same file twice.
        extra = [("header beside the scratch, old header differs after a block, another run at work",
                  "beside", "differs after a block", {"wait": True}),
                 ("header beside the scratch, old header equal, the same file twice",
                  "beside", "equal", {"twice": True})]
        if len(places) > 1:
            extra.append(("header on another file system, old header differs, a killed run's "
                          "scratch file and copy there", shm, "differs", {"leftovers": True}))
        for label, place, old_label, options in extra:
            setup = Setup(tempfile.mkdtemp(dir=top), place, HEADERS[old_label], **options)
            before = sweep.runs
            try:
                sweep.sweep(label, setup)
            finally:
                setup.cleanup()
            print("%s: %d runs" % (label, sweep.runs - before))
        print("%d runs; %d kills left a copy beside the header for the rerun to take up"
              % (sweep.runs, sweep.kills_leaving_copies))
        for f in sweep.failures:
            print("FAIL", f)
        return 1 if sweep.failures else 0
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
