#!/usr/bin/env python3
"""Writes the headers of sources with trelm, for a Meson custom_target.

    trelm_header.py TRELM PRIVATE_DIR SOURCE... HEADER...

Run it with the Python that Meson found, import('python').find_installation(),
rather than through the "#!" line, whose env may find a slower python3 first.

There are as many HEADERs as SOURCEs, in the same order: the declared
outputs.  trelm writes a header beside its source, so each source gets a
symbolic link in PRIVATE_DIR (the target's @PRIVATE_DIR@), kept from run to
run, and trelm runs there, once over all of them; the source tree is only
read.  A header is then copied to its
output only when its bytes changed, so that Ninja, which looks at a custom
target's outputs again after it ran, recompiles what includes the header
only then.  trelm reports a section it cannot use on standard error and
still exits with 0: any report fails the target.  A header beside the
source that differs from the section fails it too, as it would shadow the
output for #include "x.HPP" from that directory; on any failure no output
is touched, so the next build runs the target again.
"""

import os
import sys


def header_name(path):
    """trelm's rule: the file name's extension replaced by .HPP, or .HPP appended."""
    head, name = os.path.split(path)
    dot = name.rfind(".")
    return os.path.join(head, (name[:dot] if dot >= 0 else name) + ".HPP")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def link(source, name):
    """Makes name a symbolic link to source, or a copy where links cannot be made."""
    target = os.path.abspath(source)
    try:
        current = os.readlink(name)
    except OSError:
        current = None
    if current == target:
        return
    if os.path.lexists(name):
        os.remove(name)
    try:
        os.symlink(target, name)
    except OSError:
        import shutil
        shutil.copyfile(source, name)


def run_trelm(trelm, args, cwd):
    """Runs trelm in cwd, its standard output dropped; gives its exit status
    and what it wrote on standard error.  posix_spawn spares the start-up of
    the subprocess module, as long again as the rest of a step."""
    if not hasattr(os, "posix_spawn"):
        import subprocess
        proc = subprocess.run([trelm] + args, cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        return proc.returncode, proc.stderr
    here = os.getcwd()
    read_end, write_end = os.pipe()
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.chdir(cwd)
        pid = os.posix_spawn(trelm, [trelm] + args, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null, 1),
                                           (os.POSIX_SPAWN_DUP2, write_end, 2)])
    finally:
        os.chdir(here)
        os.close(write_end)
        os.close(null)
    with os.fdopen(read_end, "rb") as f:
        report = f.read()
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), report


def main(argv):
    if len(argv) < 5 or (len(argv) - 3) % 2:
        sys.exit(__doc__.strip())
    me = os.path.basename(argv[0])
    trelm, private_dir = argv[1], os.path.abspath(argv[2])
    pairs = len(argv) - 3
    sources, headers = argv[3:3 + pairs // 2], argv[3 + pairs // 2:]
    # A link to each source, in a folder of its own only where two sources
    # share a name.
    copies = []
    taken = {}
    made = set()
    for source in sources:
        name = os.path.basename(source)
        taken[name] = taken.get(name, -1) + 1
        folder = os.path.join(private_dir, str(taken[name]))
        if folder not in made:
            os.makedirs(folder, exist_ok=True)
            made.add(folder)
        copy = os.path.join(folder, name)
        link(source, copy)
        copies.append(copy)
    status, report = run_trelm(trelm, copies, private_dir)
    if status != 0 or report:
        # The copies' names mean nothing to the user; the source's do.
        report = report.decode(errors="replace")
        named = []
        for source, copy in zip(sources, copies):
            if '"%s"' % copy in report:
                report = report.replace('"%s"' % copy, '"%s"' % source)
                named.append(source)
        sys.stderr.write(report)
        if named:
            sys.stderr.write("%s: trelm reported a problem with %s, so %s not up to date\n"
                             % (me, ", ".join(named),
                                "its header is" if len(named) == 1 else "their headers are"))
        elif report:
            sys.stderr.write("%s: trelm reported a problem, so the headers of this step are not "
                             "up to date\n" % me)
        else:
            sys.stderr.write("%s: trelm failed with exit status %d and no report, so the headers "
                             "of this step are not up to date\n" % (me, status))
        return 1
    texts = [read(header_name(copy)) for copy in copies]
    status = 0
    for source, text, header in zip(sources, texts, headers):
        in_tree = header_name(source)
        beside = read(in_tree)
        if beside is not None and beside != text:
            sys.stderr.write("%s: %s differs from the section of %s and would be included in place "
                             "of %s; remove it\n" % (me, in_tree, source, header))
            status = 1
    if status:
        return status
    for text, header in zip(texts, headers):
        if read(header) != text:
            new = header + ".new"
            with open(new, "wb") as f:
                f.write(text)
            os.replace(new, header)
    return 0

if __name__ == "__main__":
    sys.exit(main(sys.argv))
