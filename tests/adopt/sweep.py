#!/usr/bin/env python3
"""Kill and fault sweep of trelm-adopt --apply: nothing is lost.

A traced run lists the calls --apply makes (opening, writing, syncing,
closing, linking, renaming and removing files).  Then the run is killed just
before each occurrence of each, in turn, and, separately, that occurrence is
made to fail.  After each run:

- every file of the tree holds exactly its old bytes or its new ones (the
  header that goes is there with its old bytes, or gone), and nothing else
  in the tree changed but trelm-adopt's own files;
- a record left behind says which: each file it names holds the old or the
  new bytes it gives, and while it says "prepared" every file is old;
- a failed run's status is not 0 unless every file is new;
- --apply run again takes the record up, and a last --apply leaves the new
  tree with nothing of trelm-adopt's own beside it;
- the run that takes up a record, one of each state, killed at each of its
  calls in turn, leaves the same.

    sweep.py        (TRELM_ADOPT and TRELM set)

Exits with 77 (skipped) where strace is missing or may not trace.
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import OWN_SUFFIXES, RECORD, contents, fnv1a, read_record  # noqa: E402

CALLS = ["openat", "read", "write", "fsync", "close", "link", "linkat", "rename", "renameat",
         "renameat2", "unlink", "unlinkat", "fchmod"]

POOL_H = b"#ifndef POOL_H\n#define POOL_H\nint pool_blocks(void);\n#endif\n"
TREE = {
    "pool.h": POOL_H,
    "pool.c": b"/* The pool. */\n#include \"pool.h\"\nint pool_blocks(void) { return 4; }\n",
    "lib/main.c": b"#include \"../pool.h\"\nint main(void) { return pool_blocks(); }\n",
    "lib/other.h": b"int other;\n",
}


def write_tree(folder, files):
    for path, data in files.items():
        full = os.path.join(folder, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)


def strace_usable(top):
    if shutil.which("strace") is None:
        return "strace is not installed"
    probe = subprocess.run(["strace", "-o", os.path.join(top, "probe"), "true"], capture_output=True)
    if probe.returncode != 0:
        return "strace may not trace here: " + probe.stderr.decode(errors="replace").strip()
    return None


class Sweep:
    def __init__(self, top, args):
        self.top = top
        self.args = args
        self.failures = []
        self.runs = 0
        # The new tree, as a plain --apply makes it.
        folder = self.fresh()
        r = self.adopt(folder)
        # 1: lib/other.h, which has no source, is named and left.
        assert r.returncode == 1, r.stderr
        self.done = r.returncode
        self.said = r.stderr
        self.new = contents(folder)
        self.old = dict(TREE)

    def fresh(self):
        folder = tempfile.mkdtemp(prefix="tree ", dir=self.top)
        write_tree(folder, TREE)
        return folder

    def adopt(self, folder, strace=None):
        cmd = [harness.ADOPT, "--apply"] + self.args
        if strace:
            cmd = ["strace", "-f", "-o", os.devnull] + strace + ["--"] + cmd
        self.runs += 1
        return subprocess.run(cmd, cwd=folder, capture_output=True, stdin=subprocess.DEVNULL,
                              timeout=60, env=harness.traced_env())

    def counts(self, folder=None):
        """How often --apply makes each call, in a fresh tree or in folder."""
        folder = folder or self.fresh()
        trace = os.path.join(self.top, "trace")
        subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=" + ",".join(CALLS), harness.ADOPT,
                        "--apply"] + self.args, cwd=folder, capture_output=True, timeout=60,
                       env=harness.traced_env())
        counts = {}
        with open(trace, encoding="utf-8", errors="replace") as f:
            for line in f:
                name = line.split(" ", 1)[-1].lstrip().split("(", 1)[0]
                if name in CALLS:
                    counts[name] = counts.get(name, 0) + 1
        return counts

    def fail(self, what, why):
        self.failures.append("%s: %s" % (what, why))

    def check_whole(self, what, folder):
        """Each file old or new; the record, if any, says which."""
        now = contents(folder)
        ours = {p for p in now if p.endswith(OWN_SUFFIXES)}
        for path in set(self.old) | set(self.new) | set(now):
            if path in ours:
                continue
            state = now.get(path)
            if state != self.old.get(path) and state != self.new.get(path):
                self.fail(what, "%s is neither old nor new" % path)
        if RECORD in now:
            try:
                state, entries = read_record(folder)
            except (AssertionError, ValueError, IndexError) as e:
                self.fail(what, "the record cannot be read: %r" % e)
                return now
            for kind, old_size, old_hash, new_size, new_hash, path in entries:
                data = now.get(path)
                is_old = data is not None and (len(data), fnv1a(data)) == (old_size, old_hash)
                is_new = (data is None) if kind == "remove" else (
                    data is not None and (len(data), fnv1a(data)) == (new_size, new_hash))
                if not (is_old or is_new):
                    self.fail(what, "the record does not say what %s holds" % path)
                if state == "prepared" and not is_old:
                    self.fail(what, "%s changed while the record says prepared" % path)
        return now

    def finish(self, what, folder):
        """Reruns take the record up; the last leaves the new tree alone."""
        for _ in range(3):
            if RECORD not in contents(folder) and RECORD + ".new" not in contents(folder):
                break
            r = self.adopt(folder)
            if r.returncode != 0:
                self.fail(what, "taking up the record failed: %r" % r.stderr)
                return
            self.check_whole(what + ", after a rerun", folder)
        r = self.adopt(folder)
        if r.returncode not in (0, self.done):
            self.fail(what, "the last run failed: %r" % r.stderr)
        if contents(folder) != self.new:
            left = sorted(set(contents(folder).items()) ^ set(self.new.items()))
            self.fail(what, "not the new tree at the end: %r" % [p for p, _ in left])

    def killed_once(self, call, n):
        """A tree as a run killed before call #n left it."""
        folder = self.fresh()
        self.adopt(folder, ["-e", "trace=" + call, "-e", "inject=%s:signal=KILL:when=%d" % (call, n)])
        return folder

    def sweep_take_up(self, call, n):
        """The run that takes up the record of a run killed before call #n,
        itself killed at each of its calls."""
        first = self.killed_once(call, n)
        state = read_record(first)[0]
        counts = self.counts(first)
        shutil.rmtree(first)
        for again, count in sorted(counts.items()):
            for m in range(1, count + 1):
                what = "%s: killed before %s #%d (%s), then before %s #%d" % (
                    " ".join(self.args), call, n, state, again, m)
                folder = self.killed_once(call, n)
                self.adopt(folder, ["-e", "trace=" + again,
                                    "-e", "inject=%s:signal=KILL:when=%d" % (again, m)])
                self.check_whole(what, folder)
                self.finish(what, folder)
                shutil.rmtree(folder)
        return state

    def sweep(self):
        # A record in each state for the runs that take it up: the first
        # kill that leaves it prepared, and the last that leaves it committed.
        kills = [(c, n) for c, count in sorted(self.counts().items()) if c in ("rename", "link")
                 for n in range(1, count + 1)]
        states = {}
        for call, n in kills:
            folder = self.killed_once(call, n)
            if os.path.exists(os.path.join(folder, RECORD)):
                states.setdefault(read_record(folder)[0], []).append((call, n))
            shutil.rmtree(folder)
        if sorted(states) != ["committed", "prepared"]:
            self.fail(" ".join(self.args), "no kill left a record in each state: %r" % states)
        else:
            self.sweep_take_up(*states["prepared"][0])
            self.sweep_take_up(*states["committed"][-1])
        for call, count in sorted(self.counts().items()):
            for n in range(1, count + 1):
                for inject in ("signal=KILL", "error=EIO"):
                    what = "%s: %s #%d of %d" % (" ".join(self.args), inject, n, count)
                    folder = self.fresh()
                    r = self.adopt(folder, ["-e", "trace=" + call,
                                            "-e", "inject=%s:%s:when=%d" % (call, inject, n)])
                    now = self.check_whole(what, folder)
                    # A run that leaves the tree old says so beyond what the plain run says.
                    if r.returncode == self.done and now != self.new and r.stderr == self.said:
                        self.fail(what, "status %d without the new tree, and nothing said"
                                  % self.done)
                    self.finish(what, folder)
                    shutil.rmtree(folder)


def main():
    harness.setup_programs()
    top = tempfile.mkdtemp(prefix="adopt sweep ")
    try:
        reason = strace_usable(top)
        if reason:
            print("skipped: " + reason)
            return harness.SKIP
        failures = []
        runs = 0
        for args in (["."], ["--forward", "."]):
            sweep = Sweep(top, args)
            sweep.sweep()
            failures += sweep.failures
            runs += sweep.runs
        print("%d runs" % runs)
        for f in failures:
            print("FAIL " + f)
        return 1 if failures else 0
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
