"""The build files of bench/scale's generated trees, one function per build
system, for both kinds of tree of bench/sources.py's scale_tree: "trelm",
whose headers are sections, and "plain", whose headers are files.

Each system's trelm form is the one its page documents, read where it can
be from the files that page shows, so that the workload follows when that
form changes: the Makefile of examples/make (doc/make.md), the Meson files
of tests/integration/consumer-c (doc/meson.md), the WORKSPACE, .bazelrc and
package of tests/bazel/consumer (doc/bazel.md).  The plain form is the same
build without trelm's part."""

import os
import re
import sys

from sources import write

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read(path):
    with open(os.path.join(ROOT, path)) as f:
        return f.read()


def found(text, pattern, where):
    """The first match of `pattern` in `text`, or a stop that names the file
    whose form bench/projects.py no longer recognises."""
    match = re.search(pattern, text, re.M | re.S)
    if not match:
        sys.exit("bench/scale: %s no longer holds what bench/projects.py takes from it (%s): "
                 "update bench/projects.py" % (where, pattern))
    return match


def folders_of(units):
    folders = []
    for folder, _, _ in units:
        if not folders or folders[-1] != folder:
            folders.append(folder)
    return folders


def by_folder(units):
    groups = {}
    for folder, name, index in units:
        groups.setdefault(folder, []).append((name, index))
    return groups


def neighbours(folders, k):
    """The three folders after folders[k], whose headers its sources include."""
    return [folders[(k + d) % len(folders)] for d in (1, 2, 3)]


# CMake, as doc/cmake.md shows it: a library per folder, its sections
# declared with trelm_add_headers, trelm found with find_package.
def cmake(root, kind, units):
    folders = folders_of(units)
    for folder, names in by_folder(units).items():
        listed = " ".join(n for n, _ in names)
        text = "add_library(%s STATIC %s)\n" % (folder, listed)
        if kind == "trelm":
            text += "trelm_add_headers(%s %s)\n" % (folder, listed)
        write(os.path.join(root, folder, "CMakeLists.txt"), text.encode())
    write(os.path.join(root, "CMakeLists.txt"), (
        "cmake_minimum_required(VERSION 3.21)\nproject(scale LANGUAGES CXX)\n"
        + ("find_package(trelm REQUIRED)\n" if kind == "trelm" else "")
        + "include_directories(${CMAKE_CURRENT_SOURCE_DIR})\n"
        + "".join("add_subdirectory(%s)\n" % f for f in folders)
        + "add_executable(app main.cpp)\ntarget_link_libraries(app PRIVATE %s)\n"
        % " ".join(folders)).encode())


# GNU make, as examples/make/Makefile is written: its trelm lines (the
# TRELM_SOURCES line through the include of trelm.mk) and its rule for the
# objects, with the sources of each Makefile.
def make_parts():
    example = read("examples/make/Makefile")
    where = "examples/make/Makefile"
    head = found(example, r"^TRELM_SOURCES :=.*?^include [^\n]*\$\(TRELM_MK\)\)?\n", where).group(0)
    rule = found(example, r"^\$\(objects\):[^\n]*\n(\t[^\n]*\n)+", where).group(0)
    found(example, r"^-include \$\(objects:\.o=\.d\)$", where)
    plain_rule = re.sub(r" \|[^\n]*", "", rule, count=1)
    return head, rule, plain_rule


def makefile(kind, trelm_sources, body, objects, rule_parts):
    head, rule, plain_rule = rule_parts
    text = ""
    if kind == "trelm":
        text += re.sub(r"^TRELM_SOURCES :=.*$", lambda _: "TRELM_SOURCES := " + " ".join(trelm_sources),
                       head, count=1, flags=re.M)
    text += "objects := %s\n" % " ".join(objects) + body
    text += (rule if kind == "trelm" else plain_rule) + "-include $(objects:.o=.d)\n"
    return text


def make_recursive(root, kind, units):
    """doc/make.md's "many folders": a Makefile per folder, whose
    TRELM_SOURCES names the sources of every header it uses, from its own
    folder; the top one runs them and links."""
    parts = make_parts()
    folders = folders_of(units)
    groups = by_folder(units)
    for k, folder in enumerate(folders):
        names = [n for n, _ in groups[folder]]
        used = names + ["../%s/%s" % (f, n) for f in neighbours(folders, k) for n, _ in groups[f]]
        body = ("CPPFLAGS := -I..\nlib.a: $(objects)\n\t$(AR) rcs $@ $^\n")
        write(os.path.join(root, folder, "Makefile"),
              makefile(kind, used, body, [n[:-4] + ".o" for n in names], parts).encode())
    first = "%s/%s" % (folders[0], groups[folders[0]][0][0])
    body = ("CPPFLAGS := -I.\nfolders := %s\nlibs := $(addsuffix /lib.a,$(folders))\n"
            "app: main.o $(libs)\n\t$(CXX) -o $@ main.o $(libs)\n"
            "$(libs): %%/lib.a: %% ;\n$(folders):\n\t+$(MAKE) -C $@\n.PHONY: $(folders)\n"
            % " ".join(folders))
    write(os.path.join(root, "Makefile"), makefile(kind, [first], body, ["main.o"], parts).encode())


def make_one(root, kind, units):
    """One Makefile for the whole tree, TRELM_SOURCES holding every source."""
    sources = ["%s/%s" % (f, n) for f, n, _ in units]
    body = "CPPFLAGS := -I.\napp: $(objects)\n\t$(CXX) -o $@ $^\n"
    write(os.path.join(root, "Makefile"),
          makefile(kind, sources, body, [s[:-4] + ".o" for s in sources] + ["main.o"],
                   make_parts()).encode())


# Meson, as tests/integration/consumer-c is written (doc/meson.md): the top
# file's trelm lines, and for each folder the step of lib/common/meson.build
# with its run_command and dependency.  The libraries come in the top file,
# after every folder's dependency is known, since the last folders include
# the first ones' headers.
def meson(root, kind, units):
    top = read("tests/integration/consumer-c/meson.build")
    where = "tests/integration/consumer-c/meson.build"
    trelm_lines = found(top, r"^trelm = find_program\('trelm'\).*?^trelm_now \+= [^\n]*\n",
                        where).group(0)
    where = "tests/integration/consumer-c/lib/common/meson.build"
    step = read("tests/integration/consumer-c/lib/common/meson.build")
    step = step[found(step, r"^common_headers = custom_target\(", where).start():]
    step = step[:found(step, r"^libcommon = static_library\(", where).start()]
    for token in ("input: ['pool.c', 'error.c']", "output: ['pool.HPP', 'error.HPP']",
                  "common_dep = declare_dependency("):
        if token not in step:
            sys.exit("bench/scale: %s no longer holds %s: update bench/projects.py"
                     % (where, token))
    run = found(step, r"^run_command\(trelm_now, .*?check: false\)\n", where)
    folders = folders_of(units)
    groups = by_folder(units)
    for folder in folders:
        names = [n for n, _ in groups[folder]]
        quoted = lambda items: "[%s]" % ", ".join("'%s'" % i for i in items)
        text = "%s_sources = files(%s)\n" % (folder, quoted(names)[1:-1])
        if kind == "trelm":
            headers = [n[:-4] + ".HPP" for n in names]
            ours = (step[:run.start()]
                    + "run_command(trelm_now, %s, '--', %s, check: false)\n" % (
                        ", ".join("meson.current_build_dir() / '%s'" % h for h in headers),
                        ", ".join("':%s'" % n for n in names))
                    + step[run.end():])
            ours = (ours.replace("input: ['pool.c', 'error.c']", "input: " + quoted(names))
                    .replace("output: ['pool.HPP', 'error.HPP']", "output: " + quoted(headers))
                    .replace("common_headers", folder + "_headers")
                    .replace("common_dep", folder + "_dep"))
            text += ours
        write(os.path.join(root, folder, "meson.build"), text.encode())
    deps = lambda k: "[%s]" % ", ".join(f + "_dep" for f in [folders[k]] + neighbours(folders, k))
    text = ("project('scale', 'cpp', meson_version: '>=0.51')\n"
            + (trelm_lines if kind == "trelm" else "")
            + "inc = include_directories('.')\n"
            + "".join("subdir('%s')\n" % f for f in folders)
            + "libs = []\n"
            + "".join("libs += static_library('%s', %s_sources, include_directories: inc%s)\n"
                      % (f, f, ", dependencies: " + deps(k) if kind == "trelm" else "")
                      for k, f in enumerate(folders))
            + "executable('app', 'main.cpp', include_directories: inc, link_with: libs%s)\n"
            % (", dependencies: %s_dep" % folders[0] if kind == "trelm" else ""))
    write(os.path.join(root, "meson.build"), text.encode())


# Bazel, as tests/bazel/consumer is written (doc/bazel.md): its WORKSPACE
# with this tree for trelm's, its .bazelrc, and a trelm_header per source
# loaded as its package loads it.  Each folder is a library of its headers
# and one of its sources, which uses the next three folders' headers (a
# library of every folder would make a cycle).
def bazel(root, kind, units):
    workspace = read("tests/bazel/consumer/WORKSPACE.bazel")
    if "third_party/trelm" not in workspace:
        sys.exit("bench/scale: tests/bazel/consumer/WORKSPACE.bazel names no third_party/trelm: "
                 "update bench/projects.py")
    write(os.path.join(root, "WORKSPACE.bazel"),
          workspace.replace("third_party/trelm", ROOT).encode())
    write(os.path.join(root, ".bazelrc"), read("tests/bazel/consumer/.bazelrc").encode())
    where = "tests/bazel/consumer/lib/BUILD.bazel"
    load = found(read(where), r"^load\([^\n]*trelm_header[^\n]*\)\n", where).group(0)
    folders = folders_of(units)
    groups = by_folder(units)
    for k, folder in enumerate(folders):
        names = [n for n, _ in groups[folder]]
        if kind == "trelm":
            text = load + "".join('trelm_header(name = "%s_hpp", src = "%s")\n' % (n[:-4], n)
                                  for n in names)
            hdrs = ", ".join('":%s_hpp"' % n[:-4] for n in names)
        else:
            text = ""
            hdrs = ", ".join('"%s.hpp"' % n[:-4] for n in names)
        text += ('cc_library(name = "headers", hdrs = [%s], visibility = ["//visibility:public"])\n'
                 'cc_library(name = "%s", srcs = [%s], deps = [":headers", %s],\n'
                 '    visibility = ["//visibility:public"])\n'
                 % (hdrs, folder, ", ".join('"%s"' % n for n in names),
                    ", ".join('"//%s:headers"' % f for f in neighbours(folders, k))))
        write(os.path.join(root, folder, "BUILD.bazel"), text.encode())
    write(os.path.join(root, "BUILD.bazel"), (
        'cc_binary(name = "app", srcs = ["main.cpp"], deps = ["//%s:headers", %s])\n'
        % (folders[0], ", ".join('"//%s"' % f for f in folders))).encode())


SYSTEMS = {
    "cmake": cmake,
    "make-recursive": make_recursive,
    "make-one": make_one,
    "meson": meson,
    "bazel": bazel,
}
