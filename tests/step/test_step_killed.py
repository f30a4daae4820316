"""trelm-step killed at each of its system calls, in every mode, then run
again: a suite of its own, as it takes a minute and more (some hundreds of
runs under strace), beside the quick cases of test_step.py, whose set-up it
shares.

    test_step_killed.py [UNITTEST-ARGS...]
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_step import SECTION, STEP, TRELM, WINDOWS, Step  # noqa: E402


def end_group(group):
    """Kills what is left of the process group `group` and waits, within
    10 s, until none of it runs."""
    deadline = time.monotonic() + 10
    while True:
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            return
        if time.monotonic() > deadline:
            raise AssertionError("process group %d still runs after 10 s" % group)
        time.sleep(0.01)


class Killed(Step):
    """The step killed at each of its system calls, in every mode: a plain
    run after it passes, every source keeps its bytes, and nothing of the
    step's own is left beside the outputs."""

    MODES = [
        ("in place", ["--private", "work", "--stamp", "work/s.stamp", "--depfile", "work/s.d",
                      "--watch", "src/a.HPP", "--", "src/a.cpp", "src/b.cpp"]),
        ("outputs", ["--depfile", "out/a.d", "--in-tree-check", "--outputs", "out/a.HPP",
                     "out/b.HPP", "--", "src/a.cpp", "src/b.cpp"]),
        ("outputs of one name", ["--outputs", "out/a.HPP", "out/x/a.HPP", "--", "src/a.cpp",
                                 "src/x/a.c"]),
        ("outputs, --private", ["--private", "priv", "--outputs", "out/a.HPP", "out/b.HPP", "--",
                                "src/a.cpp", "src/b.cpp"]),
    ]
    SOURCES = ["src/a.cpp", "src/b.cpp", "src/x/a.c"]

    def fresh(self):
        shutil.rmtree(self.dir)
        os.mkdir(self.dir)
        for source in self.SOURCES:
            self.write(source, SECTION)
        for folder in ("out/x", "work"):
            os.makedirs(os.path.join(self.dir, folder))

    def test_killed_at_each_call(self):
        if WINDOWS:
            self.skipTest("strace traces the Linux build")
        if not shutil.which("strace") or subprocess.run(
                ["strace", "-o", os.devnull, "true"], capture_output=True).returncode != 0:
            self.skipTest("strace is missing or may not trace")
        # LeakSanitizer cannot run under ptrace, and ends a traced run with 1.
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", ""))
        trace = os.path.join(os.path.dirname(self.dir), os.path.basename(self.dir) + ".trace")
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        for mode, args in self.MODES:
            command = [STEP, "--trelm", TRELM] + args
            self.fresh()
            subprocess.run(["strace", "-o", trace] + command, cwd=self.dir, capture_output=True,
                           timeout=60, check=True, env=env)
            with open(trace) as f:
                calls = [m.group(1) for m in (re.match(r"([a-z_0-9]+)\(", line) for line in f)
                         if m]
            seen = {}
            kills = 0
            for name in calls:
                seen[name] = seen.get(name, 0) + 1
                if name in ("execve", "exit_group"):
                    continue
                with self.subTest(mode=mode, call=name, time=seen[name]):
                    self.fresh()
                    killed = subprocess.Popen(["strace", "-o", os.devnull, "-e",
                                               "inject=%s:signal=KILL:when=%d"
                                               % (name, seen[name])] + command, cwd=self.dir,
                                              stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL, start_new_session=True,
                                              env=env)
                    try:
                        killed.wait(timeout=60)
                    finally:
                        killed.kill()
                    kills += killed.returncode == -signal.SIGKILL
                    # A build that is stopped stops the whole group, the trelm
                    # the step started included, which would otherwise go on
                    # writing beside the outputs while the next run looks.
                    end_group(killed.pid)
                    again = subprocess.run(command, cwd=self.dir, capture_output=True,
                                           timeout=60)
                    self.assertEqual((again.returncode, again.stderr), (0, b""))
                    self.assertEqual([self.read(n) for n in self.SOURCES], [SECTION] * 3)
                    left = [n for n in self.listing() if n.startswith("out")
                            and (n.endswith(".trelm") or "-new" in n)]
                    self.assertEqual(left, [])
            # A call the run did not make this time (a wait for the clock) kills
            # nothing; the others did.
            self.assertGreater(kills, len(calls) // 2, mode)


if __name__ == "__main__":
    program = unittest.main(argv=sys.argv, verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() and program.result.testsRun else 1)
