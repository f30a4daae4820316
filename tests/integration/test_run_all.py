"""tests/run-all --install, the README's test command, on a machine that has
none of the tools of tests/packages: a PATH of stand-ins for apt-get and
sudo, which log how they were run, and of the few programs the script runs
before any suite.

    test_run_all.py [UNITTEST-ARGS...]

As root it runs apt-get itself; as another user through sudo; without sudo
it prints the line to run as root and installs nothing.  The stand-in
apt-get installs nothing, so the script then stops, naming what is still
missing, before any suite runs.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# What tests/run-all runs before the suites.
TOOLS = ["bash", "dirname", "id", "sed", "sort", "head", "cat"]

STAND_IN = """#!/bin/sh
echo "{name} $*" >>"{log}"
{rest}
"""


def package_list():
    """tests/packages as (package, what shows it, need or want)."""
    entries = []
    with open(os.path.join(ROOT, "tests/packages")) as f:
        for line in f.read().splitlines():
            if line.strip() and not line.startswith("#"):
                package, shows, kind, _ = [cell.strip() for cell in line.split("|")]
                entries.append((package, shows, kind))
    return entries


class Install(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trelm-run-all-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        os.chmod(self.dir, 0o755)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        for tool in TOOLS:
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))
        self.log = os.path.join(self.dir, "log")
        open(self.log, "w").close()
        os.chmod(self.log, 0o666)
        self.stand_in("apt-get", "exit 0")

    def stand_in(self, name, rest):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(STAND_IN.format(name=name, log=self.log, rest=rest))
        os.chmod(path, 0o755)

    def expected_packages(self):
        """The needed ones, then the optional ones, but for those shown by
        files that this machine has: the PATH here has none of the commands."""
        def there(thing):
            return any(choice.startswith("/") and os.path.exists(choice)
                       for choice in thing.split(","))
        missing = [(p, kind) for p, shows, kind in package_list()
                   if not all(there(t) for t in shows.split())]
        return [p for p, kind in missing if kind == "need"] + \
               [p for p, kind in missing if kind == "want"]

    def run_all(self, as_user=(), options=("--install",)):
        """Runs tests/run-all, as_user's copy of it when given; gives status,
        stdout, stderr and the stand-ins' log."""
        script = os.path.join(self.dir, "checkout/tests/run-all") if as_user else \
            os.path.join(ROOT, "tests/run-all")
        proc = subprocess.run(list(as_user) + ["/usr/bin/env", "-i", "PATH=" + self.bin, script]
                              + list(options),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        with open(self.log) as f:
            return proc.returncode, proc.stdout, proc.stderr, f.read().splitlines()

    def other_user(self):
        """The command prefix that runs tests/run-all as a user other than
        root: none for one who is not root, setpriv to nobody for root.  That
        user runs a copy of the script and of what it reads, in the case's
        folder, as it may not reach this checkout (in /root, or below any
        folder of mode 0700).  A failure then says so, in self.switch."""
        self.switch = "tests/run-all ran as this user, with no user switch"
        if os.geteuid() != 0:
            return []
        self.switch = "tests/run-all ran as nobody, through setpriv"
        setpriv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        if not shutil.which("setpriv") or subprocess.run(setpriv + ["true"]).returncode != 0:
            self.skipTest("as root, without a setpriv that can run as nobody")
        if subprocess.run(setpriv + ["test", "-x", self.dir]).returncode != 0:
            self.skipTest("the case runs tests/run-all as nobody, who cannot enter %s: the "
                          "temporary folder lets no other user in" % tempfile.gettempdir())
        tests = os.path.join(self.dir, "checkout/tests")
        os.makedirs(tests)
        for name in ("run-all", "packages"):
            shutil.copy2(os.path.join(ROOT, "tests", name), tests)
        for top, dirs, _ in os.walk(os.path.join(self.dir, "checkout")):
            for d in [top] + [os.path.join(top, n) for n in dirs]:
                os.chmod(d, 0o755)
        return setpriv

    def test_as_root(self):
        if os.geteuid() != 0:
            self.skipTest("not root")
        self.stand_in("sudo", 'exec "$@"')
        packages = self.expected_packages()
        status, out, err, log = self.run_all()
        self.assertEqual(log, ["apt-get update",
                               "apt-get install -y --no-install-recommends " + " ".join(packages)])
        self.assertIn("== installing: apt-get update && apt-get install -y --no-install-recommends "
                      + " ".join(packages) + "\n", out)
        self.assertEqual(status, 1, err)
        self.assertIn("They are still missing after apt-get install.\n", err)

    def test_through_sudo(self):
        as_user = self.other_user()
        self.stand_in("sudo", 'exec "$@"')
        packages = self.expected_packages()
        _, out, err, log = self.run_all(as_user)
        line = "apt-get install -y --no-install-recommends " + " ".join(packages)
        self.assertEqual(log, ["sudo apt-get update", "apt-get update", "sudo " + line, line],
                         "%s; stderr:\n%s" % (self.switch, err))

    def test_without_sudo_prints_the_line(self):
        as_user = self.other_user()
        packages = self.expected_packages()
        status, out, err, log = self.run_all(as_user)
        self.assertEqual((status, log), (1, []), "%s; stderr:\n%s" % (self.switch, err))
        self.assertEqual(err, "tests/run-all: installing needs root, and there is no sudo: run as "
                              "root\n  apt-get update && apt-get install -y --no-install-recommends "
                         + " ".join(packages) + "\n", self.switch)


    def test_ci_runs_the_readmes_command(self):
        with open(os.path.join(ROOT, ".ci/run")) as f:
            self.assertEqual(f.read().splitlines()[-1], "exec tests/run-all --install")
        with open(os.path.join(ROOT, "README.md")) as f:
            self.assertIn("\n```\ntests/run-all --install\n```\n", f.read())

    def test_without_install_names_every_package(self):
        """The line it prints installs the optional packages too."""
        packages = self.expected_packages()
        status, _, err, log = self.run_all(options=())
        self.assertEqual((status, log), (1, []))
        self.assertTrue(err.endswith(
            "To install them all, optional ones too: tests/run-all --install; or on Debian, "
            "as root:\n  apt-get install " + " ".join(packages) + "\n"), err)


if __name__ == "__main__":
    program = unittest.main(argv=sys.argv, verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() and program.result.testsRun else 1)
