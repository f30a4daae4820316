// The scratch file, and the few operations whose form depends on the
// operating system.
//
// The scratch file's life, from one run's point of view:
//
//   scratch_file scratch;
//   if (!create_scratch(scratch))      // "KWEBO.$$$" made afresh and locked:
//       ...report...                   // it waited for any run that owns it
//   write_file(scratch.file(), ...);   // the section, and nothing else
//   commit_scratch(std::move(scratch), header);   // renamed over the header,
//                                      // or copied beside it and renamed
//   // or: the scratch goes out of scope, or discard_scratch(std::move(scratch)):
//   // its name is removed first and its lock given up last.
//
// The scratch file is also the lock that keeps runs sharing the current
// directory from working at the same time.  A run that finds the name
// taken waits for the owner's lock; a file still there when it gets the
// lock is a killed run's leftover, and it is removed only when trelm can
// tell that it made it: a regular file, not reached through a link, with
// trelm's mark on Windows, and no argument of the run.  The copy beside a header on
// another file system, "<header>.trelm-new", lives the same way.  A name
// that had to be cut short to fit is never taken for a leftover: such a
// copy gets a fresh name of its own.
//
// Each platform has one file, os_posix.cpp and os_windows.cpp, holding the
// functions below the type in this order.  Files are handled through plain
// handles, -1 for none: the scanner reads its own blocks, so a stream's
// buffer would only copy them once more.  Reads and writes go through the
// platform's text mode.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

// The open scratch file: its write handle, and the handle that holds its
// lock while the first is closed.  Moving it hands over both; the
// destructor discards the file.  Nothing else owns the scratch file.
class scratch_file
{
  public:
    scratch_file() = default;
    scratch_file(int file, int lock) : file_(file), lock_(lock)
    {
    }
    scratch_file(const scratch_file &) = delete;
    scratch_file &operator=(const scratch_file &) = delete;
    scratch_file(scratch_file &&other) noexcept
        : file_(std::exchange(other.file_, -1)), lock_(std::exchange(other.lock_, -1))
    {
    }
    scratch_file &operator=(scratch_file &&other) noexcept;
    ~scratch_file();

    explicit operator bool() const
    {
        return file_ >= 0;
    }
    int file() const
    {
        return file_;
    }
    int lock() const
    {
        return lock_;
    }

    // Gives up both handles to the caller, leaving this empty.
    std::pair<int, int> release()
    {
        return {std::exchange(file_, -1), std::exchange(lock_, -1)};
    }

  private:
    int file_ = -1;
    int lock_ = -1; // -1 where the file system cannot lock
};

// Makes `scratch` this run's scratch file; false when it cannot be had.
bool create_scratch(scratch_file &scratch);

// Removes the scratch file; false when its name could not be removed.
bool discard_scratch(scratch_file &&scratch);

enum commit_outcome { committed, scratch_unwritten, header_kept };

// Puts the scratch file in the place of `to` in one step, so that `to`
// always holds its old or its new content; copies across file systems.  On
// failure the scratch file is removed, and `to` keeps its old content.
commit_outcome commit_scratch(scratch_file &&scratch, const char *to);

// Removes a copy that a killed run left beside the header `header`, when
// one is there and trelm can tell that it made it.
void remove_leftover_copy(const char *header);

// The arguments of the run: no file found at one of trelm's names is
// removed when it is one of them, whatever name leads to it.
void protect_arguments(int count, char *const *arguments);

// What tells one file from another, whatever its names: device and inode,
// or volume serial number and file index on Windows.
using file_id = std::pair<unsigned long long, unsigned long long>;

// --- Each platform's own ---

// A write to a closed pipe, or past a file size limit, must fail like any
// other write instead of ending the run: every argument is processed.
void prepare_process();

// The command-line arguments exactly as typed.  On Windows the C runtime's
// argv holds them in the ANSI code page, which loses or even rewrites what it
// cannot show, so they are taken again from the wide command line, in UTF-8,
// the form every other function here accepts.  Updates `argc` to match.
char **program_arguments(int &argc, char **argv);

// Opens `name` for reading, only when it names a regular file (a FIFO or a
// device would hang or never end); gives -1 when it cannot.
int open_source(const char *name);

// Tells whether `a` and `b` are two names of one file, compared
// case-insensitively where the file system ignores case.  Only the names
// are looked at.
bool same_name(const char *a, const char *b);

// Gives the identity of the open `file`; false when it cannot be told.
bool identify_file(int file, file_id &id);

enum file_identity { other_file, same_file, identity_unknown };

// Whether `name` leads to the file of identity `id`.  A name that leads to
// no file (nothing there, or a link that ends nowhere) is another file; any
// other failure to look it up leaves it unknown.
file_identity compare_named(const char *name, const file_id &id);

// Opens the existing header `name` for the comparison, only when it is a
// regular file that can be read; -1 otherwise.
int open_header(const char *name);

enum create_outcome { created, name_taken, name_too_long, cannot_create };

// Creates `name` afresh, for writing, with trelm's mark, and locks it:
// `file` is the handle to write through and `lock` a second one that holds
// the lock while the first is closed (-1 where the file system cannot
// lock).  Never opens what is already there, nor follows a link.
create_outcome create_locked(const char *name, int &file, int &lock);

// Whether `name` still leads to the file whose lock `lock` holds: the lock
// belongs to the file, not to the name.  identity_unknown when that cannot
// be told.
file_identity still_named(int lock, const char *name);

enum found_outcome { found_gone, found_kept };

// Waits for the owner of what sits at `name` to finish with it, then
// removes it when it is still there and trelm can tell that it made it (a
// regular file, not reached through a link, with trelm's mark where the
// platform has one, for which `is_protected` says no).  found_gone when nothing is there any more;
// found_kept when it stays, or cannot be opened, locked or removed.  Never removes anything where
// the file system cannot lock.
found_outcome wait_for_found(const char *name, bool (*is_protected)(const file_id &));

// Removes `name` when it still leads to the file that `lock` holds, and
// keeps the lock: the name goes first and the lock later, so that a run
// that gets the lock and still finds the name takes the file for a
// leftover.  The name is free at once, even while waiting runs hold the
// file open.  A file put at the name meanwhile is not this run's, and
// stays.  False when the name could not be removed.
bool remove_held(const char *name, int lock);

// Takes trelm's mark off the file that `lock` holds, once it is a header: a
// header is no scratch file.
bool unmark_file(int lock);

// The name of the copy beside `to`: "<to>.trelm-new", or, when that does
// not fit in a directory entry there, a fresh name for each `attempt`, of
// the header's name cut short; `shortened` says which.
std::string copy_name_for(const char *to, unsigned attempt, bool &shortened);

// Renames `from` over `to` in one step; `other_volume` says that it failed
// because the two are on different file systems.
bool rename_over(const char *from, const char *to, bool &other_volume);

// Copies all of the file `from` (a lock handle of the scratch file, read
// from its start without moving it) to the end of `to`.
bool copy_all(int from, int to);

// Puts what was written to `file` on disk.
bool sync_file(int file);

// Reads at most `size` bytes; gives the count, 0 at the end of the file, -1
// on a read error.  A count below `size` does not mean the end of the file.
long read_file(int file, char *buffer, std::size_t size);

// Writes all `size` bytes; false when it cannot.
bool write_file(int file, const char *data, std::size_t size);

// Where the next write to `file` goes: 0 when nothing was written to it.
long long file_position(int file);

// False when the file could not be closed: written data may be lost.
bool close_file(int file);

// Copies `size` bytes of `from`, starting `offset` bytes from its start as
// its reads count them, to the end of `to`, and leaves `from` where its next
// read would have been.  False on a read or write error, or when `from` ends
// early.
bool copy_part(int from, long long offset, long long size, int to);
