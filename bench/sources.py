"""The small sources that bench/run's workloads and the generated projects
of bench/builds.py are made of."""

import os


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def small_sources(folder, count):
    """`count` sources of 20 declarations each, with their equal headers."""
    os.mkdir(folder)
    names = []
    for i in range(count):
        decls = b"".join(b"int unit%05d_function%02d(int argument);\n" % (i, j)
                         for j in range(20))
        name = "unit%05d.cpp" % i
        write(os.path.join(folder, name),
              b"#include \"unit%05d.HPP\"\n#if 0 // $HPP:Start\n" % i + decls
              + b"#endif // $HPP:End\n"
              b"int unit%05d_function00(int argument) { return argument; }\n" % i)
        write(os.path.join(folder, "unit%05d.HPP" % i), decls)
        names.append(name)
    return names


def tree_sources(count, folders):
    """The sources of a generated tree of `count` sources in `folders`
    folders, as (folder, name, index) in order: f000/u00000.cpp first."""
    per = count // folders
    return [("f%03d" % (i // per), "u%05d.cpp" % i, i) for i in range(per * folders)]


def header_name(kind, index, folder):
    """The header of source `index` as sources include it: the header trelm
    makes from its section, or the plain header beside it."""
    return "%s/u%05d.%s" % (folder, index, "HPP" if kind == "trelm" else "hpp")


def scale_tree(root, kind, count, folders):
    """A tree of C++ sources in folders, of one of two kinds alike but for
    where each header comes from: "trelm", each header a section in its
    source; "plain", x.hpp beside x.cpp.  Each source includes its own
    header and those of three sources in the next three folders, so each
    header has four includers; main.cpp includes the first one.  The build
    files are bench/projects.py's.  Gives tree_sources()."""
    units = tree_sources(count, folders)
    per = len(units) // folders
    for folder in sorted({f for f, _, _ in units}):
        os.makedirs(os.path.join(root, folder))
    for folder, name, i in units:
        included = [units[(i + k * per) % len(units)] for k in (1, 2, 3)]
        includes = b"".join(b'#include "%s"\n' % header_name(kind, j, f).encode()
                            for f, _, j in [(folder, name, i)] + included)
        decls = unit_section(i, 0)
        body = b"int u%05d_f(int x) { return x + 0; }\n" % i
        if kind == "trelm":
            write(os.path.join(root, folder, name),
                  includes + b"#if 0 // $HPP:Start\n" + decls + b"#endif // $HPP:End\n" + body)
        else:
            write(os.path.join(root, folder, name), includes + body)
            write(os.path.join(root, folder, "u%05d.hpp" % i), decls)
    write(os.path.join(root, "main.cpp"),
          b'#include "%s"\nint main() { return u00000_f(0); }\n'
          % header_name(kind, 0, units[0][0]).encode())
    return units


def unit_section(index, extra):
    """The declarations of unit `index`'s header, with `extra` more."""
    return (b"#pragma once\nint u%05d_f(int x);\n" % index
            + b"".join(b"int u%05d_g%d(int x);\n" % (index, n) for n in range(extra)))


def edit_unit(root, kind, folder, index, where, n):
    """The n-th edit of a unit: "outside" changes its function's body,
    "section" adds a declaration to its header (in the section, or in the
    plain header)."""
    source = os.path.join(root, folder, "u%05d.cpp" % index)
    with open(source, "rb") as f:
        text = f.read()
    if where == "outside":
        start = text.index(b"{ return x + ")
        end = text.index(b"; }", start)
        write(source, text[:start] + b"{ return x + %d" % n + text[end:])
    elif kind == "trelm":
        start = text.index(b"#if 0 // $HPP:Start\n") + len(b"#if 0 // $HPP:Start\n")
        end = text.index(b"#endif // $HPP:End\n")
        write(source, text[:start] + unit_section(index, n) + text[end:])
    else:
        write(os.path.join(root, folder, "u%05d.hpp" % index), unit_section(index, n))
