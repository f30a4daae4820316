"""The man page: clean under groff's warnings, and in step with the code and
doc/headers.md, where the messages are listed.

    test_man_page.py [UNITTEST-ARGS...]
"""

import difflib
import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGE = os.path.join(ROOT, "doc/trelm.1")
MESSAGES = "doc/headers.md"


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def code_messages():
    """Every line trelm prints: the string literals of its sources (not those
    of trelm-step, which has a page of its own) that end a line,
    as they read in the output, with F for the file name."""
    messages = []
    for path in sorted(glob.glob(os.path.join(ROOT, "src/driver/*.[ch]pp")) +
                       glob.glob(os.path.join(ROOT, "src/extract/*.[ch]pp"))):
        for literal in re.findall(r'"((?:[^"\\\n]|\\.)*)\\n"', read(path)):
            message = literal.replace('\\"', '"').replace("%s", "F")
            if message not in messages:
                messages.append(message)
    return messages


def nearest(text, lines):
    """Where the page comes closest to `text`: the section heading and the
    line, each cut short, for a failure to show instead of the whole page."""
    heading = "the top"
    best = (0.0, heading, "")
    for line in lines:
        if line and not line.startswith("       "):
            heading = line.strip()
            continue
        ratio = difflib.SequenceMatcher(None, text, line.strip()).ratio()
        if ratio > best[0]:
            best = (ratio, heading, line.strip())
    _, heading, line = best
    return "%s: %s" % (heading, line if len(line) < 200 else line[:200] + "...")


@unittest.skipUnless(shutil.which("groff"), "groff not found")
class ManPage(unittest.TestCase):
    def groff(self, *options):
        proc = subprocess.run(["groff", "-man"] + list(options) + [PAGE], capture_output=True)
        self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))
        return proc.stdout.decode()

    def lines(self):
        """The page as text: one output line per paragraph, nothing hyphenated."""
        return self.groff("-Tascii", "-P-cbou", "-rLL=1000n", "-rHY=0").splitlines()

    def test_no_warnings(self):
        self.groff("-ww", "-z")

    def test_trelm_step_page_has_no_warnings(self):
        step = os.path.join(ROOT, "src/step/trelm-step.1")
        proc = subprocess.run(["groff", "-man", "-ww", "-z", step], capture_output=True)
        self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))

    def assert_says(self, text, lines, joined=None):
        """`text` is a line of the page (`joined` None) or part of `joined`;
        a failure shows the nearest line and its section, not the page."""
        found = ("       " + text in lines) if joined is None else (text in joined)
        if not found:
            self.fail("not in the man page: %r\nnearest, in %s" % (text, nearest(text, lines)))

    def test_describes_every_message_of_the_table(self):
        """The message table of doc/headers.md is where trelm's messages are listed."""
        messages = re.findall(r"^\| `([^`]+)` \|", read(MESSAGES), re.M)
        self.assertIn("usage: trelm <filename> <filename>....", messages)
        lines = self.lines()
        for message in messages:
            with self.subTest(message=message):
                self.assert_says(message, lines)

    def test_nearest_shows_the_section_and_line(self):
        lines = ["NAME", "       trelm - keep a header", "FILES", "       KWEBO.$$$ the scratch file",
                 "       " + "x" * 300]
        self.assertEqual(nearest("KWEBO.$$$ the scratch", lines), "FILES: KWEBO.$$$ the scratch file")
        self.assertEqual(nearest("x" * 250, lines), "FILES: " + "x" * 200 + "...")

    def test_names_every_message_of_the_code(self):
        messages = code_messages()
        self.assertIn("usage: trelm <filename> <filename>....", messages)
        lines = self.lines()
        text = "\n".join(lines)
        table = read(MESSAGES)
        for message in messages:
            with self.subTest(message=message):
                self.assert_says(message, lines, text)
                self.assertIn("`" + message + "`", table, "not in " + MESSAGES)

    def test_synopsis_is_the_usage_line(self):
        lines = self.lines()
        synopsis = lines[lines.index("SYNOPSIS") + 1].strip()
        usage = [m for m in code_messages() if m.startswith("usage: ")]
        self.assertEqual(["usage: " + synopsis], usage)

    def test_states_what_trelm_does(self):
        """Statements that were once wrong or missing, each with the words
        that say it right or said it wrong."""
        text = " ".join(" ".join(self.lines()).split())
        cases = [
            ("the lock is the scratch file", "the scratch file is their lock", True),
            ("the lock is no longer the directory", "flock(2) on the directory", False),
            ("the equal part is read from the source", "read again from the source", True),
            ("nothing is copied from the header", "read again from the header", False),
            ("the Windows lock is on the scratch file too", "LockFileEx", True),
            ("the named mutex of the directory is gone", "named mutex", False),
            ("only what trelm made is removed", "removes only a file it can tell it made", True),
            ("runs copying to one header take turns", "take turns on the lock of the header's copy", True),
            ("runs elsewhere do wait sometimes", "do not wait", False),
            ("the comparison runs while reading", "compared with the existing header as it is read", True),
            ("the comparison runs while copying", "written there first", False),
            ("a Ctrl-Z ends a header too", "a header with a Ctrl-Z after its last line still counts as equal", True),
            ("the make example's tabs", "examples/make/Makefile", True),
        ]
        for what, words, present in cases:
            with self.subTest(what, words=words):
                if present:
                    self.assert_says(words, self.lines(), text)
                else:
                    self.assertFalse(words in text, "the man page says %r, in %s"
                                     % (words, nearest(words, self.lines())))

    def test_names_every_integration(self):
        """Each build integration of doc/builds.md, and the pre-commit
        example at the commit the pre-commit page names."""
        lines = self.lines()
        text = " ".join(" ".join(lines).split())
        for name in re.findall(r"^\| ([\w -]+?) \| .* \| \[\S+\.md\]", read("doc/builds.md"), re.M):
            with self.subTest(name):
                self.assert_says(name.replace("GNU make", "make"), lines, text)
        # The commit the pre-commit page names.
        rev = re.search(r"^\s+rev: (\S+)", read("doc/pre-commit.md"), re.M).group(1)
        self.assertIn("rev: " + rev, text)
        hooks = re.findall(r"^- id: (\S+)", read(".pre-commit-hooks.yaml"), re.M)
        self.assertEqual(re.findall(r"- id: (\S+)", text), hooks)
        self.assertIn(".BR bazel (1),", read("doc/trelm.1"))


STEP_PAGE = os.path.join(ROOT, "src/step/trelm-step.1")
STEP_MAIN = "src/step/main.cpp"
STEP_SOURCES = sorted(glob.glob(os.path.join(ROOT, "src/step/*.cpp")))


def step_fragments():
    """The words of every message of trelm-step: the runs of adjacent string
    literals of its sources (the usage text aside, which is the synopsis),
    cut at each placeholder, the pieces of three words or more."""
    source = "\n".join(read(os.path.relpath(name, ROOT)) for name in STEP_SOURCES)
    source = re.sub(r"static const char usage_text\[\] =.*?;\n", "", source, flags=re.S)
    source = re.sub(r"//[^\n]*", "", source)
    fragments = []
    for run in re.findall(r'((?:"(?:[^"\\\n]|\\.)*"\s*)+)', source):
        text = "".join(re.findall(r'"((?:[^"\\\n]|\\.)*)"', run)).replace("\\n", "")
        for piece in re.split(r"%(?:s|zu|d|ld)", text):
            if len(piece.split()) >= 3 and piece.strip() not in fragments:
                fragments.append(piece.strip())
    return fragments


@unittest.skipUnless(shutil.which("groff"), "groff not found")
class StepPage(unittest.TestCase):
    """trelm-step.1 against trelm-step's code: a line for each option, and
    each message in DIAGNOSTICS."""

    def lines(self):
        proc = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=1000n", "-rHY=0",
                               STEP_PAGE], capture_output=True)
        self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))
        return proc.stdout.decode().splitlines()

    def section(self, name):
        lines = self.lines()
        start = lines.index(name) + 1
        end = next((i for i in range(start, len(lines)) if lines[i] and lines[i][0] != " "),
                   len(lines))
        return lines[start:end]

    def test_every_option_has_a_line(self):
        options = sorted(set(re.findall(r'arg == "(--[a-z-]+)"', read(STEP_MAIN))))
        self.assertEqual(len(options), 10, options)
        described = sorted(line.split()[0] for line in self.section("OPTIONS")
                           if line.startswith("       --"))
        self.assertEqual(described, options)

    def test_diagnostics_hold_every_message(self):
        fragments = step_fragments()
        self.assertIn("would both make the header", fragments)
        text = " ".join(" ".join(self.section("DIAGNOSTICS")).split())
        for fragment in fragments:
            with self.subTest(fragment):
                self.assertIn(" ".join(fragment.split()), text)


ADOPT_PAGE = os.path.join(ROOT, "src/adopt/trelm-adopt.1")


@unittest.skipUnless(shutil.which("groff"), "groff not found")
class AdoptPage(unittest.TestCase):
    """trelm-adopt.1: clean under groff's warnings, its synopsis the usage line."""

    def test_no_warnings_and_synopsis_is_the_usage_line(self):
        proc = subprocess.run(["groff", "-man", "-ww", "-Tascii", "-P-cbou", "-rLL=1000n", "-rHY=0",
                               ADOPT_PAGE], capture_output=True)
        self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))
        lines = proc.stdout.decode().splitlines()
        synopsis = lines[lines.index("SYNOPSIS") + 1].strip()
        usage = re.search(r'usage_text\[\] =\s*"usage: ([^"]*)\\n"', read("src/adopt/main.cpp")).group(1)
        self.assertEqual(synopsis, usage)


if __name__ == "__main__":
    unittest.main(argv=sys.argv, verbosity=2)
