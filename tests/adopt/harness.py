"""What the trelm-adopt suites share: the programs under test, a tree made
in a fresh folder and committed to git, the runs, and the tree's state.

The programs are TRELM_ADOPT and TRELM from the environment, as CTest sets
them, run through TRELM_EMULATOR where it is set (Wine, for the Windows
build, which runs only the cases that `windows_only` lets through).
"""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
SKIP = 77

RECORD = "trelm-adopt.record"
OWN_SUFFIXES = (".trelm-adopt-new", ".trelm-adopt-old", RECORD, RECORD + ".new")


def windows():
    return os.environ.get("TRELM_TARGET") == "windows"


def programs(windows_only=False):
    """The programs; a suite that runs the native build alone exits as
    skipped in the Windows build, as do all where a tool is missing."""
    adopt = os.environ.get("TRELM_ADOPT")
    trelm = os.environ.get("TRELM")
    if not adopt or not trelm:
        sys.exit("TRELM_ADOPT and TRELM must name trelm-adopt and trelm")
    if windows() and not windows_only:
        print("skipped: trelm-adopt's suites run the native build")
        sys.exit(SKIP)
    # Each diff is applied by both tools, and the trees are git's.
    for tool in ("git", "patch", "gcc", "g++"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            sys.exit(SKIP)
    return adopt, trelm


ADOPT, TRELM = None, None


def setup_programs(windows_only=False):
    global ADOPT, TRELM
    ADOPT, TRELM = programs(windows_only)


def fresh_folder(test):
    """A folder of the test's own, with a space and a non-ASCII letter in
    its name, removed after the test."""
    top = tempfile.mkdtemp(prefix="adopt ü ")
    test.addCleanup(shutil.rmtree, top, True)
    return top


GIT = ["git", "-c", "user.name=adopt", "-c", "user.email=adopt@example.org",
       "-c", "commit.gpgsign=false", "-c", "core.autocrlf=false", "-c", "init.defaultBranch=main"]


def git(tree, *args):
    return subprocess.run(GIT + list(args), cwd=tree, capture_output=True, check=True, timeout=60)


def make_tree(top, files, links=None, name="tree"):
    """Writes `files` (name: bytes) under top/name, makes `links` (name:
    target), and commits them as a clean git tree would be."""
    tree = os.path.join(top, name)
    os.mkdir(tree)
    for path, data in files.items():
        full = os.path.join(tree, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    for path, target in (links or {}).items():
        os.symlink(target, os.path.join(tree, path))
    git(tree, "init", "-q")
    git(tree, "add", "-A")
    git(tree, "commit", "-qm", "base")
    return tree


def copy_fixture(top, name):
    tree = os.path.join(top, name)
    shutil.copytree(os.path.join(FIXTURES, name), tree, symlinks=True)
    git(tree, "init", "-q")
    git(tree, "add", "-A")
    git(tree, "commit", "-qm", "base")
    return tree


def run_adopt(tree, *args, timeout=120):
    emulator = shlex.split(os.environ.get("TRELM_EMULATOR", ""))
    return subprocess.run(emulator + [ADOPT] + list(args), cwd=tree, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=timeout)


def snapshot(tree):
    """Every file and link under tree but .git: bytes (or link target),
    inode and modification time."""
    state = {}
    for folder, dirs, files in os.walk(tree):
        dirs[:] = sorted(d for d in dirs if d != ".git")
        for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            full = os.path.join(folder, name)
            st = os.lstat(full)
            if os.path.islink(full):
                data = ("link", os.readlink(full))
            else:
                with open(full, "rb") as f:
                    data = f.read()
            state[os.path.relpath(full, tree)] = (data, st.st_ino, st.st_mtime_ns)
    return state


def contents(tree):
    return {path: s[0] for path, s in snapshot(tree).items()}


def leftovers(tree):
    return sorted(p for p in snapshot(tree) if p.endswith(OWN_SUFFIXES))


def apply_with(tool, tree, diff):
    cmd = GIT + ["apply", "-"] if tool == "git" else ["patch", "-p1", "-s", "--no-backup-if-mismatch"]
    return subprocess.run(cmd, cwd=tree, input=diff, capture_output=True, timeout=60)


def run_trelm(tree, sources):
    return subprocess.run([TRELM] + list(sources), cwd=tree, capture_output=True, timeout=60)


def traced_env():
    """The environment of a run under strace: LeakSanitizer stops the world
    through ptrace, which strace already holds."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = "detect_leaks=0:" + env.get("ASAN_OPTIONS", "")
    return env


def fnv1a(data):
    """The hash a record gives the old and new bytes of each file."""
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def read_record(tree):
    """The record's state and entries: (kind, old size, old hash, new size,
    new hash, path)."""
    with open(os.path.join(tree, RECORD), "rb") as f:
        lines = f.read().decode().split("\n")
    assert lines[0] == "trelm-adopt record 1", lines[0]
    state = lines[1].split(" ", 1)[1]
    entries = []
    for line in lines[2:]:
        if not line:
            continue
        kind, old_size, old_hash, new_size, new_hash, _mode, path = line.split(" ", 6)
        entries.append((kind, int(old_size), int(old_hash, 16), int(new_size), int(new_hash, 16),
                        path))
    return state, entries
