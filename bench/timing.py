"""How bench/run times its workloads and makes the rows of its table.

Each timed workload runs trelm and its baseline in turn, a warm-up round
and then N rounds, and a row gives the median of the round ratios with the
median time of each side.
"""

import collections
import os
import statistics
import subprocess
import sys
import time

# One line of the printed table: `value` is the ratio, or the memory in KiB.
Row = collections.namedtuple("Row", "workload baseline goal value ours theirs met")


def run_quietly(cmd, cwd=None):
    """Runs `cmd`; gives its output, or None (with the output shown) on failure."""
    proc = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        sys.stderr.write(proc.stdout.decode(errors="replace"))
        sys.stderr.write("bench/run: %s failed\n" % " ".join(cmd))
        return None
    return proc.stdout.decode(errors="replace")


def ms(seconds):
    return "%.2f ms" % (seconds * 1000) if seconds < 0.01 else "%.1f ms" % (seconds * 1000)


def timed(cmd, cwd, prepare):
    if prepare:
        prepare()
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def rounds(sides, pairs):
    """Runs each side (a function giving a time) in turn, a warm-up round and
    then `pairs` rounds; gives the list of times of each side."""
    for side in sides:
        side()
    times = [[] for _ in sides]
    for _ in range(pairs):
        for side, kept in zip(sides, times):
            kept.append(side())
    return times


def ratio_row(workload, baseline, goal, limit, ours, theirs):
    """A row from two lists of times taken round by round."""
    ratio = statistics.median(a / b for a, b in zip(ours, theirs))
    return Row(workload, baseline, goal, "%.2f" % ratio, ms(statistics.median(ours)),
               ms(statistics.median(theirs)), ratio <= limit)


def compare(workload, baseline, goal, limit, ours, theirs, cwd, pairs, prepare=None):
    times = rounds([lambda: timed(ours, cwd, prepare), lambda: timed(theirs, cwd, prepare)],
                   pairs)
    return ratio_row(workload, baseline, goal, limit, *times)


def spawn_each(program, names, cwd):
    """Runs `program NAME` once for each name, one process after the other, as
    a build tool does; gives the total time.  posix_spawn keeps the cost of
    starting each process from Python small and the same for every program."""
    with open(os.devnull, "wb") as null:
        actions = [(os.POSIX_SPAWN_DUP2, null.fileno(), 1)]
        here = os.getcwd()
        os.chdir(cwd)
        try:
            start = time.perf_counter()
            for name in names:
                pid = os.posix_spawn(program, [program, name], os.environ,
                                     file_actions=actions)
                os.waitpid(pid, 0)
            return time.perf_counter() - start
        finally:
            os.chdir(here)


def spawn_in_turn(programs, names, cwd):
    """Runs each of `programs` on each name, the programs in turn for one name
    before the next name (starting with another program each time), so that
    whatever else the machine does falls on all of them alike; gives the total
    time of each program."""
    totals = [0.0] * len(programs)
    with open(os.devnull, "wb") as null:
        actions = [(os.POSIX_SPAWN_DUP2, null.fileno(), 1)]
        here = os.getcwd()
        os.chdir(cwd)
        try:
            for i, name in enumerate(names):
                for k in range(len(programs)):
                    j = (i + k) % len(programs)
                    start = time.perf_counter()
                    pid = os.posix_spawn(programs[j], [programs[j], name], os.environ,
                                         file_actions=actions)
                    os.waitpid(pid, 0)
                    totals[j] += time.perf_counter() - start
        finally:
            os.chdir(here)
    return totals


def remover(*paths):
    """Removes the files a timed run writes, then writes every dirty page to
    disk: overwriting a large file, or writeback started by an earlier run,
    would otherwise make the times vary by a factor of three."""
    def remove():
        for path in paths:
            if os.path.lexists(path):
                os.remove(path)
        os.sync()
    return remove


def on_one_cpu(function):
    """Runs `function` with this process, and so every command it starts, kept
    on one CPU.  On a shared machine a command that reads large files takes a
    time that depends on the CPU it lands on (here 17 or 29 ms for the same
    `cat`), which the ratio of two commands on different CPUs does not cancel."""
    if not hasattr(os, "sched_setaffinity"):
        return function()
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {max(allowed)})
    try:
        return function()
    finally:
        os.sched_setaffinity(0, allowed)
