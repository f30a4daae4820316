"""The suite from a checkout that no other user can enter, whose path holds
a space: a copy of this tree in "a checkout" inside a new folder of mode
0700, as root's home is.  There the README's first command (less apt-get)
builds trelm, and against that build run the suites of trelm-step and
tests/run-all and the README's checks, whole, and the cases of the builds,
make and autotools suites that run as another user.  As root those run as
nobody, who must run copies of what it runs, in folders of the cases' own.

    test_checkout.py CMAKE CPACK CXX [UNITTEST-ARGS...]

The copy takes the tree's files but for its build folders, git's folder and
what builds leave in the tree.
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CMAKE = CPACK = CXX = None
TIMEOUT = 240
SETPRIV = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]

# Each suite: its script below tests/, the arguments before unittest's (with
# BUILD for the build folder), and the names of the cases to run (None: all).
SUITES = [
    ("step/test_step.py", [], None),
    ("integration/test_run_all.py", [], None),
    ("integration/test_readme.py", [], None),
    ("integration/test_builds.py", ["CMAKE", "CPACK", "BUILD", "CXX"], "read_only"),
    ("integration/test_make.py", ["CMAKE", "BUILD"], "read_only"),
    ("integration/test_autotools.py", ["CMAKE", "BUILD"], "cannot_write"),
]


def left_out(folder, names):
    """What the copy leaves out of folder: at the top, the build folders, the
    folder of git and Bazel's links; anywhere, what builds leave."""
    dropped = shutil.ignore_patterns("__pycache__", "*.HPP", "*.o", "*.trelm-stamp")(folder, names)
    if folder == ROOT:
        dropped |= {n for n in names if n == ".git" or n.startswith(("bazel-", "build"))
                    or os.path.isfile(os.path.join(folder, n, "CMakeCache.txt"))}
    return dropped


def switches_user():
    """Whether the cases that run as another user run here as nobody, who
    must reach their folders in the temporary folder; elsewhere they run as
    this user, or skip, saying why."""
    return os.geteuid() == 0 and shutil.which("setpriv") is not None and subprocess.run(
        SETPRIV + ["test", "-x", tempfile.gettempdir()], capture_output=True).returncode == 0


class Checkout(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="trelm-checkout-")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.assertEqual(stat.S_IMODE(os.stat(self.top).st_mode), 0o700)
        self.tree = os.path.join(self.top, "a checkout")
        shutil.copytree(ROOT, self.tree, symlinks=True, ignore=left_out)

    def test_readme_command_and_suites(self):
        if not shutil.which("ninja"):
            self.skipTest("ninja not found (package ninja-build), which the README's command uses")
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            commands = re.findall(r"<!-- snippet: commands -->\n```\n(.*?)\n```", f.read())
        build = commands[0].split(" && ", 2)[2]
        self.assertTrue(build.startswith("cmake -S . -B build-release "), build)
        proc = subprocess.run(["sh", "-c", build], cwd=self.tree, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        with open(os.path.join(self.tree, "examples/io.cpp"), encoding="utf-8") as f:
            source = f.read()
        section = source.split("$HPP:Start\n", 1)[1].split("#endif // $HPP:End", 1)[0]
        self.assertTrue(proc.stdout.endswith("TRELM : HPP Extract utility version 1.00\n"
                                             + section), proc.stdout)
        built = os.path.join(self.tree, "build-release")
        env = dict(os.environ, TRELM=os.path.join(built, "trelm"),
                   TRELM_STEP=os.path.join(built, "trelm-step"))
        given = {"CMAKE": CMAKE, "CPACK": CPACK, "CXX": CXX, "BUILD": built}
        for script, args, cases in SUITES:
            with self.subTest(script):
                command = [sys.executable, os.path.join(self.tree, "tests", script)]
                command += [given[a] for a in args] + (["-k", cases] if cases else [])
                proc = subprocess.run(command, cwd=self.top, env=env, stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=TIMEOUT)
                log = proc.stdout + proc.stderr
                if proc.returncode == 77:
                    continue  # the suite's tool is missing, which it says
                self.assertEqual(proc.returncode, 0, log)
                self.assertNotRegex(log, r"\nRan 0 tests ", "no case of %s runs" % cases)
                if switches_user():
                    self.assertNotRegex(log, r"skipped '.*nobody", log)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    CMAKE, CPACK, CXX = sys.argv[1:4]
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() and program.result.testsRun else 1)
