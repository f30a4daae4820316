"""What trelm removes: only a file it can tell it made.

A killed run leaves its scratch file, or the copy beside a header on another
file system; the next run that meets it removes it.  Everything else found
at one of trelm's names stays as it is: an argument of the run, a file at a
name that had to be cut short, what a link there leads to, a file without
trelm's mark (Windows).  And a run that reports nothing leaves nothing of
its own behind.
"""

import fcntl
import os
import subprocess
import time

from harness import (BANNER, CANT_CREATE, SCRATCH, WINDOWS, TrelmCase, main, mark_as_trelms,
                     posix_only, section, windows_only)
from test_under_change import strace, strace_missing

OLD = 1_000_000_000
USERS = b"a user's own file\n"


def on_disk(text):
    """The bytes trelm writes for text: CR LF line ends on Windows."""
    return text.replace(b"\n", b"\r\n") if WINDOWS else text


def header_would_overwrite(arg):
    return b'Header would overwrite source file "%s"\n' % os.fsencode(arg)


class ArgumentsAndLinks(TrelmCase):
    def test_an_argument_at_the_scratch_name_is_kept(self):
        # Marked as trelm's own, so that only its being an argument keeps it.
        self.write("a.cpp", section(b"int a;\n"))
        self.write(SCRATCH, USERS, mtime=OLD)
        mark_as_trelms(self.path(SCRATCH))
        before = self.identity(SCRATCH)
        r = self.run_trelm("a.cpp", SCRATCH)
        self.assertRun(r, 2, CANT_CREATE + CANT_CREATE)
        self.assertEqual((self.read(SCRATCH), self.identity(SCRATCH)), (USERS, before))
        self.assertEqual(self.files(), ["KWEBO.$$$", "a.cpp"])

    def test_a_link_at_the_scratch_name_is_kept_with_what_it_leads_to(self):
        for target in ["../v/important", "a.HPP"]:
            with self.subTest(target), self.fresh_dir():
                self.write("w/a.cpp", section(b"int a;\n"))
                self.write("w/a.HPP", b"int old;\n", mtime=OLD)
                self.write("v/important", USERS, mtime=OLD)
                os.symlink(target, self.path("w/" + SCRATCH))
                kept = {name: (self.read(name), self.identity(name))
                        for name in ["v/important", "w/a.HPP"]}
                r = self.run_trelm("a.cpp", cwd=self.path("w"))
                self.assertRun(r, 1, CANT_CREATE)
                self.assertEqual({name: (self.read(name), self.identity(name)) for name in kept},
                                 kept)
                self.assertEqual(os.readlink(self.path("w/" + SCRATCH)), target)

    def test_a_header_that_is_another_name_of_the_source(self):
        for kind in ["hard link", "symbolic link"]:
            with self.subTest(kind), self.fresh_dir():
                self.write("io.cpp", section(b"int a;\n"), mtime=OLD)
                if kind == "hard link":
                    os.link(self.path("io.cpp"), self.path("io.HPP"))
                else:
                    os.symlink("io.cpp", self.path("io.HPP"))
                source = (self.read("io.cpp"), self.identity("io.cpp"))
                header = self.identity("io.HPP")
                r = self.run_trelm("io.cpp")
                self.assertRun(r, 1, header_would_overwrite("io.cpp"))
                self.assertEqual((self.read("io.cpp"), self.identity("io.cpp")), source)
                self.assertEqual(self.identity("io.HPP"), header)
                self.assertEqual(self.files(), ["io.HPP", "io.cpp"])


@posix_only("mounts")
class FilesOnTwoFileSystems(TrelmCase):
    def mount_tmpfs(self):
        self.need_root("to mount file systems of the case's own")
        top = self.new_dir()
        made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "trelm-test", top],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if made.returncode != 0:
            self.skipTest("mount -t tmpfs: " + made.stderr.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", top])
        return top

    def test_one_inode_number_on_two_file_systems_is_two_files(self):
        # A killed run's leftover and an argument, each the first file of
        # a fresh tmpfs, share an inode number: the leftover is no argument.
        run_dir = self.mount_tmpfs()
        other = self.mount_tmpfs()
        with open(os.path.join(run_dir, SCRATCH), "wb") as f:
            f.write(b"left by a killed run\n")
        arg = os.path.join(other, "io.cpp")
        with open(arg, "wb") as f:
            f.write(section(b"int a;\n"))
        if os.stat(arg).st_ino != os.stat(os.path.join(run_dir, SCRATCH)).st_ino:
            self.skipTest("the two tmpfs gave their first files different inode numbers")
        r = self.run_trelm(arg, cwd=run_dir)
        self.assertRun(r, 0)
        with open(os.path.join(other, "io.HPP"), "rb") as f:
            self.assertEqual(f.read(), b"int a;\n")
        self.assertEqual(os.listdir(run_dir), [])


class CopiesBesideTheHeader(TrelmCase):
    """The copy that trelm renames over a header on another file system."""

    def test_a_name_cut_short_is_never_taken_for_a_leftover(self):
        shm = self.other_file_system_dir()
        stem = "a" * 245
        # The copy's name of each header would be cut to <stem>.trelm-new,
        # which is here the source itself, or a file of its own.
        for source, other in [(stem + ".trelm-new", None),
                              (stem + "XY.cpp", stem + ".trelm-new")]:
            with self.subTest(source=source[240:], other=other and other[240:]):
                for name in os.listdir(shm):
                    os.unlink(os.path.join(shm, name))
                arg = os.path.join(shm, source)
                with open(arg, "wb") as f:
                    f.write(section(b"int a;\n"))
                kept = {}
                if other:
                    with open(os.path.join(shm, other), "wb") as f:
                        f.write(USERS)
                for name in [source, other]:
                    if name:
                        st = os.stat(os.path.join(shm, name))
                        with open(os.path.join(shm, name), "rb") as f:
                            kept[name] = (f.read(), st.st_ino, st.st_mtime_ns)
                r = self.run_trelm(arg)
                self.assertRun(r, 0)
                for name, (data, ino, mtime) in kept.items():
                    st = os.stat(os.path.join(shm, name))
                    with open(os.path.join(shm, name), "rb") as f:
                        self.assertEqual((f.read(), st.st_ino, st.st_mtime_ns), (data, ino, mtime))
                header = os.path.splitext(source)[0] + ".HPP"
                with open(os.path.join(shm, header), "rb") as f:
                    self.assertEqual(f.read(), on_disk(b"int a;\n"))
                self.assertEqual(sorted(os.listdir(shm)), sorted(list(kept) + [header]))
                self.assertNoScratch()

    @posix_only("process ids: the run's own is known before it starts")
    def test_a_fresh_name_cut_short_that_is_taken_stays(self):
        # The first fresh name the run would give its copy already holds a
        # user's file: it is never waited on nor taken for a leftover.
        shm = self.other_file_system_dir()
        name_max = os.pathconf(shm, "PC_NAME_MAX")
        stem = "b" * (name_max - 4)
        arg = os.path.join(shm, stem + ".cpp")
        with open(arg, "wb") as f:
            f.write(section(b"int b;\n"))

        def users_file_at_the_first_fresh_name():
            # In the child, just before trelm takes its place, with its pid.
            fresh = ".trelm-%d-0" % os.getpid()
            with open(os.path.join(shm, (stem + ".HPP")[:name_max - len(fresh)] + fresh), "wb") as f:
                f.write(USERS)

        r = self.run_trelm(arg, preexec_fn=users_file_at_the_first_fresh_name)
        self.assertRun(r, 0)
        taken = [n for n in os.listdir(shm) if n.endswith("-0") and ".trelm-" in n]
        self.assertEqual(len(taken), 1, os.listdir(shm))
        with open(os.path.join(shm, taken[0]), "rb") as f:
            self.assertEqual(f.read(), USERS)
        with open(os.path.join(shm, stem + ".HPP"), "rb") as f:
            self.assertEqual(f.read(), b"int b;\n")
        self.assertEqual(sorted(os.listdir(shm)), sorted([stem + ".HPP", stem + ".cpp", taken[0]]))
        self.assertNoScratch()

    def test_a_leftover_copy_goes_with_the_next_run_on_its_header(self):
        shm = self.other_file_system_dir()
        # (where trelm runs, is the header already equal, marked as trelm's)
        for cwd, equal, marked in [(self.dir, True, True), (self.dir, False, True),
                                   (shm, True, True), (shm, False, True),
                                   (self.dir, True, False)]:
            if not marked and not WINDOWS:
                continue
            with self.subTest(cwd="header's own" if cwd == shm else "another file system",
                              equal=equal, marked=marked):
                for name in os.listdir(shm):
                    os.unlink(os.path.join(shm, name))
                with open(os.path.join(shm, "io.cpp"), "wb") as f:
                    f.write(section(b"int a;\n"))
                header = os.path.join(shm, "io.HPP")
                with open(header, "wb") as f:
                    f.write(on_disk(b"int a;\n" if equal else b"int old;\n"))
                os.utime(header, (OLD, OLD))
                copy = header + ".trelm-new"
                with open(copy, "wb") as f:
                    f.write(b"int half")
                if marked:
                    mark_as_trelms(copy)
                before = os.stat(header)
                r = self.run_trelm(os.path.join(shm, "io.cpp"), cwd=cwd)
                self.assertRun(r, 0)
                with open(header, "rb") as f:
                    self.assertEqual(f.read(), on_disk(b"int a;\n"))
                after = os.stat(header)
                self.assertEqual((after.st_ino, after.st_mtime_ns) ==
                                 (before.st_ino, before.st_mtime_ns), equal)
                self.assertEqual(os.path.exists(copy), not marked)
                self.assertNoScratch(cwd)


@windows_only("trelm's mark and Wine's locks")
class WindowsLeftovers(TrelmCase):
    def test_a_file_without_the_mark_is_no_leftover(self):
        # The mark is both attributes: either one alone is a user's file,
        # as Wine keeps them (in user.DOSATTRIB).
        for attributes in [None, b"0x2", b"0x4"]:
            with self.subTest(attributes=attributes), self.fresh_dir():
                self.write("a.cpp", section(b"int a;\n"))
                self.write(SCRATCH, USERS, mtime=OLD)
                if attributes:
                    os.setxattr(self.path(SCRATCH), "user.DOSATTRIB", attributes)
                before = self.identity(SCRATCH)
                r = self.run_trelm("a.cpp")
                self.assertRun(r, 1, CANT_CREATE)
                self.assertEqual((self.read(SCRATCH), self.identity(SCRATCH)), (USERS, before))
                self.assertEqual(self.files(), ["KWEBO.$$$", "a.cpp"])

    def test_an_empty_file_without_the_mark_is_a_leftover(self):
        # Wine marks a file only after it has made it: a run killed in
        # between leaves it empty and unmarked, at the scratch name or beside
        # a header on another file system.  It holds nothing to lose.
        shm = self.other_file_system_dir()
        for source, leftover in [(self.path("a.cpp"), self.path(SCRATCH)),
                                 (os.path.join(shm, "a.cpp"), os.path.join(shm, "a.HPP.trelm-new"))]:
            with self.subTest(leftover):
                with open(source, "wb") as f:
                    f.write(section(b"int a;\n"))
                open(leftover, "wb").close()
                r = self.run_trelm(source)
                self.assertRun(r, 0)
                folder = os.path.dirname(source)
                with open(os.path.join(folder, "a.HPP"), "rb") as f:
                    self.assertEqual(f.read(), on_disk(b"int a;\n"))
                self.assertEqual(sorted(os.listdir(folder)), ["a.HPP", "a.cpp"])
                for name in ["a.cpp", "a.HPP"]:
                    os.unlink(os.path.join(folder, name))

    def test_an_empty_file_with_another_name_is_no_leftover(self):
        # A second name makes it a user's link, whatever it holds.
        self.write("a.cpp", section(b"int a;\n"))
        self.write("keep", b"", mtime=OLD)
        os.link(self.path("keep"), self.path(SCRATCH))
        before = self.identity("keep")
        r = self.run_trelm("a.cpp")
        self.assertRun(r, 1, CANT_CREATE)
        self.assertEqual((self.identity(SCRATCH), self.identity("keep")), (before, before))
        self.assertEqual(self.files(), ["KWEBO.$$$", "a.cpp", "keep"])

    def test_headers_carry_no_mark(self):
        shm = self.other_file_system_dir()
        for source in [self.path("a.cpp"), os.path.join(shm, "b.cpp")]:
            with self.subTest(source), open(source, "wb") as f:
                f.write(section(b"int a;\n"))
        r = self.run_trelm("a.cpp", os.path.join(shm, "b.cpp"))
        self.assertRun(r, 0)
        for header in [self.path("a.HPP"), os.path.join(shm, "b.HPP")]:
            with self.subTest(header):
                self.assertNotIn("user.DOSATTRIB", os.listxattr(header))

    def test_a_lock_held_outside_this_wine_prefix_is_waited_for(self):
        # Wine turns trelm's lock into a Unix record lock: one held by
        # another Wine prefix (another user's Wine) looks like this one.
        self.write("a.cpp", section(b"int a;\n"))
        self.write(SCRATCH, b"another run's section, half written\n")
        mark_as_trelms(self.path(SCRATCH))
        with open(self.path(SCRATCH), "r+b") as held:
            fcntl.lockf(held, fcntl.LOCK_EX)
            p = self.start_trelm("a.cpp", stdout=subprocess.PIPE)
            time.sleep(3)
            self.assertIsNone(p.proc.poll(), "trelm did not wait for the lock")
            self.assertTrue(os.path.exists(self.path(SCRATCH)), "a locked scratch was removed")
            self.assertFalse(os.path.exists(self.path("a.HPP")))
            fcntl.lockf(held, fcntl.LOCK_UN)
        out, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, out.replace(b"\r\n", b"\n"), err), (0, BANNER, b""))
        self.assertEqual(self.read("a.HPP"), on_disk(b"int a;\n"))
        self.assertNoScratch()


@posix_only("strace strikes trelm's calls")
class OwnFilesGoWithTheRun(TrelmCase):
    def setUp(self):
        super().setUp()
        reason = strace_missing()
        if reason:
            self.skipTest(reason)

    def test_no_scratch_stays_when_no_file_can_be_looked_at(self):
        self.write("a.cpp", section(b"int a;\n"))
        # Only the calls on trelm's files fail, not those of the dynamic
        # loader before main.
        paths = [p for name in ["a.cpp", SCRATCH] for p in ["-P", name, "-P", self.path(name)]]
        r = self.run_trelm("a.cpp", prefix=strace("inject=newfstatat,fstat:error=EIO:when=1+") +
                           paths)
        self.assertRun(r, 1, b'Can\'t open file "a.cpp"\n')
        self.assertEqual(self.files(), ["a.cpp"])

    def test_the_copy_is_on_disk_before_it_replaces_the_header(self):
        shm = self.other_file_system_dir()
        source = os.path.join(shm, "io.cpp")
        with open(source, "wb") as f:
            f.write(section(b"int a;\n"))
        trace = self.path("trace")
        r = self.run_trelm(source, prefix=strace("trace=openat,fsync,fdatasync,rename,renameat,"
                                                 "renameat2", trace=trace))
        self.assertRun(r, 0)
        with open(trace) as f:
            calls = [line.split(None, 1)[1] if line[0].isdigit() else line for line in f]
        copy = os.path.join(shm, "io.HPP.trelm-new")
        opened = [c for c in calls if c.startswith("openat(") and '"%s"' % copy in c]
        self.assertEqual(len(opened), 1, calls)
        fd = opened[0].rsplit("=", 1)[1].strip()
        after = calls[calls.index(opened[0]):]
        renamed = next(i for i, c in enumerate(after) if c.startswith("rename") and copy in c)
        self.assertIn("fsync(%s)" % fd, [c.split(" ", 1)[0] for c in after[:renamed]], calls)
        self.assertFalse(os.path.exists(copy))


if __name__ == "__main__":
    main()
