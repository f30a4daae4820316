#!/usr/bin/env python3
"""trelm-adopt, run as a user runs it, on a table of small trees and on
three real projects (fixtures/).

For each case: a dry run changes nothing in the tree (bytes, inodes, dates)
and says exactly what it leaves; its diff applies with `git apply` and with
`patch -p1` alike, and --apply makes the same tree and leaves nothing of its
own; after trelm has run on each moved source, every .HPP holds the old
header's bytes (with the includes of moved headers renamed as everywhere),
and the sources compile.

    test_adopt.py [UNITTEST-ARGS...]     (TRELM_ADOPT and TRELM set)
"""

import json
import re
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (apply_with, contents, copy_fixture, fresh_folder, leftovers, make_tree,  # noqa: E402
                     run_adopt, run_trelm, snapshot)

C89 = ["gcc", "-fsyntax-only", "-std=c89", "-pedantic-errors", "-Wall", "-Werror"]
CXX = ["g++", "-fsyntax-only", "-std=c++17", "-Wall", "-Werror"]


def summary(moved, taken):
    return "trelm-adopt: %d of %d headers taken moved" % (moved, taken)


POOL_H = b"#ifndef POOL_H\n#define POOL_H\n/* The number of blocks. */\nint pool_blocks(void);\n#endif\n"
POOL_C = (b"/* pool.c: the block pool.\n * Under the MIT licence.\n */\n\n#include <stdio.h>\n"
          b"#include \"pool.h\"\n\nint pool_blocks(void) { return 4; }\n")
MAIN_C = b"#include \"pool.h\"\nint main(void) { return pool_blocks() - 4; }\n"
IO_H = b"#pragma once\n// Reads the configuration file at path; 0 on success.\nint read_config(const char *path);\n"
IO_CPP = b"#include \"io.h\"\n\nint read_config(const char *path) { return path ? 0 : -1; }\n"


def pair(stem, folder="", guard=None):
    """A C header and its source, the header's text unique to it."""
    name = stem.encode()
    ident = stem.encode("ascii", "replace").replace(b" ", b"_").replace(b"?", b"_")
    guard = guard or ident.upper() + b"_H"
    h = b"#ifndef %s\n#define %s\nint %s_count(void);\n#endif\n" % (guard, guard, ident)
    c = b"#include \"%s.h\"\nint %s_count(void) { return 1; }\n" % (name, ident)
    return {folder + stem + ".h": h, folder + stem + ".c": c}


def build(*entries):
    """compile_commands.json entries, with TREE for the tree's folder."""
    return list(entries)


class Case:
    def __init__(self, name, files, args=(".",), status=0, stderr=(), moved=None, compile=(),
                 links=None, commands=None, sources=None, diff=None, fixture=None):
        self.name = name
        self.files = files
        self.args = list(args)
        self.status = status
        self.stderr = list(stderr)
        self.moved = moved or {}      # source: the bytes its .HPP must hold
        self.compile = list(compile)  # (command..., file)
        self.links = links
        self.commands = commands
        self.sources = sources or {}  # file: its exact bytes after the move
        self.diff = diff              # the exact diff, where it is shown
        self.fixture = fixture        # a folder of fixtures/ instead of files


def with_renamed(data, *names):
    """`data` with each include of a header of `names` naming its .HPP."""
    for name in names:
        data = re.sub(rb'(#\s*include\s*["<](?:[^">]*/)?)%s\.h([">])' % re.escape(name), rb"\1%s.HPP\2" % name, data)
    return data


CASES = [
    Case("C pair: the section in C comments, after the source's own include",
         {"pool.h": POOL_H, "pool.c": POOL_C, "main.c": MAIN_C},
         stderr=[summary(1, 1)], moved={"pool.c": POOL_H},
         compile=[C89 + ["pool.c"], C89 + ["main.c"]],
         sources={"pool.c": b"/* pool.c: the block pool.\n * Under the MIT licence.\n */\n\n"
                            b"#include <stdio.h>\n#include \"pool.HPP\"\n#if 0 /* $HPP:Start */\n" + POOL_H +
                            b"#endif /* $HPP:End */\n\nint pool_blocks(void) { return 4; }\n",
                  "main.c": with_renamed(MAIN_C, b"pool")},
         diff=b"diff --git a/main.c b/main.c\n--- a/main.c\n+++ b/main.c\n@@ -1,2 +1,2 @@\n"
              b"-#include \"pool.h\"\n+#include \"pool.HPP\"\n int main(void) { return pool_blocks() - 4; }\n"
              b"diff --git a/pool.c b/pool.c\n--- a/pool.c\n+++ b/pool.c\n@@ -3,6 +3,13 @@\n"
              b"  */\n \n #include <stdio.h>\n-#include \"pool.h\"\n+#include \"pool.HPP\"\n"
              b"+#if 0 /* $HPP:Start */\n+#ifndef POOL_H\n+#define POOL_H\n+/* The number of blocks. */\n"
              b"+int pool_blocks(void);\n+#endif\n+#endif /* $HPP:End */\n \n"
              b" int pool_blocks(void) { return 4; }\n"
              b"diff --git a/pool.h b/pool.h\ndeleted file mode 100644\n--- a/pool.h\n+++ /dev/null\n"
              b"@@ -1,5 +0,0 @@\n-#ifndef POOL_H\n-#define POOL_H\n-/* The number of blocks. */\n"
              b"-int pool_blocks(void);\n-#endif\n"),
    Case("C++ pair: the section in // comments",
         {"io.h": IO_H, "io.cpp": IO_CPP}, stderr=[summary(1, 1)], moved={"io.cpp": IO_H},
         compile=[CXX + ["io.cpp"]],
         sources={"io.cpp": b"#include \"io.HPP\"\n#if 0 // $HPP:Start\n" + IO_H +
                            b"#endif // $HPP:End\n\nint read_config(const char *path) { return path ? 0 : -1; }\n"}),
    Case("a source without its own include: the section after its opening comment",
         {"io.h": IO_H, "io.cpp": b"// io.cpp\n/* two\n   lines */\nint f() { return 0; }\n"},
         stderr=[summary(1, 1)], moved={"io.cpp": IO_H},
         sources={"io.cpp": b"// io.cpp\n/* two\n   lines */\n#if 0 // $HPP:Start\n" + IO_H +
                            b"#endif // $HPP:End\nint f() { return 0; }\n"}),
    Case("a source that starts with code: the section first",
         {"io.h": IO_H, "io.cpp": b"int f() { return 0; }\n"}, stderr=[summary(1, 1)],
         moved={"io.cpp": IO_H},
         sources={"io.cpp": b"#if 0 // $HPP:Start\n" + IO_H + b"#endif // $HPP:End\nint f() { return 0; }\n"}),
    Case("CR LF lines: the marker lines end as the source's do",
         {"io.h": IO_H.replace(b"\n", b"\r\n"), "io.cpp": IO_CPP.replace(b"\n", b"\r\n")},
         stderr=[summary(1, 1)], moved={"io.cpp": IO_H.replace(b"\n", b"\r\n")},
         compile=[CXX + ["io.cpp"]]),
    Case("the own include on a last line without a line end",
         {"io.h": IO_H, "io.cpp": b"int g();\n#include \"io.h\""}, stderr=[summary(1, 1)],
         moved={"io.cpp": IO_H},
         sources={"io.cpp": b"int g();\n#include \"io.HPP\"\n#if 0 // $HPP:Start\n" + IO_H + b"#endif // $HPP:End\n"}),
    Case("a ../ spelling keeps its folder",
         {"lib/common/pool.h": POOL_H, "lib/common/pool.c": POOL_C,
          "lib/app/main.c": MAIN_C.replace(b"pool.h", b"../common/pool.h")},
         stderr=[summary(1, 1)], moved={"lib/common/pool.c": POOL_H},
         compile=[C89 + ["lib/app/main.c"]],
         sources={"lib/app/main.c": MAIN_C.replace(b"pool.h", b"../common/pool.HPP")}),
    Case("a path that is the source takes its header",
         {"pool.h": POOL_H, "pool.c": POOL_C}, args=["pool.c"], stderr=[summary(1, 1)],
         moved={"pool.c": POOL_H}),
    Case("<lib/x.h> without -p: which file it names is not known",
         dict(pair("x", "lib/"), **{"app/main.c": b"#include <lib/x.h>\nint main(void) { return 0; }\n"}),
         args=["lib"], status=1,
         stderr=["trelm-adopt: app/main.c:1: cannot tell which file it names: <lib/x.h>; lib/x.h left as it is",
                 summary(0, 1)]),
    Case("<lib/x.h> with -p: -I and its value apart, -iquote joined in a command",
         dict(pair("x", "lib/"), **{"app/main.c": b"#include <lib/x.h>\nint main(void) { return x_count(); }\n"}),
         args=["-p", "../build", "lib"], stderr=[summary(1, 1)], moved={"lib/x.c": pair("x")["x.h"]},
         commands=[{"directory": "TREE", "file": "app/main.c", "arguments": ["cc", "-I", ".", "-c", "app/main.c"]},
                   {"directory": "TREE", "file": "lib/x.c", "command": "cc -iquote. -c lib/x.c"}],
         compile=[C89 + ["-I.", "app/main.c"]],
         sources={"app/main.c": b"#include <lib/x.HPP>\nint main(void) { return x_count(); }\n"}),
    Case("-isystem joined and apart, a quoted folder with a space",
         dict(pair("x", "inc dir/"), **{"one.c": b"#include <x.h>\n", "two.c": b"#include \"x.h\"\n"}),
         args=["-p", "../build", "inc dir"], stderr=[summary(1, 1)],
         moved={"inc dir/x.c": pair("x")["x.h"]},
         commands=[{"directory": "TREE", "file": "one.c", "command": "cc '-isystem' 'inc dir' -c one.c"},
                   {"directory": "TREE", "file": "two.c", "arguments": ["cc", "-isysteminc dir", "-c", "two.c"]}],
         sources={"one.c": b"#include <x.HPP>\n", "two.c": b"#include \"x.HPP\"\n"}),
    Case("a header forced on a source by -include",
         dict(pair("x"), **{"m.c": b"int m;\n"}), args=["-p", "../build", "."], status=1,
         commands=[{"directory": "TREE", "file": "m.c", "command": "cc -include x.h -c m.c"}],
         stderr=["trelm-adopt: ../build/compile_commands.json: names it with -include or -imacros: x.h; "
                 "x.h left as it is", summary(0, 1)]),
    Case("the -p folder inside the tree: its files are read, never changed, never taken",
         dict(pair("x"), **{"build/compile_commands.json": b"[]", "build/gen.h": b"#include \"../x.h\"\n",
                            "build/gen.c": b"#include \"gen.h\"\n",
                            # Reached by no compile command: its include that
                            # may name x.h does not count.
                            "build/copy/y.h": b"#include \"sub/x.h\"\n",
                            "build/Makefile": b"install:\n\tcp ../x.h $(DESTDIR)$(includedir)\n"}),
         args=["-p", "build", "."], status=1,
         stderr=["trelm-adopt: build/gen.h: is the build's, and it includes the header; x.h left as it is",
                 summary(0, 1)]),
    Case("a Bazel package: its line suggested, the build file untouched",
         dict(pair("x", "lib/"), **{"lib/BUILD.bazel": b'cc_library(name = "x", srcs = ["x.c"], hdrs = ["x.h"])\n'}),
         stderr=["trelm-adopt: lib/BUILD.bazel:1: names x.h, whose text is now in lib/x.c; trelm makes x.HPP",
                 "trelm-adopt: suggested for lib/BUILD.bazel: a trelm_header(name = ..., src = ...) for each of "
                 "x.c, in the hdrs of its library (doc/bazel.md)", summary(1, 1)],
         moved={"lib/x.c": pair("x")["x.h"]},
         sources={"lib/BUILD.bazel": b'cc_library(name = "x", srcs = ["x.c"], hdrs = ["x.h"])\n'}),
    Case("a response file hides the include folders",
         dict(pair("x", "lib/"), **{"m.c": b"#include <x.h>\n"}), args=["-p", "../build", "lib"], status=1,
         commands=[{"directory": "TREE", "file": "m.c", "arguments": ["cc", "@flags.rsp", "-Ilib", "-c", "m.c"]}],
         stderr=["trelm-adopt: m.c:1: cannot tell which file it names: <x.h>; lib/x.h left as it is",
                 summary(0, 1)]),
    Case("one source built twice, with folders that give two files for one include",
         dict(pair("util", "a/"), **pair("util", "b/"),
              **{"main.c": b"#include <util.h>\nint main(void) { return 0; }\n"}),
         args=["-p", "../build", "."], status=1,
         commands=[{"directory": "TREE", "file": "main.c", "arguments": ["cc", "-Ia", "-c", "main.c"]},
                   {"directory": "TREE", "file": "main.c", "arguments": ["cc", "-Ib", "-c", "main.c"]}],
         stderr=["trelm-adopt: main.c:1: cannot tell which file it names: <util.h>; a/util.h left as it is",
                 "trelm-adopt: main.c:1: cannot tell which file it names: <util.h>; b/util.h left as it is",
                 summary(0, 2)]),
    Case("an x.HPP earlier in the include folders would take the renamed include",
         dict(pair("util", "b/"), **{"a/util.HPP": b"int other;\n", "one.c": b"#include <util.h>\n"}),
         args=["-p", "../build", "b"], status=1,
         commands=[{"directory": "TREE", "file": "one.c", "arguments": ["cc", "-Ia", "-Ib", "-c", "one.c"]}],
         stderr=["trelm-adopt: one.c:1: would then name another file than the new header: <util.h>; "
                 "b/util.h left as it is", summary(0, 1)]),
    Case("the new x.HPP would take an include of another one",
         dict(pair("x", "a/"), **{"c/x.HPP": b"int other;\n", "two.c": b"#include <x.HPP>\n"}),
         args=["-p", "../build", "a"], status=1,
         commands=[{"directory": "TREE", "file": "two.c", "arguments": ["cc", "-Ia", "-Ic", "-c", "two.c"]}],
         stderr=["trelm-adopt: two.c:1: would then name the new header instead: <x.HPP>; "
                 "a/x.h left as it is", summary(0, 1)]),
    Case("two folders share a header name: each include goes to its own",
         dict(pair("util", "a/"), **pair("util", "b/"),
              **{"main.c": b"#include \"a/util.h\"\n#include \"b/util.h\"\n"}),
         stderr=[summary(2, 2)], moved={"a/util.c": pair("util")["util.h"], "b/util.c": pair("util")["util.h"]},
         sources={"main.c": b"#include \"a/util.HPP\"\n#include \"b/util.HPP\"\n"}),
    Case("two folders share a header name, reached through each source's include folder",
         dict(pair("util", "a/", b"A_UTIL_H"), **pair("util", "b/", b"B_UTIL_H"),
              **{"one.c": b"#include <util.h>\n", "two.c": b"#include <util.h>\n"}),
         args=["-p", "../build", "."], stderr=[summary(2, 2)],
         commands=[{"directory": "TREE", "file": "one.c", "arguments": ["cc", "-Ia", "-Ib", "-c", "one.c"]},
                   {"directory": "TREE", "file": "two.c", "arguments": ["cc", "-Ib", "-c", "two.c"]},
                   {"directory": "TREE", "file": "a/util.c", "arguments": ["cc", "-c", "a/util.c"]},
                   {"directory": "TREE", "file": "b/util.c", "arguments": ["cc", "-c", "b/util.c"]}],
         moved={"a/util.c": pair("util", "", b"A_UTIL_H")["util.h"],
                "b/util.c": pair("util", "", b"B_UTIL_H")["util.h"]},
         compile=[C89 + ["-Ia", "-Ib", "one.c"], C89 + ["-Ib", "two.c"]]),
    Case("a space in the names",
         dict(pair("my pool", "my lib/"), **{"main.c": b"#include \"my lib/my pool.h\"\n"}),
         stderr=[summary(1, 1)], moved={"my lib/my pool.c": pair("my pool")["my pool.h"]},
         compile=[C89 + ["main.c"], C89 + ["my lib/my pool.c"]]),
    Case("non-ASCII names",
         dict(pair("münze", "géld/", b"MUENZE_H"), **{"main.c": "#include \"géld/münze.h\"\n".encode()}),
         stderr=[summary(1, 1)], moved={"géld/münze.c": pair("münze", "", b"MUENZE_H")["münze.h"]},
         compile=[C89 + ["main.c"]]),
    Case("a header that includes another moved one: its section names the .HPP too",
         dict(pair("b"), **{"a.h": b"#include \"b.h\"\nint a(void);\n", "a.c": b"#include \"a.h\"\nint a(void) { return b_count(); }\n"}),
         stderr=[summary(2, 2)],
         moved={"a.c": b"#include \"b.HPP\"\nint a(void);\n", "b.c": pair("b")["b.h"]},
         compile=[C89 + ["a.c"]]),
    Case("--forward leaves the header as one line that includes the .HPP",
         {"io.h": IO_H, "io.cpp": IO_CPP, "../outside.cpp": b"#include \"tree/io.h\"\n"},
         args=["--forward", "."], stderr=[summary(1, 1)], moved={"io.cpp": IO_H},
         sources={"io.h": b"#include \"io.HPP\"\n"}, compile=[CXX + ["io.cpp"], CXX + ["io.h"]]),
    Case("a computed include is named and left",
         dict(pair("x"), **{"m.c": b"#define X \"x.h\"\n#include X\n"}), stderr=[
             "trelm-adopt: m.c:2: cannot tell what this include names; it stays as it is", summary(1, 1)],
         moved={"x.c": pair("x")["x.h"]}),
]

# What is left as it is: one line on stderr each, nothing on stdout, status 1.
LEFT = [
    ("a header without a source", {"lone.h": POOL_H},
     ["trelm-adopt: lone.h: no source of its stem beside it; left as it is", summary(0, 1)]),
    ("two sources of the stem", {"x.h": POOL_H, "x.c": POOL_C, "x.cpp": IO_CPP},
     ["trelm-adopt: x.h: two sources of its stem beside it (x.c, x.cpp); left as it is", summary(0, 1)]),
    ("two headers of one source", {"x.h": POOL_H, "x.hh": IO_H, "x.c": POOL_C},
     ["trelm-adopt: x.h: x.c has another header of its stem beside it; left as it is",
      "trelm-adopt: x.hh: x.c has another header of its stem beside it; left as it is", summary(0, 2)]),
    ("a header that holds a marker", {"x.h": b"/* $HPP:End */\n", "x.c": POOL_C},
     ["trelm-adopt: x.h: x.h already holds $HPP:Start or $HPP:End; left as it is", summary(0, 1)]),
    ("a source that holds a marker", {"x.h": POOL_H, "x.c": b"// $HPP:Start\n"},
     ["trelm-adopt: x.h: x.c already holds $HPP:Start or $HPP:End; left as it is", summary(0, 1)]),
    ("a header whose last line has no line end", {"x.h": b"int x;", "x.c": POOL_C},
     ["trelm-adopt: x.h: its last line has no line end, which the section would add; left as it is",
      summary(0, 1)]),
    ("an empty header", {"x.h": b"", "x.c": POOL_C},
     ["trelm-adopt: x.h: it is empty; left as it is", summary(0, 1)]),
    ("a header whose #if lines do not pair up", {"x.h": b"#endif\n", "x.c": POOL_C},
     ["trelm-adopt: x.h: its #if and #endif lines do not pair up; left as it is", summary(0, 1)]),
    ("x.HPP already there", {"x.h": POOL_H, "x.c": POOL_C, "x.HPP": b"old\n"},
     ["trelm-adopt: x.h: x.HPP is already there; left as it is", summary(0, 1)]),
    ("a name the file system may take for x.HPP", {"x.h": POOL_H, "x.c": POOL_C, "X.hpp": b"old\n"},
     ["trelm-adopt: X.hpp: no source of its stem beside it; left as it is",
      "trelm-adopt: x.h: X.hpp is already there; left as it is", summary(0, 2)]),
    ("a name a diff cannot take", {"a\\b.h": POOL_H, "a\\b.c": POOL_C},
     ["trelm-adopt: a\\b.h: a diff cannot name a\\b.h; left as it is", summary(0, 1)]),
    ("an include in another letter case, which only some file systems take for the header",
     {"x.h": POOL_H, "x.c": POOL_C, "y.c": b"#include \"X.h\"\n"},
     ["trelm-adopt: y.c:1: cannot tell which file it names: \"X.h\"; x.h left as it is", summary(0, 1)]),
    ("the own include's line goes on in a comment", {"x.h": POOL_H, "x.c": b"#include \"x.h\" /* the pool,\n   its blocks */\n"},
     ["trelm-adopt: x.c:1: its own include goes on past the line, where the section would go: x.h; "
      "x.h left as it is", summary(0, 1)]),
    ("installed by CMake", dict(pair("x"), **{"CMakeLists.txt": b"set(PUB x.h)\ninstall(FILES ${PUB} DESTINATION include)\n"}),
     ["trelm-adopt: x.h: CMakeLists.txt installs it; moved only with --forward", summary(0, 1)]),
    ("installed by CMake as a PUBLIC_HEADER",
     dict(pair("x", "src/"), **{"CMakeLists.txt": b"set_target_properties(x PROPERTIES PUBLIC_HEADER \"src/x.h\")\n"}),
     ["trelm-adopt: src/x.h: CMakeLists.txt installs it; moved only with --forward", summary(0, 1)]),
    ("a folder CMake installs whole",
     dict(pair("x", "include/"), **{"CMakeLists.txt": b"install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION include)\n"}),
     ["trelm-adopt: include/x.h: CMakeLists.txt installs it; moved only with --forward", summary(0, 1)]),
    ("installed by automake", dict(pair("x"), **{"Makefile.am": b"include_HEADERS = \\\n\tx.h\n"}),
     ["trelm-adopt: x.h: Makefile.am installs it; moved only with --forward", summary(0, 1)]),
    ("installed by Meson", dict(pair("x"), **{"meson.build": b"install_headers('x.h')\n"}),
     ["trelm-adopt: x.h: meson.build installs it; moved only with --forward", summary(0, 1)]),
    ("installed by a Makefile", dict(pair("x"), **{"Makefile": b"install:\n\tcp x.h $(DESTDIR)$(includedir)\n"}),
     ["trelm-adopt: x.h: Makefile installs it; moved only with --forward", summary(0, 1)]),
]


def write_commands(top, tree, commands):
    folder = os.path.join(top, "build")
    os.mkdir(folder)
    text = json.dumps(commands).replace("TREE", tree.replace("\\", "\\\\").replace('"', '\\"'))
    with open(os.path.join(folder, "compile_commands.json"), "w", encoding="utf-8") as f:
        f.write(text)


class Table(unittest.TestCase):
    def run_case(self, case):
        top = fresh_folder(self)
        inside = {p: d for p, d in case.files.items() if not p.startswith("../")}
        if case.fixture:
            tree = copy_fixture(top, case.fixture)
        else:
            tree = make_tree(top, inside, case.links)
        for p, d in case.files.items():
            if p.startswith("../"):
                with open(os.path.join(tree, p), "wb") as f:
                    f.write(d)
        if case.commands is not None:
            write_commands(top, tree, case.commands)
        before = snapshot(tree)
        r = run_adopt(tree, *case.args)
        self.assertEqual(r.stderr.decode().splitlines(), case.stderr)
        self.assertEqual(r.returncode, case.status)
        self.assertEqual(snapshot(tree), before, "a dry run changed the tree")
        if case.diff is not None:
            self.assertEqual(r.stdout, case.diff)
        if not case.moved:
            self.assertEqual(r.stdout, b"")
            return
        trees = {}
        for tool in ("git", "patch"):
            copy = os.path.join(top, tool)
            shutil.copytree(tree, copy, symlinks=True)
            p = apply_with(tool, copy, r.stdout)
            self.assertEqual((p.returncode, p.stderr), (0, b""), tool)
            trees[tool] = contents(copy)
        # The original tree, which the compile commands name.
        applied = tree
        a = run_adopt(applied, "--apply", *case.args)
        changed = r.stdout.count(b"\ndiff --git ") + 1
        self.assertEqual(a.stderr.decode().splitlines(),
                         case.stderr + ["trelm-adopt: %d files changed" % changed])
        self.assertEqual(a.returncode, case.status)
        self.assertEqual(leftovers(applied), [])
        trees["apply"] = contents(applied)
        self.assertEqual(trees["git"], trees["patch"])
        self.assertEqual(trees["git"], trees["apply"])
        work = os.path.join(top, "git")
        for path, data in case.sources.items():
            self.assertEqual(trees["git"][path], data, path)
        t = run_trelm(work, case.moved)
        self.assertEqual((t.returncode, t.stderr), (0, b""))
        for source, data in case.moved.items():
            hpp = source.rsplit(".", 1)[0] + ".HPP"
            with open(os.path.join(work, hpp), "rb") as f:
                self.assertEqual(f.read(), data, hpp)
        for command in case.compile:
            c = subprocess.run(command, cwd=work, capture_output=True, timeout=60)
            self.assertEqual((c.returncode, c.stderr.decode()), (0, ""), " ".join(command))

    def test_cases(self):
        for case in CASES:
            with self.subTest(case.name):
                self.run_case(case)

    def test_left(self):
        for name, files, stderr in LEFT:
            with self.subTest(name):
                self.run_case(Case(name, files, status=1, stderr=stderr))
        with self.subTest("a link to the header"):
            self.run_case(Case("link", {"x.h": POOL_H, "x.c": POOL_C}, links={"alias.h": "x.h"},
                               args=["x.h"], status=1,
                               stderr=["trelm-adopt: alias.h: is a link to x.h; x.h left as it is",
                                       summary(0, 1)]))

    @unittest.skipUnless(shutil.which("clang-format"), "clang-format not found")
    def test_clang_format_sees_the_own_include_first(self):
        """clang-format takes the renamed include for the source's own, as it
        took the old one, and leaves the section's lines to trelm."""
        for name, source in (("C", POOL_C), ("C++", POOL_C.replace(b"<stdio.h>", b"<cstdio>"))):
            with self.subTest(name):
                top = fresh_folder(self)
                path = "pool.c" if name == "C" else "pool.cpp"
                tree = make_tree(top, {"pool.h": POOL_H, path: source})
                r = run_adopt(tree, "--apply", ".")
                self.assertEqual(r.returncode, 0, r.stderr)
                f = subprocess.run(["clang-format", "--style=LLVM", path], cwd=tree, capture_output=True,
                                   timeout=60)
                self.assertEqual(f.returncode, 0, f.stderr)
                includes = [line for line in f.stdout.splitlines() if line.startswith(b"#include")]
                self.assertEqual(includes[0], b'#include "pool.HPP"')
                with open(os.path.join(tree, path), "wb") as out:
                    out.write(f.stdout)
                t = run_trelm(tree, [path])
                self.assertEqual((t.returncode, t.stderr), (0, b""))
                with open(os.path.join(tree, "pool.HPP"), "rb") as hpp:
                    self.assertEqual(hpp.read(), POOL_H)

    def test_hard_links_are_left(self):
        """A file with a second name would lose it to the replacement."""
        for linked in ("x.c", "x.h", "y.c"):
            with self.subTest(linked):
                top = fresh_folder(self)
                tree = make_tree(top, {"x.h": POOL_H, "x.c": POOL_C, "y.c": b"#include \"x.h\"\n"})
                os.link(os.path.join(tree, linked), os.path.join(top, "other name"))
                before = snapshot(tree)
                r = run_adopt(tree, "--apply", ".")
                why = ("trelm-adopt: y.c: has other names (hard links), and it includes the header; "
                       "x.h left as it is" if linked == "y.c" else
                       "trelm-adopt: x.h: %s has other names (hard links); left as it is" % linked)
                self.assertEqual(r.stderr.decode().splitlines(), [why, summary(0, 1)])
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                self.assertEqual(snapshot(tree), before)

    def test_installed_moves_with_forward(self):
        for name, files, stderr in LEFT:
            if not name.startswith("installed"):
                continue
            with self.subTest(name):
                header = [p for p in files if p.endswith(".h")][0]
                build_file = stderr[0].split(": ")[2].split(" installs")[0]
                source = header[:-2] + ".c"
                self.run_case(Case(name, files, args=["--forward", "."],
                                   stderr=["trelm-adopt: %s: %s installs it; it stays as a line that includes "
                                           "x.HPP, which is to be installed beside it" % (header, build_file)]
                                   + [line for line in self.mentions(files, build_file)] + [summary(1, 1)],
                                   moved={source: files[header]},
                                   sources={header: b"#include \"x.HPP\"\n"}))

    def mentions(self, files, build_file):
        text = files[build_file]
        line = text[:text.index(b"x.h")].count(b"\n") + 1
        header = [p for p in files if p.endswith(".h")][0]
        yield ("trelm-adopt: %s:%d: names x.h, whose text is now in %s; trelm makes x.HPP"
               % (build_file, line, header[:-2] + ".c"))
        yield {
            "CMakeLists.txt": "trelm-adopt: suggested for CMakeLists.txt: trelm_add_headers(<target> %s), "
                              "with find_package(trelm REQUIRED) (doc/cmake.md)" % (header[:-2] + ".c"),
            "Makefile.am": "trelm-adopt: suggested for Makefile.am: TRELM_SECTIONS = x.c, BUILT_SOURCES = "
                           "$(TRELM_HPP), EXTRA_DIST = $(TRELM_HPP) and a line @TRELM_RULES@ (doc/autotools.md)",
            "meson.build": "trelm-adopt: suggested for meson.build: a custom_target that runs trelm-step "
                           "with --outputs and the headers of x.c (doc/meson.md)",
            "Makefile": "trelm-adopt: suggested for Makefile: TRELM_SOURCES := x.c, then include trelm.mk "
                        "and make the objects need $(TRELM_HEADERS) (doc/make.md)",
        }[build_file]


def strace_reason():
    if shutil.which("strace") is None:
        return "strace is not installed"
    if subprocess.run(["strace", "-o", os.devnull, "true"], capture_output=True).returncode != 0:
        return "strace may not trace here"
    return None


class Apply(unittest.TestCase):
    FILES = {"x.h": POOL_H, "x.c": POOL_C.replace(b"pool.h", b"x.h"), "y.c": b"#include \"x.h\"\n"}

    def test_a_file_changed_meanwhile_is_refused(self):
        """A file changed after it was read: nothing changes, at either
        stage: while the new files are written, or while they replace the
        old ones (then those already replaced are put back)."""
        reason = strace_reason()
        if reason:
            self.skipTest(reason)
        # The first link (a second name of the first file), and the third
        # rename (the first file replaced, after the two of the record).
        for stage, inject, sign in (("writing", "link:delay_enter=1500000:when=1", b"prepared"),
                                    ("replacing", "rename:delay_enter=1500000:when=3", b"committed")):
            with self.subTest(stage):
                top = fresh_folder(self)
                tree = make_tree(top, self.FILES)
                proc = subprocess.Popen(["strace", "-f", "-o", os.devnull, "-e", "inject=" + inject,
                                         harness.ADOPT, "--apply", "."], cwd=tree,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=harness.traced_env())
                try:
                    # The change comes while the run waits in the call
                    # delayed, once the record says the stage has begun.
                    record = os.path.join(tree, harness.RECORD)
                    for _ in range(1000):
                        if proc.poll() is not None:
                            break
                        try:
                            with open(record, "rb") as f:
                                if b"state " + sign in f.read():
                                    break
                        except FileNotFoundError:
                            pass
                        time.sleep(0.001)
                    with open(os.path.join(tree, "y.c"), "ab") as f:
                        f.write(b"int y;\n")
                    out, err = proc.communicate(timeout=60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                self.assertEqual(err.decode().splitlines(), [
                    summary(1, 1), "trelm-adopt: y.c changed after it was read; nothing changed"])
                self.assertEqual((proc.returncode, out), (2, b""))
                want = dict(self.FILES, **{"y.c": self.FILES["y.c"] + b"int y;\n"})
                self.assertEqual(contents(tree), want)

    def test_own_names_taken_already(self):
        for name in ("x.c.trelm-adopt-new", "y.c.trelm-adopt-old", "trelm-adopt.record.new"):
            with self.subTest(name):
                top = fresh_folder(self)
                tree = make_tree(top, dict(self.FILES, **{name: b"someone's\n"}))
                before = snapshot(tree)
                r = run_adopt(tree, "--apply", ".")
                if name.startswith("trelm-adopt.record"):
                    # Taken for a killed run's record only when it is one.
                    said = ["trelm-adopt: %s: not a record of this tool's, or cannot remove it" % name]
                else:
                    said = [summary(1, 1), "trelm-adopt: %s is there already; nothing changed" % name]
                self.assertEqual(r.stderr.decode().splitlines(), said)
                self.assertEqual((r.returncode, r.stdout), (2, b""))
                self.assertEqual(snapshot(tree), before)

    def test_a_record_comes_first(self):
        """A dry run does not plan on a half-changed tree; a record that is
        not one is left alone."""
        top = fresh_folder(self)
        tree = make_tree(top, dict(self.FILES, **{harness.RECORD: b"not a record\n"}))
        before = snapshot(tree)
        r = run_adopt(tree, ".")
        self.assertEqual(r.stderr.decode().splitlines(), [
            "trelm-adopt: trelm-adopt.record: a run with --apply did not finish; run trelm-adopt --apply "
            "again to finish it"])
        self.assertEqual((r.returncode, r.stdout), (2, b""))
        r = run_adopt(tree, "--apply", ".")
        self.assertEqual(r.stderr.decode().splitlines(),
                         ["trelm-adopt: trelm-adopt.record: cannot read it as a record"])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(snapshot(tree), before)

    def test_usage(self):
        for args, said in (([], []), (["--apply"], []), (["-x", "."], ["trelm-adopt: unknown option -x"]),
                           ([".", "-p"], ["trelm-adopt: -p needs the build's folder"])):
            with self.subTest(args):
                top = fresh_folder(self)
                r = run_adopt(top, *args)
                self.assertEqual(r.stderr.decode().splitlines(), said + [
                    "usage: trelm-adopt [-p BUILD_DIR] [--apply] [--forward] PATH..."])
                self.assertEqual((r.returncode, r.stdout), (2, b""))


def fixture_moved(name, headers):
    """For each source of `headers` (paths in the fixture), the bytes its
    .HPP must hold: the old header's, with the includes of the moved ones
    renamed."""
    stems = [h.rsplit("/", 1)[-1][:-2].encode() for h in headers]
    moved = {}
    for header, source in headers.items():
        with open(os.path.join(harness.FIXTURES, name, header), "rb") as f:
            moved[source] = with_renamed(f.read(), *stems)
    return moved


def fixture_sources(name, pattern):
    folder = os.path.join(harness.FIXTURES, name)
    return sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, files in os.walk(folder)
                  for f in files if re.search(pattern, f))


LIBUV_FLAGS = ["-std=gnu11", "-Iinclude", "-Isrc"]
LIBUV_PAIRS = {"src/idna.h": "src/idna.c", "src/strscpy.h": "src/strscpy.c", "src/strtok.h": "src/strtok.c",
               "src/uv-common.h": "src/uv-common.c"}
LIBUV_SAYS = [
    "trelm-adopt: src/heap-inl.h: no source of its stem beside it; left as it is",
    "trelm-adopt: src/queue.h: no source of its stem beside it; left as it is",
    "trelm-adopt: Makefile.am:35: names idna.h, whose text is now in src/idna.c; trelm makes idna.HPP",
    "trelm-adopt: Makefile.am:40: names strscpy.h, whose text is now in src/strscpy.c; trelm makes strscpy.HPP",
    "trelm-adopt: Makefile.am:49: names strtok.h, whose text is now in src/strtok.c; trelm makes strtok.HPP",
    "trelm-adopt: Makefile.am:46: names uv-common.h, whose text is now in src/uv-common.c; trelm makes uv-common.HPP",
    "trelm-adopt: suggested for CMakeLists.txt: trelm_add_headers(<target> src/idna.c src/strscpy.c src/strtok.c "
    "src/uv-common.c), with find_package(trelm REQUIRED) (doc/cmake.md)",
    "trelm-adopt: suggested for Makefile.am: TRELM_SECTIONS = src/idna.c src/strscpy.c src/strtok.c src/uv-common.c, "
    "BUILT_SOURCES = $(TRELM_HPP), EXTRA_DIST = $(TRELM_HPP) and a line @TRELM_RULES@ (doc/autotools.md)",
    summary(4, 6),
]
ZLIB_PAIRS = {"inffast.h": "inffast.c", "inflate.h": "inflate.c", "inftrees.h": "inftrees.c", "zutil.h": "zutil.c"}
INIH_PAIRS = {"ini.h": "ini.c", "cpp/INIReader.h": "cpp/INIReader.cpp"}

FIXTURE_CASES = [
    # CMake and automake, through the build's compile commands; a moved header
    # (uv-common.h) that includes another (strscpy.h).
    Case("libuv, with -p", {}, fixture="libuv", args=["-p", "../build", "src"], status=1,
         stderr=LIBUV_SAYS, moved=fixture_moved("libuv", LIBUV_PAIRS),
         commands=[{"directory": "TREE", "file": s, "arguments": ["cc"] + LIBUV_FLAGS + ["-c", s]}
                   for s in fixture_sources("libuv", r"\.c$")],
         compile=[C89[:2] + LIBUV_FLAGS + [s]
                  for s in fixture_sources("libuv", r"\.c$")]),
    Case("libuv, without -p", {}, fixture="libuv", args=["src"], status=1,
         stderr=LIBUV_SAYS, moved=fixture_moved("libuv", LIBUV_PAIRS)),
    # A configure and Makefile project in C89.
    Case("zlib", {}, fixture="zlib", status=1,
         stderr=["trelm-adopt: gzguts.h: no source of its stem beside it; left as it is",
                 "trelm-adopt: inffixed.h: no source of its stem beside it; left as it is",
                 "trelm-adopt: zconf.h: no source of its stem beside it; left as it is",
                 "trelm-adopt: zlib.h: no source of its stem beside it; left as it is",
                 "trelm-adopt: Makefile.in:397: names inffast.h, whose text is now in inffast.c; trelm makes inffast.HPP",
                 "trelm-adopt: Makefile.in:397: names inflate.h, whose text is now in inflate.c; trelm makes inflate.HPP",
                 "trelm-adopt: Makefile.in:397: names inftrees.h, whose text is now in inftrees.c; trelm makes inftrees.HPP",
                 "trelm-adopt: Makefile.in:392: names zutil.h, whose text is now in zutil.c; trelm makes zutil.HPP",
                 "trelm-adopt: suggested for Makefile.in: TRELM_SOURCES := inffast.c inflate.c inftrees.c zutil.c, then "
                 "include trelm.mk and make the objects need $(TRELM_HEADERS) (doc/make.md)",
                 summary(4, 8)],
         moved=fixture_moved("zlib", ZLIB_PAIRS),
         compile=[C89 + [s] for s in fixture_sources("zlib", r"\.c$")]),
    # Meson, whose headers are installed: they move only with --forward.
    Case("inih, without --forward", {}, fixture="inih", status=1,
         stderr=["trelm-adopt: cpp/INIReader.h: meson.build installs it; moved only with --forward",
                 "trelm-adopt: ini.h: meson.build installs it; moved only with --forward", summary(0, 2)]),
    Case("inih, with --forward", {}, fixture="inih", args=["--forward", "."],
         stderr=["trelm-adopt: cpp/INIReader.h: meson.build installs it; it stays as a line that includes "
                 "INIReader.HPP, which is to be installed beside it",
                 "trelm-adopt: ini.h: meson.build installs it; it stays as a line that includes ini.HPP, "
                 "which is to be installed beside it",
                 "trelm-adopt: meson.build:127: names INIReader.h, whose text is now in cpp/INIReader.cpp; "
                 "trelm makes INIReader.HPP",
                 "trelm-adopt: meson.build:87: names ini.h, whose text is now in ini.c; trelm makes ini.HPP",
                 "trelm-adopt: suggested for meson.build: a custom_target that runs trelm-step with --outputs "
                 "and the headers of cpp/INIReader.cpp ini.c (doc/meson.md)",
                 summary(2, 2)],
         moved=fixture_moved("inih", INIH_PAIRS),
         sources={"ini.h": b'#include "ini.HPP"\n', "cpp/INIReader.h": b'#include "INIReader.HPP"\n'},
         compile=[C89 + ["ini.c"], C89 + ["examples/ini_dump.c"], CXX + ["cpp/INIReader.cpp"],
                  CXX + ["examples/INIReaderExample.cpp"],
                  # What another project that includes the installed header gets.
                  C89 + ["-x", "c", "ini.h"]]),
]


class Fixtures(Table):
    def test_cases(self):
        for case in FIXTURE_CASES:
            with self.subTest(case.name):
                self.run_case(case)

    test_left = test_hard_links_are_left = test_installed_moves_with_forward = None
    test_clang_format_sees_the_own_include_first = None


@unittest.skipUnless(harness.windows(), "the Windows build's names")
class WindowsNames(unittest.TestCase):
    """Under Wine, where the tree is Z: and a compile command's folders
    start from a drive's root."""

    def test_a_drive_root_is_absolute(self):
        top = fresh_folder(self)
        tree = make_tree(top, dict(pair("x", "lib/"), **{
            "app/main.c": b"#include <x.h>\nint main(void) { return x_count(); }\n"}))
        drive = "Z:" + tree
        os.mkdir(os.path.join(top, "build"))
        with open(os.path.join(top, "build", "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump([{"directory": drive, "file": "app/main.c",
                        "arguments": ["cc", "-I" + drive + "/lib", "-c", "app/main.c"]},
                       {"directory": drive.replace("/", "\\"), "file": drive + "/lib/x.c",
                        "arguments": ["cc", "-c", "lib/x.c"]}], f)
        r = run_adopt(tree, "-p", "../build", "lib")
        self.assertEqual(r.stderr.decode().replace("\r", "").splitlines(), [summary(1, 1)])
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"\n-#include <x.h>\n+#include <x.HPP>\n", r.stdout.replace(b"\r", b""))


if __name__ == "__main__":
    harness.setup_programs(windows_only=harness.windows())
    if harness.windows():
        sys.argv[1:1] = ["WindowsNames"]
    unittest.main(argv=sys.argv, verbosity=2)
