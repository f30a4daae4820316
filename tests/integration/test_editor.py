"""The editor's first open: a project configured and never built already has
its headers, so that clangd, or an editor that runs it, finds every
#include.

    test_editor.py CMAKE TRELM_BUILD_DIR CXX [UNITTEST-ARGS...]

The built trelm is installed into a temporary prefix.  The projects of
tests/integration (consumer, one folder of C++; consumer-c, C89 in several
folders) are configured with CMake (compile_commands.json asked for) and set
up with Meson, with that trelm, and not built: each header must then hold
its source's section, and, where clangd is installed, `clangd --check` must
see no error in any source that compile_commands.json names.  A section
trelm cannot use leaves the configure alone; the build then reports it.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CMAKE = BUILD_DIR = CXX = None
PREFIX = None
ENV = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}

# Each project: its folder and the sources whose sections make headers.
PROJECTS = [
    ("consumer", ["greeting.cpp"]),
    ("consumer-c", ["lib/common/pool.c", "lib/common/error.c", "lib/compress/compress.c"]),
]


def run(cmd, cwd=None, env=None):
    """Status and output (stdout and stderr together) of cmd."""
    proc = subprocess.run(cmd, cwd=cwd, env=env or ENV, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    return proc.returncode, proc.stdout.decode(errors="replace")


def section(path):
    """The lines strictly between the $HPP:Start line and the $HPP:End line."""
    with open(path, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    start = next(i for i, line in enumerate(lines) if b"$HPP:Start" in line)
    end = next(i for i in range(start + 1, len(lines)) if b"$HPP:End" in lines[i])
    return b"".join(lines[start + 1:end])


def setUpModule():
    global PREFIX
    PREFIX = tempfile.mkdtemp(prefix="trelm-prefix-")
    status, log = run([CMAKE, "--install", BUILD_DIR, "--prefix", PREFIX])
    if status != 0:
        raise AssertionError("cmake --install failed:\n" + log)


def tearDownModule():
    shutil.rmtree(PREFIX, ignore_errors=True)


class FirstOpen(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trelm-editor-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.env = dict(ENV, PATH=os.pathsep.join([os.path.join(PREFIX, "bin"), ENV.get("PATH", "")]),
                        CXX=CXX)

    def copy(self, project, name):
        src = os.path.join(self.dir, name)
        shutil.copytree(os.path.join(ROOT, "tests/integration", project), src)
        return src

    def configure(self, tool, src, build):
        """Configures src into build with CMake or Meson; the status and log."""
        if tool == "cmake":
            if not shutil.which("ninja"):
                self.skipTest("ninja not found")
            return run([CMAKE, "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=" + CXX,
                        "-DCMAKE_PREFIX_PATH=" + PREFIX, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"],
                       env=self.env)
        for needed in ("meson", "ninja"):
            if not shutil.which(needed):
                self.skipTest(needed + " not found")
        return run(["meson", "setup", build, src], env=self.env)

    def header_of(self, tool, src, build, source):
        """Where the header of source goes: beside it for CMake, in the
        build folder's mirror of its folder for Meson."""
        header = re.sub(r"\.[^./]*$", "", source) + ".HPP"
        return os.path.join(src if tool == "cmake" else build, header)

    def test_headers_exist_after_configure(self):
        for tool in ("cmake", "meson"):
            for project, sources in PROJECTS:
                with self.subTest(tool=tool, project=project):
                    src = self.copy(project, tool + "-" + project)
                    build = src + "-build"
                    status, log = self.configure(tool, src, build)
                    self.assertEqual(status, 0, log)
                    self.assertNotIn("WARNING", log)
                    for source in sources:
                        with open(self.header_of(tool, src, build, source), "rb") as f:
                            self.assertEqual(f.read(), section(os.path.join(src, source)), source)
                    self.check_with_clangd(build)

    def test_meson_setup_runs_only_header_steps(self):
        """Meson's setup makes the outputs of the steps that run trelm-step
        and of no other custom_target, and the first build runs none of the
        header steps again."""
        src = self.copy("consumer-c", "meson-other-target")
        with open(os.path.join(src, "meson.build"), "a") as f:
            f.write("custom_target('other', input: 'meson.build', output: 'other.txt',\n"
                    "  command: ['cp', '@INPUT@', '@OUTPUT@'], build_by_default: true)\n")
        build = src + "-build"
        status, log = self.configure("meson", src, build)
        self.assertEqual(status, 0, log)
        self.assertTrue(os.path.isfile(os.path.join(build, "lib/common/pool.HPP")), log)
        self.assertFalse(os.path.exists(os.path.join(build, "other.txt")), log)
        status, log = run(["ninja", "-C", build, "-n"], env=self.env)
        self.assertEqual(status, 0, log)
        self.assertIn("Generating other", log)
        self.assertNotIn("_headers", log)

    def check_with_clangd(self, build):
        """Every source of compile_commands.json, as clangd opens it."""
        clangd = shutil.which("clangd")
        if not clangd:
            return
        with open(os.path.join(build, "compile_commands.json")) as f:
            entries = json.load(f)
        files = sorted({os.path.normpath(os.path.join(e["directory"], e["file"])) for e in entries})
        self.assertNotEqual(files, [])
        for path in files:
            with self.subTest(source=path):
                _, log = run([clangd, "--check=" + path, "--compile-commands-dir=" + build],
                             cwd=build, env=self.env)
                errors = [line for line in log.splitlines() if line.startswith("E[")]
                self.assertRegex(log, r"All checks completed, 0 errors", "\n".join(errors))

    def test_broken_section_leaves_configure_to_the_build(self):
        """The configure succeeds and makes what it can; the build stops
        with trelm's report."""
        for tool in ("cmake", "meson"):
            with self.subTest(tool=tool):
                src = self.copy("consumer", tool)
                build = src + "-build"
                source = os.path.join(src, "greeting.cpp")
                with open(source, "rb") as f:
                    text = f.read()
                with open(source, "wb") as f:
                    f.write(text.replace(b"$HPP:End", b"HPP-End"))
                status, log = self.configure(tool, src, build)
                self.assertEqual(status, 0, log)
                self.assertNotIn("No $HPP:End section", log)
                self.assertFalse(os.path.exists(self.header_of(tool, src, build, "greeting.cpp")))
                if tool == "meson":
                    # Newer Meson fails a setup on a postconf script's status.
                    status, log = run([os.path.join(PREFIX, "bin", "trelm-meson-setup")],
                                      env=dict(self.env, MESON_BUILD_ROOT=build))
                    self.assertEqual((status, log), (0, ""))
                status, log = run(["ninja", "-C", build], env=self.env)
                self.assertNotEqual(status, 0, log)
                self.assertIn('No $HPP:End section found in file "', log)


    def test_broken_section_leaves_the_other_steps_headers(self):
        """CMake makes the headers of every step in as few runs as it can; a
        section trelm cannot use costs the headers of no other step, the
        line names its step alone, and the next configure tries that step
        again."""
        src = self.copy("consumer-c", "cmake-broken")
        build = src + "-build"
        pool = os.path.join(src, "lib/common/pool.c")
        with open(pool, "rb") as f:
            text = f.read()
        with open(pool, "wb") as f:
            f.write(text.replace(b"$HPP:End", b"HPP-End"))
        status, log = self.configure("cmake", src, build)
        self.assertEqual(status, 0, log)
        self.assertEqual(re.findall(r"-- trelm: .*", log),
                         ["-- trelm: not every header of trelm_headers_common could be made now; "
                          "the build says why"])
        self.assertFalse(os.path.exists(os.path.join(src, "lib/common/pool.HPP")))
        for source in ("lib/common/error.c", "lib/compress/compress.c"):
            with open(self.header_of("cmake", src, build, source), "rb") as f:
                self.assertEqual(f.read(), section(os.path.join(src, source)), source)
        with open(pool, "wb") as f:
            f.write(text)
        status, log = self.configure("cmake", src, build)
        self.assertEqual(status, 0, log)
        self.assertNotIn("-- trelm: ", log)
        with open(os.path.join(src, "lib/common/pool.HPP"), "rb") as f:
            self.assertEqual(f.read(), section(pool))


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    CMAKE, BUILD_DIR, CXX = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
