"""The man page: clean under groff's warnings, and in step with the code and the README.

    test_man_page.py [UNITTEST-ARGS...]
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGE = os.path.join(ROOT, "doc/trelm.1")


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def code_messages():
    """Every line trelm prints: the string literals of trelm's sources that
    end a line, as they read in the output, with F for the file name.
    trelm-step, in src/step/, has a page of its own."""
    messages = []
    paths = [p for part in ["driver", "extract"]
             for p in glob.glob(os.path.join(ROOT, "src", part, "*.[ch]pp"))]
    for path in sorted(paths):
        for literal in re.findall(r'"((?:[^"\\\n]|\\.)*)\\n"', read(path)):
            message = literal.replace('\\"', '"').replace("%s", "F")
            if message not in messages:
                messages.append(message)
    return messages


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

    def test_describes_every_message_of_the_readme(self):
        """The README's message table is where trelm's messages are listed."""
        messages = re.findall(r"^\| `([^`]+)` \|", read("README.md"), re.M)
        self.assertIn("usage: trelm <filename> <filename>....", messages)
        lines = self.lines()
        for message in messages:
            with self.subTest(message=message):
                self.assertTrue("       " + message in lines, "not in the man page: " + message)

    def test_names_every_message_of_the_code(self):
        messages = code_messages()
        self.assertIn("usage: trelm <filename> <filename>....", messages)
        text = "\n".join(self.lines())
        readme = read("README.md")
        for message in messages:
            with self.subTest(message=message):
                self.assertIn(message, text, "not in the man page")
                self.assertIn("`" + message + "`", readme, "not in the README")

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
            ("the directory lock on Windows", "named mutex", True),
            ("runs copying to one header take turns", "take turns on the lock of the header's copy", True),
            ("runs elsewhere do wait sometimes", "do not wait", False),
            ("the comparison runs while reading", "compared with the existing header as it is read", True),
            ("the comparison runs while copying", "written there first", False),
            ("a Ctrl-Z ends a header too", "a header with a Ctrl-Z after its last line still counts as equal", True),
            ("the make example's tabs", "examples/make/Makefile", True),
        ]
        for what, words, present in cases:
            with self.subTest(what, words=words):
                self.assertEqual(words in text, present)


if __name__ == "__main__":
    unittest.main(argv=sys.argv, verbosity=2)
