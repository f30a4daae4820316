"""The README and the pages of doc/ against what is shipped and what is
built.  Every code block of those pages says, in the comment line before
it, what it shows, and is held to that:

    <!-- snippet: transcript -->          the README's first example, replayed
    <!-- snippet: usage -->               the usage line trelm prints
    <!-- snippet: c-form -->              run through trelm here (the builds
                                          test compiles it as C89)
    <!-- snippet: file PATH -->           the file PATH of this tree, byte for byte
    <!-- snippet: lines PATH -->          lines of PATH, in its order
    <!-- snippet: meson-files FOLDER -->  the meson.build files of FOLDER, each
                                          under a "# <name>" line, comments aside
    <!-- snippet: make-trap -->           a make project, replayed: it fails as
    <!-- snippet: make-trap-error -->     this block says, and builds once mended
    <!-- snippet: make-failure -->        examples/make with a section never
                                          closed, replayed
    <!-- snippet: failure -->             what a build prints on a failure:
                                          trelm's and trelm-step's lines are
                                          their texts in src/
    <!-- snippet: pre-commit-config -->   the hook and release of this tree
    <!-- snippet: bazel-package -->       the package the Bazel suite writes
    <!-- snippet: commands -->            commands whose presets, targets and
                                          files exist here

Besides: the package table is tests/packages, the install table is what the
builds test finds installed, the build folders of the pages are not the
presets', the piece size they give is the build's, measured figures are only
in doc/speed.md, each route's page names its Debian packages at its top, and
every section shown has the one form that keeps clang-format's main include
first, in each of its styles.

The trelm under test is TRELM, and the piece size TRELM_PIECE_MAX, from the
environment, as CTest sets them.

    test_readme.py [UNITTEST-ARGS...]
"""

import glob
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
PAGES = ["README.md"] + sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "doc/*.md")))
INTEGRATIONS = ["doc/cmake.md", "doc/make.md", "doc/meson.md", "doc/bazel.md", "doc/pre-commit.md"]


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def snippets(path):
    """The code blocks of a page, as (kind, argument, text, line number);
    kind is None for a block without its comment line."""
    lines = read(path).splitlines(keepends=True)
    found = []
    at = 0
    while at < len(lines):
        if lines[at].startswith("```"):
            start = at
            at += 1
            while at < len(lines) and not lines[at].startswith("```"):
                at += 1
            before = lines[start - 1] if start > 0 else ""
            said = re.match(r"<!-- snippet: (\S+)(?: (\S+))? -->$", before)
            kind, argument = said.groups() if said else (None, None)
            found.append((kind, argument, "".join(lines[start + 1:at]), start + 1))
        at += 1
    return found


def all_snippets(kind=None):
    """(page, argument, text, line) of every block of that kind, over all pages."""
    return [(page, argument, text, line) for page in PAGES
            for k, argument, text, line in snippets(page) if kind is None or k == kind]


def steps_of(block):
    """A transcript as (command, output) pairs."""
    steps = []
    for line in block.splitlines(keepends=True):
        if line.startswith("$ "):
            steps.append((line[2:].strip(), ""))
        elif steps:
            steps[-1] = (steps[-1][0], steps[-1][1] + line)
        else:
            raise AssertionError("the transcript does not begin with a command: %r" % line)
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


def section(text):
    """The lines strictly between the first line holding $HPP:Start and the
    next one holding $HPP:End."""
    lines = text.splitlines(keepends=True)
    start = next(i for i, line in enumerate(lines) if "$HPP:Start" in line)
    end = next(i for i in range(start + 1, len(lines)) if "$HPP:End" in lines[i])
    return "".join(lines[start + 1:end])


def trelm():
    if not os.environ.get("TRELM"):
        raise AssertionError("TRELM, the trelm binary to test, is not set")
    return os.environ["TRELM"]


class Snippets(unittest.TestCase):
    def test_every_block_says_what_it_shows(self):
        kinds = {"transcript", "usage", "c-form", "file", "lines", "meson-files", "make-trap",
                 "make-trap-error", "make-failure", "failure", "pre-commit-config",
                 "bazel-package", "commands"}
        for page, kind, argument, line in [(p, k, a, n) for p in PAGES for k, a, _, n in snippets(p)]:
            with self.subTest(page=page, line=line):
                self.assertIn(kind, kinds, "a block without a known <!-- snippet: ... --> line")
                self.assertEqual(argument is not None,
                                 kind in ("file", "lines", "meson-files"), "argument " + str(argument))

    def test_files_shown_whole(self):
        shown = all_snippets("file")
        self.assertIn("examples/make/Makefile", [argument for _, argument, _, _ in shown])
        for page, path, text, line in shown:
            with self.subTest(page=page, line=line, file=path):
                self.assertEqual(text, read(path))

    def test_lines_of_files(self):
        """Each line shown, less a comment after two blanks, is a line of the
        file, in the file's order; blanks around it do not count."""
        shown = all_snippets("lines")
        self.assertNotEqual(shown, [])
        for page, path, text, line in shown:
            with self.subTest(page=page, line=line, file=path):
                lines = [l.strip() for l in read(path).splitlines()]
                at = 0
                for wanted in text.splitlines():
                    wanted = re.sub(r"\s{2,}#.*", "", wanted).strip()
                    if not wanted:
                        continue
                    self.assertIn(wanted, lines[at:], "not in %s after line %d" % (path, at))
                    at = lines.index(wanted, at) + 1

    def test_meson_files(self):
        """The Meson example is the C project's meson.build files, comments
        aside, so what the page tells is what the builds test built."""
        blocks = all_snippets("meson-files")
        self.assertNotEqual(blocks, [])

        def code(text):
            """The tokens of a meson.build without its comments: a # at the
            start of a line or after a blank, as no string here holds one."""
            return " ".join(re.sub(r"(?:^|(?<=\s))#.*", "", text, flags=re.M).split())
        for page, folder, block, line in blocks:
            shown = {}
            name = None
            for text in block.splitlines():
                heading = re.match(r"# (\S*meson\.build)\b", text)
                if heading:
                    name = heading.group(1)
                    shown[name] = ""
                elif name:
                    shown[name] += text + "\n"
            files = sorted(os.path.relpath(p, os.path.join(ROOT, folder)) for p in
                           glob.glob(os.path.join(ROOT, folder, "**/meson.build"), recursive=True))
            with self.subTest(page=page, line=line):
                self.assertEqual(sorted(shown), files)
            for name in files:
                with self.subTest(page=page, line=line, file=name):
                    self.assertEqual(code(shown[name]), code(read(os.path.join(folder, name))))

    def test_usage_is_what_trelm_prints(self):
        blocks = all_snippets("usage")
        self.assertNotEqual(blocks, [])
        proc = subprocess.run([trelm()], capture_output=True, timeout=30)
        for page, _, text, line in blocks:
            with self.subTest(page=page, line=line):
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr.decode()),
                                 (1, b"", "usage: " + text))

    def test_c_form_gives_its_guarded_header(self):
        """The C form's header is the lines between its markers, guard
        included; the man page shows the same source."""
        blocks = all_snippets("c-form")
        self.assertEqual([page for page, _, _, _ in blocks], ["README.md"])
        text = blocks[0][2]
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "pool.c"), "w") as f:
                f.write(text)
            proc = subprocess.run([trelm(), "pool.c"], cwd=tmp, capture_output=True, timeout=30)
            self.assertEqual((proc.returncode, proc.stderr), (0, b""))
            with open(os.path.join(tmp, "pool.HPP")) as f:
                header = f.read()
        self.assertEqual(header, section(text))
        self.assertRegex(header, r"\A#ifndef (\w+)\n#define \1\n(.*\n)*#endif\n\Z")
        page = read("doc/trelm.1")
        example = re.search(r'^\.EX\n(#include "pool\.HPP"\n.*?)^\.EE$', page, re.M | re.S)
        self.assertIsNotNone(example, "no C form in the man page")
        self.assertEqual(example.group(1).replace("\\-", "-"), text)

    def test_make_trap_fails_as_shown_and_builds_mended(self):
        """The lazily found folder: make stops as the page shows, and builds
        with TRELM_SOURCES set by :=."""
        if not shutil.which("make"):
            self.skipTest("make not found")
        (page, _, block, _), = all_snippets("make-trap")
        (_, _, error, _), = all_snippets("make-trap-error")
        files = {}
        name = None
        for text in block.splitlines(keepends=True):
            heading = re.match(r"# ([\w./-]+)$", text)
            if heading:
                name = heading.group(1)
                files[name] = ""
            elif name:
                files[name] += text
        self.assertEqual(sorted(files), ["Makefile", "lib/lib.mk"])
        installed = "/usr/share/trelm/trelm.mk"
        self.assertIn("include %s\n" % installed, files["Makefile"])
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        with tempfile.TemporaryDirectory() as tmp:
            share = os.path.join(tmp, "share/trelm")
            os.makedirs(share)
            shutil.copy(os.path.join(ROOT, "make/trelm.mk"), share)
            project = os.path.join(tmp, "project")
            os.makedirs(os.path.join(project, "lib"))
            for name, text in files.items():
                with open(os.path.join(project, name), "w") as f:
                    f.write(text.replace(installed, os.path.join(share, "trelm.mk")))
            with open(os.path.join(project, "lib/pool.c"), "w") as f:
                f.write("#if 0 /* $HPP:Start */\nint pool(void);\n#endif /* $HPP:End */\n")
            proc = subprocess.run(["make", "TRELM=" + trelm()], cwd=project, capture_output=True,
                                  text=True, timeout=30, env=env)
            self.assertEqual((proc.returncode, proc.stderr),
                             (2, error.replace("/usr/share/trelm/", share + "/")))
            with open(os.path.join(project, "Makefile"), "w") as f:
                f.write(files["Makefile"].replace("TRELM_SOURCES = ", "TRELM_SOURCES := ")
                        .replace(installed, os.path.join(share, "trelm.mk")))
            proc = subprocess.run(["make", "TRELM=" + trelm(),
                                   "TRELM_STEP=" + os.environ.get("TRELM_STEP", "trelm-step")],
                                  cwd=project, capture_output=True, text=True, timeout=30, env=env)
            self.assertEqual((proc.returncode, proc.stderr), (0, ""))
            with open(os.path.join(project, "lib/pool.HPP")) as f:
                self.assertEqual(f.read(), "int pool(void);\n")

    def test_pre_commit_config_names_the_hook_and_a_commit(self):
        (page, _, text, _), = all_snippets("pre-commit-config")
        revs = re.findall(r"^\s+rev: (\S+)", text, re.M)
        self.assertEqual(len(revs), 1)
        self.assertRegex(revs[0], r"^[0-9a-f]{40}$", "rev: is no commit's full hash")
        self.assertIn("`rev:` is the full hash of a commit", " ".join(read(page).split()))
        # The commit must be one of this repository's, where its history is here.
        git = shutil.which("git")
        if git and os.path.isdir(os.path.join(ROOT, ".git")):
            shallow = subprocess.run([git, "rev-parse", "--is-shallow-repository"], cwd=ROOT,
                                     capture_output=True, text=True)
            if shallow.returncode == 0 and shallow.stdout.strip() == "false":
                found = subprocess.run([git, "cat-file", "-e", revs[0] + "^{commit}"], cwd=ROOT,
                                       capture_output=True)
                self.assertEqual(found.returncode, 0, "rev: %s is no commit here" % revs[0])
                hook = subprocess.run([git, "show", revs[0] + ":.pre-commit-hooks.yaml"],
                                      cwd=ROOT, capture_output=True)
                self.assertEqual(hook.returncode, 0, "the commit has no .pre-commit-hooks.yaml")
        # tests/mutants copies no file whose name starts with a dot.
        if not os.path.exists(os.path.join(ROOT, ".pre-commit-hooks.yaml")):
            self.skipTest("no .pre-commit-hooks.yaml in this copy of the sources")
        self.assertEqual(re.findall(r"^\s+- id: (\S+)", text, re.M),
                         re.findall(r"^- id: (\S+)", read(".pre-commit-hooks.yaml"), re.M))

    def test_bazel_package_is_the_one_the_bazel_suite_builds(self):
        """Each line of the package shown is a line the suite writes into
        the BUILD.bazel of the package it tests."""
        blocks = all_snippets("bazel-package")
        self.assertNotEqual(blocks, [])
        suite = read("tests/bazel/test_bazel.py")
        for page, _, text, line in blocks:
            for wanted in [l for l in text.splitlines() if l.strip()]:
                with self.subTest(page=page, line=line, text=wanted):
                    self.assertIn("b'%s\\n'" % wanted, suite)

    def test_failures_show_the_texts_of_trelm_and_trelm_step(self):
        """A line of trelm's or trelm-step's in a failure shown is one of
        their texts, with names in the places of their %s and numbers in
        those of their %d; the other lines are the build tool's."""
        texts = []
        for path in sorted(glob.glob("src/extract/reports.cpp", root_dir=ROOT) +
                           glob.glob("src/step/*.cpp", root_dir=ROOT)):
            # Literals side by side are one string, as the compiler joins them.
            code = re.sub(r'"\s*\n\s*"', "", read(path))
            for literal in re.findall(r'"((?:[^"\\\n]|\\.)*)\\n"', code):
                texts.append(literal.replace('\\"', '"'))
        patterns = []
        for text in texts:
            parts = re.split(r"(%s|%l?d|%zu)", text)
            if len("".join(parts[::2]).strip(": ")) < 10:
                continue  # a frame such as "%s: %s" would match any line
            patterns.append("".join(".+" if p == "%s" else r"\d+" if p.startswith("%")
                                    else re.escape(p) for p in parts))
        ours = re.compile(r'^(No \$HPP:End section|No HPP section|Can\'t |Header would|trelm-step: |'
                          r'trelm-hook: |trelm wrote |\S+:\d+: error: )')
        blocks = all_snippets("failure") + all_snippets("make-failure")
        self.assertNotEqual(blocks, [])
        hook = read("pre-commit/trelm-hook")
        for page, _, text, line in blocks:
            for said in text.splitlines():
                if not ours.match(said):
                    continue
                with self.subTest(page=page, line=line, text=said):
                    if said.startswith("trelm-hook: "):
                        self.assertIn(said.replace("no trelm on", "no $program on"), hook)
                    else:
                        self.assertTrue(any(re.fullmatch(p, said) for p in patterns),
                                        "no text of trelm or trelm-step says this")

    def test_make_failure_is_what_make_prints(self):
        """examples/make with the end marker taken out, built with a copy of
        the trelm.mk of this tree in the place of the installed one (in the
        case's folder: the checkout's path may hold a space, which make's
        include takes for two names)."""
        if not shutil.which("make"):
            self.skipTest("make not found")
        if not os.environ.get("TRELM_STEP"):
            self.fail("TRELM_STEP, the trelm-step to test, is not set")
        (page, _, shown, _), = all_snippets("make-failure")
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        with tempfile.TemporaryDirectory() as tmp:
            project = os.path.join(tmp, "make")
            shutil.copytree(os.path.join(ROOT, "examples/make"), project,
                            ignore=shutil.ignore_patterns("*.HPP", "*.o", "*.d", "*.trelm-stamp", "greet"))
            with open(os.path.join(project, "greeting.cpp")) as f:
                source = f.read()
            with open(os.path.join(project, "greeting.cpp"), "w") as f:
                f.write(source.replace("$HPP:End", "HPP-End"))
            trelm_mk = shutil.copy(os.path.join(ROOT, "make/trelm.mk"), tmp)
            proc = subprocess.run(["make", "TRELM_MK=" + trelm_mk, "TRELM=" + trelm(),
                                   "TRELM_STEP=" + os.environ["TRELM_STEP"]], cwd=project,
                                  capture_output=True, text=True, timeout=30, env=env)
            self.assertEqual((proc.returncode, proc.stdout + proc.stderr),
                             (2, shown.replace("/usr/share/trelm/trelm.mk", trelm_mk)))

    def test_commands_name_what_exists(self):
        """Presets, build targets and files of this tree that the commands
        name."""
        with open(os.path.join(ROOT, "CMakePresets.json"), encoding="utf-8") as f:
            listed = json.load(f)
        presets = {p["name"] for kind in ("configurePresets", "buildPresets", "testPresets",
                                          "workflowPresets") for p in listed.get(kind, [])}
        cmake_files = ["CMakeLists.txt"] + glob.glob("cmake/*.cmake", root_dir=ROOT) + \
            glob.glob("tests/**/CMakeLists.txt", root_dir=ROOT, recursive=True)
        cmake_text = "".join(read(path) for path in cmake_files)
        blocks = all_snippets("commands")
        self.assertNotEqual(blocks, [])
        for page, _, text, line in blocks:
            with self.subTest(page=page, line=line):
                for preset in re.findall(r"--preset[ =](\S+)", text):
                    self.assertIn(preset, presets)
                for target in re.findall(r"--target ([\w -]+)", text):
                    for name in target.split():
                        self.assertRegex(cmake_text, r"add_(?:custom_target|executable|library)\(%s\b"
                                         % re.escape(name))
                for path in re.findall(r"(?<![\w/$.-])((?:bench|cmake|doc|examples|make|meson|bazel|"
                                       r"pre-commit|src|tests)/[\w./-]*\w)", text):
                    if path.endswith(".HPP"):   # what trelm writes: its source is here
                        path = glob.glob(glob.escape(path[:-len("HPP")]) + "*", root_dir=ROOT)[0]
                    self.assertTrue(os.path.exists(os.path.join(ROOT, path)), path)


class Pages(unittest.TestCase):
    def test_every_integration_has_its_page_and_heading(self):
        builds = read("doc/builds.md")
        for path, heading in zip(INTEGRATIONS, ["CMake", "GNU make", "Meson", "Bazel", "pre-commit"]):
            with self.subTest(path):
                self.assertEqual(read(path).splitlines()[0], "# " + heading)
                self.assertIn("](%s)" % os.path.basename(path), builds)
                self.assertIn("](%s)" % path, read("README.md"))

    def test_route_pages_name_their_packages(self):
        """Under its heading, each route's page names the Debian packages it
        needs: packages of tests/packages, or gcc (which g++ brings) and git."""
        needed = {"doc/cmake.md": {"cmake", "g++", "ninja-build"},
                  "doc/make.md": {"make", "g++", "pkg-config"},
                  "doc/meson.md": {"meson", "gcc", "pkg-config"},
                  "doc/bazel.md": {"bazel-bootstrap"},
                  "doc/autotools.md": {"autoconf", "automake", "make", "gcc", "pkg-config"},
                  "doc/pre-commit.md": {"pre-commit", "git"}}
        known = {package for package, _, _ in package_list()} | {"gcc", "git"}
        self.assertEqual(sorted(needed), sorted(INTEGRATIONS + ["doc/autotools.md"]))
        for path, packages in needed.items():
            with self.subTest(path):
                passage = read(path).split("\n\n")[1]
                self.assertTrue(passage.startswith("On Debian: the package"), passage)
                named = set(re.findall(r"`([^`]+)`", passage)) - {"PATH", "trelm.mk"}
                self.assertLessEqual(packages, named)
                self.assertLessEqual(named, known)

    def test_integration_pages_start_with_their_snippet(self):
        """The first block of each page is what a user copies: a file of the
        tree, or the configuration the tests check."""
        for path in INTEGRATIONS:
            with self.subTest(path):
                kind = snippets(path)[0][0]
                self.assertIn(kind, ("file", "lines", "meson-files", "pre-commit-config"))

    def test_links_lead_somewhere(self):
        """Every relative link leads to a file, and every #part to a heading
        of that page."""
        def anchors(path):
            return {re.sub(r"[^\w -]", "", h.lower()).replace(" ", "-")
                    for h in re.findall(r"^#+ (.*)$", read(path), re.M)}
        for page in PAGES:
            for target in re.findall(r"\]\(([^)\s]+)\)", read(page)):
                if re.match(r"\w+:", target):
                    continue
                with self.subTest(page=page, link=target):
                    path, _, part = target.partition("#")
                    path = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                    if path.endswith(".HPP"):   # what trelm writes: its source is here
                        path = glob.glob(glob.escape(path[:-len("HPP")]) + "*", root_dir=ROOT)[0]
                    self.assertTrue(os.path.exists(os.path.join(ROOT, path)), path)
                    if part:
                        self.assertIn(part, anchors(path))


def shown_sources():
    """Every source with a section that the pages show, as (where, file
    name, text): the sources of examples/, the README's, those of the code
    blocks of doc/ and of the man page.  A block names no file: it is taken
    for the source of the header it includes first, a .c file where its
    markers are in C comments."""
    found = []
    for path in sorted(glob.glob("examples/**/*.c", root_dir=ROOT, recursive=True) +
                       glob.glob("examples/**/*.cpp", root_dir=ROOT, recursive=True)):
        if "$HPP:Start" in read(path):
            found.append((path, os.path.basename(path), read(path)))
    blocks = [("%s:%d" % (page, line), kind, text) for page in PAGES
              for kind, _, text, line in snippets(page) if kind not in ("file", "lines")]
    blocks += [("doc/trelm.1", None, example.replace("\\-", "-")) for example in
               re.findall(r"^\.EX\n(.*?)^\.EE$", read("doc/trelm.1"), re.M | re.S)]
    for where, kind, text in blocks:
        if kind == "transcript":
            text = dict(steps_of(text)).get("cat io.cpp", "")
        if not re.search(r"^#if 0\b.*\$HPP:Start", text, re.M):
            continue
        first = re.search(r'^#include "([^"]*)\.HPP"', text, re.M)
        stem = first.group(1) if first else "unnamed"
        found.append((where, stem + (".c" if "/* $HPP:Start */" in text else ".cpp"), text))
    return found


SECTION_FORMS = {
    ".cpp": ("#if 0 // $HPP:Start", "#endif // $HPP:End"),
    ".c": ("#if 0 /* $HPP:Start */", "#endif /* $HPP:End */"),
}

# The styles clang-format's main include is checked under: its own, a C
# project's (four-space indents, 90 columns, aligned macros), trelm's.
FORMAT_STYLES = {
    "LLVM": {}, "Google": {}, "Chromium": {}, "Mozilla": {}, "WebKit": {},
    "a C project's": {"BasedOnStyle": "LLVM", "IndentWidth": "4", "ColumnLimit": "90",
                      "AlignConsecutiveMacros": "true", "IndentCaseLabels": "true"},
}


def section_lines(text):
    """The numbers of the marker lines of text's section (None where there
    is none), and the lines."""
    lines = text.splitlines()
    start = next((i for i, line in enumerate(lines) if "$HPP:Start" in line), None)
    end = next((i for i in range(start + 1, len(lines)) if "$HPP:End" in lines[i]), None) \
        if start is not None else None
    return start, end, lines


def first_include_outside(text):
    """The first #include line of text that is not in its section."""
    start, end, lines = section_lines(text)
    return next((line for i, line in enumerate(lines) if line.startswith("#include")
                 and not (start is not None and end is not None and start <= i <= end)), None)


class SectionForm(unittest.TestCase):
    """One form for a section, wherever one is shown: the source's own
    header is its first #include line, and the section follows, in #if 0
    (markers in C comments in a .c file).  clang-format takes a source's own
    header for its main include, and keeps it first, only in the first
    block of #include lines: a section above it whose header includes
    others would be that block."""

    maxDiff = None

    def test_every_section_shown_has_the_form(self):
        shown = shown_sources()
        self.assertIn("examples/io.cpp", [where for where, _, _ in shown])
        for where, name, text in shown:
            with self.subTest(where=where):
                stem, extension = os.path.splitext(name)
                start, end, lines = section_lines(text)
                self.assertEqual(first_include_outside(text), '#include "%s.HPP"' % stem)
                first = next(i for i, line in enumerate(lines) if line.startswith("#include"))
                self.assertLess(first, start, "the section comes after the source's own #include")
                self.assertEqual((lines[start], lines[end] if end else None),
                                 SECTION_FORMS[extension])

    def formatted(self, sources, style, blocks):
        """sources ({name: text}) as clang-format leaves them in that style,
        with IncludeBlocks set to blocks."""
        options = dict(FORMAT_STYLES.get(style) or {"BasedOnStyle": style})
        if style == "trelm's":
            for line in read(".clang-format").splitlines():
                if line and not line.startswith("#"):
                    key, value = line.split(":", 1)
                    options[key.strip()] = value.strip()
        options["IncludeBlocks"] = blocks
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for name, text in sources.items():
                paths.append(os.path.join(tmp, name))
                os.makedirs(os.path.dirname(paths[-1]), exist_ok=True)
                with open(paths[-1], "w", encoding="utf-8") as f:
                    f.write(text)
            style_text = "{%s}" % ", ".join("%s: %s" % item for item in options.items())
            proc = subprocess.run([self.clang_format, "-i", "--style=" + style_text] + paths,
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual((proc.returncode, proc.stderr), (0, ""), style_text)
            found = {}
            for name, path in zip(sources, paths):
                with open(path, encoding="utf-8") as f:
                    found[name] = f.read()
            return found

    def test_clang_format_keeps_the_main_include_first(self):
        """Each source shown, as it is and with a header that includes
        others and more includes after the source's own, formatted in each
        style with each IncludeBlocks: the source's own #include stays the
        first outside the section, and the marker lines stay.  With the
        section moved above it, clang-format moves that #include, which is
        why the form is as it is."""
        self.clang_format = shutil.which("clang-format")
        if not self.clang_format:
            self.skipTest("clang-format not found (package clang-format)")
        sources, kept, moved = {}, {}, {}
        for i, (where, name, text) in enumerate(shown_sources()):
            own = '#include "%s.HPP"' % os.path.splitext(name)[0]
            start, end, lines = section_lines(text)
            if own not in lines[:start]:
                continue  # not in the form, which the case above reports
            # A header that includes others, and more includes after the
            # source's own, whose names sort before it.
            lines = lines[:start + 1] + ['#include <stddef.h>', '#include "aaa.h"'] + lines[start + 1:]
            end += 2
            at = lines.index(own)
            lines = lines[:at + 1] + ['#include "aaa.h"', "#include <stdio.h>"] + lines[at + 1:]
            start, end = start + 2, end + 2
            for variant, body in [("as shown", text), ("with includes", "\n".join(lines) + "\n"),
                                  ("section above", "\n".join(lines[start:end + 1] + lines[:start]
                                                              + lines[end + 1:]) + "\n")]:
                key = "%d/%s/%s" % (i, variant.replace(" ", "-"), name)
                sources[key] = body
                (moved if variant == "section above" else kept)[key] = (where, variant, own)
        for style in list(FORMAT_STYLES) + ["trelm's"]:
            for blocks in ("Preserve", "Merge", "Regroup"):
                for key, text in self.formatted(sources, style, blocks).items():
                    where, variant, own = (kept.get(key) or moved[key])
                    with self.subTest(where=where, variant=variant, style=style, blocks=blocks):
                        start, end, _ = section_lines(text)
                        self.assertIsNotNone(end, "the marker lines are gone:\n" + text)
                        if key in kept:
                            self.assertEqual(first_include_outside(text), own, text)
                        else:
                            self.assertNotEqual(first_include_outside(text), own,
                                                "clang-format no longer moves the main include "
                                                "below a section; doc/headers.md says it does")


class FirstExample(unittest.TestCase):
    """The transcript at the top of the README, replayed in a copy of
    examples/: each `cat` shows the file as it is then, and trelm prints
    what the transcript shows."""

    def test_transcript_is_what_happens(self):
        top = tempfile.mkdtemp(prefix="trelm-readme-")
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        os.mkdir(os.path.join(top, "examples"))
        shutil.copy(os.path.join(ROOT, "examples/io.cpp"), os.path.join(top, "examples"))
        cwd = top
        transcripts = all_snippets("transcript")
        self.assertEqual([page for page, _, _, _ in transcripts], ["README.md"])
        self.assertEqual(snippets("README.md")[0][0], "transcript", "the README's first block")
        steps = steps_of(transcripts[0][2])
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
                    proc = subprocess.run([trelm()] + words[1:], cwd=cwd,
                                          capture_output=True, timeout=30)
                    self.assertEqual((proc.returncode, proc.stdout.decode(), proc.stderr), (0, shown, b""))
                else:
                    self.fail("the example runs %r, which this test cannot replay" % words[0])

    def test_shows_the_shipped_source(self):
        steps = steps_of(all_snippets("transcript")[0][2])
        self.assertIn(("cat io.cpp", read("examples/io.cpp")), steps)


class Tables(unittest.TestCase):
    def test_package_table_is_tests_packages(self):
        """One row per purpose, in the order of tests/packages; optional
        ones marked so."""
        expected = []
        for package, kind, purpose in package_list():
            label = purpose if kind == "need" else "optional: " + purpose
            if not expected or expected[-1][0] != label:
                expected.append((label, []))
            expected[-1][1].append(package)
        rows = table_rows(read("doc/contributing.md"), "| needed for | packages |")
        shown = [(label.replace("`", ""), re.findall(r"`([^`]+)`", packages)) for label, packages in rows]
        self.assertEqual(shown, expected)

    def test_changelog_lines_fit(self):
        """Debian's changelog format, which the .deb installs: no line
        longer than 80 columns (lintian warns of one)."""
        lines = read("doc/changelog").splitlines()
        self.assertEqual([l for l in lines if len(l) > 80], [])
        self.assertRegex(lines[0], r"^trelm \(\S+\) ")

    def test_install_table_is_what_is_installed(self):
        """The files the builds test finds under the prefix after an install."""
        installed = re.search(r"^INSTALLED = \[(.*?)\]", read("tests/integration/test_builds.py"),
                              re.M | re.S).group(1)
        rows = table_rows(read("doc/install.md"), "| file | what it is |")
        self.assertEqual([row[0].strip("`") for row in rows], re.findall(r'"([^"]+)"', installed))


class FirstHour(unittest.TestCase):
    """The README's two commands do the set-up of a fresh Debian machine."""

    def commands(self):
        return [text for kind, _, text, _ in snippets("README.md") if kind == "commands"]

    def test_try_it_installs_what_the_build_needs(self):
        """The packages of every build in tests/packages, but python3, which
        only the tests need."""
        line = self.commands()[0]
        installed = re.match(r"apt-get update && apt-get install -y ((?:[\w+.-]+ )+)&& cmake -S ",
                             line)
        self.assertIsNotNone(installed, line)
        self.assertEqual(installed.group(1).split(),
                         [p for p, _, purpose in package_list() if purpose == "every build"
                          and p != "python3"])
        self.assertNotIn("Python3", read("CMakeLists.txt"))
        self.assertRegex(line, r"&& build-release/trelm examples/io\.cpp && cat examples/io\.HPP\n$")

    def test_test_command_installs_the_test_packages(self):
        """tests/run-all --install, which .ci/run runs too
        (tests/integration/test_run_all.py holds both to it)."""
        self.assertEqual(self.commands()[1], "tests/run-all --install\n")


class BuildFolders(unittest.TestCase):
    def test_builds_without_tests_use_no_preset_folder(self):
        """A folder configured with BUILD_TESTING=OFF would keep that setting
        for a preset that took the folder over."""
        with open(os.path.join(ROOT, "CMakePresets.json"), encoding="utf-8") as f:
            presets = json.load(f)["configurePresets"]
        preset_dirs = {p["binaryDir"].replace("${sourceDir}/", "") for p in presets if "binaryDir" in p}
        self.assertIn("build", preset_dirs)
        for path in PAGES + ["tests/run-all"]:
            commands = [line for line in read(path).splitlines()
                        if "-DBUILD_TESTING=OFF" in line and "cmake -S" in line]
            if path in ("README.md", "tests/run-all"):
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
        for path in ["doc/headers.md", "doc/trelm.1", "doc/windows.md"]:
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

    def test_measured_figures_only_in_speed_md(self):
        """Times, sizes measured and machine loads live in doc/speed.md,
        with the machine and its load; the other pages and the .deb's
        lintian override point there."""
        measured = re.compile(r"\b\d+(?:\.\d+)? ?(?:ms|s|sec|seconds|minutes?|MB|GB|KiB|MiB)\b"
                              r"|\b(?:one|two|three|four|five|a) (?:and a half )?minutes?\b"
                              r"|\bload average\b|\bCPUs\b")
        for path in [p for p in PAGES if p != "doc/speed.md"] + ["doc/trelm.1", "cmake/TrelmInstall.cmake"]:
            with self.subTest(path):
                self.assertEqual(measured.findall(read(path)), [])
        for path in ["README.md", "doc/contributing.md"]:
            with self.subTest(path):
                self.assertIn("speed.md#the-test-suites", read(path))
        speed = read("doc/speed.md")
        suites = speed[speed.index("## The test suites"):]
        suites = suites[:suites.index("\n## ", 1)] if "\n## " in suites[1:] else suites
        self.assertRegex(suites, r"`nproc`")
        self.assertRegex(suites, r"load average")


if __name__ == "__main__":
    program = unittest.main(argv=sys.argv, verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() and program.result.testsRun else 1)
