"""The README against what is shipped and what is built: its first example
is examples/io.cpp and what trelm really does with it, its package table is
tests/packages, its build folders are not the presets', and the piece size
it and the other documents give is the build's.

The trelm under test is TRELM, and the piece size TRELM_PIECE_MAX, from the
environment, as CTest sets them.

    test_readme.py [UNITTEST-ARGS...]
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def first_example(readme):
    """The README's first code block, as (command, output) pairs."""
    block = re.search(r"^```\n(.*?)^```$", readme, re.M | re.S).group(1)
    steps = []
    for line in block.splitlines(keepends=True):
        if line.startswith("$ "):
            steps.append((line[2:].strip(), ""))
        elif steps:
            steps[-1] = (steps[-1][0], steps[-1][1] + line)
        else:
            raise AssertionError("the first example does not begin with a command: %r" % line)
    return steps


def table_rows(text, heading):
    """The rows below the table header line `heading`, as lists of cells."""
    lines = text.splitlines()
    at = lines.index(heading) + 2
    rows = []
    while at < len(lines) and lines[at].startswith("|"):
        rows.append([cell.strip() for cell in lines[at].strip("|").split("|")])
        at += 1
    return rows


def package_list():
    """tests/packages as (package, need or want, what for)."""
    entries = []
    for line in read("tests/packages").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        package, _, kind, purpose = [cell.strip() for cell in line.split("|")]
        entries.append((package, kind, purpose))
    return entries


class FirstExample(unittest.TestCase):
    """The transcript at the top of the README, replayed in a copy of
    examples/: each `cat` shows the file as it is then, and trelm prints
    what the transcript shows."""

    def test_transcript_is_what_happens(self):
        if not os.environ.get("TRELM"):
            self.fail("TRELM, the trelm binary to test, is not set")
        top = tempfile.mkdtemp(prefix="trelm-readme-")
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        os.mkdir(os.path.join(top, "examples"))
        shutil.copy(os.path.join(ROOT, "examples/io.cpp"), os.path.join(top, "examples"))
        cwd = top
        steps = first_example(read("README.md"))
        self.assertEqual([command.split()[0] for command, _ in steps],
                         ["cd", "cat", "trelm", "cat"])
        for command, shown in steps:
            with self.subTest(command):
                words = shlex.split(command)
                if words[0] == "cd":
                    cwd = os.path.join(cwd, words[1])
                elif words[0] == "cat":
                    with open(os.path.join(cwd, words[1]), encoding="utf-8") as f:
                        self.assertEqual(f.read(), shown)
                elif words[0] == "trelm":
                    proc = subprocess.run([os.environ["TRELM"]] + words[1:], cwd=cwd,
                                          capture_output=True, timeout=30)
                    self.assertEqual((proc.returncode, proc.stdout.decode(), proc.stderr), (0, shown, b""))
                else:
                    self.fail("the example runs %r, which this test cannot replay" % words[0])

    def test_shows_the_shipped_source(self):
        steps = first_example(read("README.md"))
        self.assertIn(("cat io.cpp", read("examples/io.cpp")), steps)


class Packages(unittest.TestCase):
    def test_table_is_tests_packages(self):
        """One row per purpose, in the order of tests/packages; optional
        ones marked so."""
        expected = []
        for package, kind, purpose in package_list():
            label = purpose if kind == "need" else "optional: " + purpose
            if not expected or expected[-1][0] != label:
                expected.append((label, []))
            expected[-1][1].append(package)
        rows = table_rows(read("README.md"), "| needed for | packages |")
        shown = [(label.replace("`", ""), re.findall(r"`([^`]+)`", packages)) for label, packages in rows]
        self.assertEqual(shown, expected)


class BuildFolders(unittest.TestCase):
    def test_builds_without_tests_use_no_preset_folder(self):
        """A folder configured with BUILD_TESTING=OFF would keep that setting
        for a preset that took the folder over."""
        with open(os.path.join(ROOT, "CMakePresets.json"), encoding="utf-8") as f:
            presets = json.load(f)["configurePresets"]
        preset_dirs = {p["binaryDir"].replace("${sourceDir}/", "") for p in presets if "binaryDir" in p}
        self.assertIn("build", preset_dirs)
        for path in ["README.md", "tests/run-all"]:
            commands = [line for line in read(path).splitlines()
                        if "-DBUILD_TESTING=OFF" in line and "cmake -S" in line]
            self.assertNotEqual(commands, [], path)
            for line in commands:
                with self.subTest(path=path, line=line):
                    folder = re.search(r"cmake -S \S+ -B (\S+)", line).group(1)
                    self.assertNotIn(folder, preset_dirs)

    def test_presets_build_their_tests_and_fail_without_any(self):
        with open(os.path.join(ROOT, "CMakePresets.json"), encoding="utf-8") as f:
            presets = json.load(f)
        for p in presets["configurePresets"]:
            if "inherits" not in p:
                with self.subTest(configure=p["name"]):
                    self.assertEqual(p["cacheVariables"].get("BUILD_TESTING"), "ON")
        for p in presets["testPresets"]:
            with self.subTest(test=p["name"]):
                self.assertEqual(p["execution"].get("noTests"), "error")


class Figures(unittest.TestCase):
    def test_piece_size_is_the_builds(self):
        piece = os.environ.get("TRELM_PIECE_MAX")
        if not piece:
            self.fail("TRELM_PIECE_MAX, the piece size of the build, is not set")
        said = re.compile(r"pieces of at most (\d+) bytes|(\d+)(?:\\-|-)byte (?:pieces|boundary)")
        for path in ["README.md", "doc/trelm.1", "doc/windows.md"]:
            with self.subTest(path):
                figures = [a or b for a, b in said.findall(read(path))]
                self.assertNotEqual(figures, [], "no piece size in " + path)
                self.assertEqual(set(figures), {piece})

    def test_bazel_builds_with_the_sizes_of_cmake(self):
        cmake = dict(re.findall(r"^set\((TRELM_PIECE_MAX|TRELM_BLOCK_SIZE) (\d+)\)$",
                                read("CMakeLists.txt"), re.M))
        bazel = dict(re.findall(r'"(TRELM_PIECE_MAX|TRELM_BLOCK_SIZE)=(\d+)"', read("BUILD.bazel")))
        self.assertEqual(sorted(cmake), ["TRELM_BLOCK_SIZE", "TRELM_PIECE_MAX"])
        self.assertEqual(bazel, cmake)

    def test_start_up_times_only_in_speed_md(self):
        """Measured times live in doc/speed.md; the README and the .deb's
        lintian override point there."""
        for path in ["README.md", "cmake/TrelmInstall.cmake"]:
            with self.subTest(path):
                self.assertEqual(re.findall(r"\d+(?:\.\d+)? ms\b", read(path)), [])
        self.assertIn("doc/speed.md", read("README.md"))


if __name__ == "__main__":
    program = unittest.main(argv=sys.argv, verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() and program.result.testsRun else 1)
