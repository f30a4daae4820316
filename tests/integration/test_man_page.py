"""The man page: clean under groff's warnings, and describing every message.

    test_man_page.py [UNITTEST-ARGS...]
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGE = os.path.join(ROOT, "doc/trelm.1")


@unittest.skipUnless(shutil.which("groff"), "groff not found")
class ManPage(unittest.TestCase):
    def groff(self, *options):
        proc = subprocess.run(["groff", "-man"] + list(options) + [PAGE], capture_output=True)
        self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))
        return proc.stdout.decode()

    def test_no_warnings(self):
        self.groff("-ww", "-z")

    def test_describes_every_message_of_the_readme(self):
        """The README's message table is where trelm's messages are listed."""
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            messages = re.findall(r"^\| `([^`]+)` \|", f.read(), re.M)
        self.assertIn("usage: trelm <filename> <filename>....", messages)
        # One output line per paragraph, nothing hyphenated.
        lines = self.groff("-Tascii", "-P-cbou", "-rLL=1000n", "-rHY=0").splitlines()
        for message in messages:
            with self.subTest(message=message):
                self.assertTrue("       " + message in lines, "not in the man page: " + message)


if __name__ == "__main__":
    unittest.main(argv=sys.argv, verbosity=2)
