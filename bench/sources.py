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
