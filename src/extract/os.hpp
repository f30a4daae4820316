// The few operations whose form depends on the operating system.  Each has
// one file, os_posix.cpp and os_windows.cpp, holding them in this order.
#pragma once

#include <cstddef>
#include <utility>

// Files are handled through plain handles, -1 for none: the scanner reads its
// own blocks, so a stream's buffer would only copy them once more.  Reads and
// writes go through the platform's text mode.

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

// What tells one file from another, whatever its names: device and inode,
// or volume serial number and file index on Windows.
using file_id = std::pair<unsigned long long, unsigned long long>;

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

// The scratch file is also the lock that keeps runs sharing the current
// directory from working at the same time: a run owns it from its creation
// until it is committed or released, and a run that finds one waits for its
// owner.  create_scratch creates `name` afresh, for writing, and gives its
// handle, with `lock` the handle that holds the lock; -1 when it cannot.
// Only a file found there whose owner is gone (a killed run's leftover) is
// removed, and only when that can be known: never without a lock, never
// when it is anything but a regular file, never when it is the source
// `source_name`.  A scratch file kept from the run's file before is taken
// again instead.
int create_scratch(const char *name, const char *source_name, int &lock);

// Done with the scratch file without putting it anywhere: one with nothing
// written to it is kept, with its lock, for the run's next file; any other
// is removed and its lock given up.
void discard_scratch(const char *name, int scratch, int lock);

// Removes the scratch file kept from the run's last file, if any, and gives
// up its lock.
void release_scratch(const char *name);

enum commit_result { commit_done, commit_unwritten, commit_kept };

// Closes the scratch file and puts it in the place of `to` in one step, so
// that `to` always holds its old or its new content; copies across file
// systems.  Gives up the lock last.  On failure the scratch file is removed,
// and `to` keeps its old content: commit_unwritten when the scratch file
// itself could not be written, commit_kept when it could not be put there.
commit_result commit_scratch(const char *name, int scratch, int lock, const char *to);

// Reads at most `size` bytes; gives the count, 0 at the end of the file, -1
// on a read error.  A count below `size` does not mean the end of the file.
long read_file(int file, char *buffer, std::size_t size);

// Writes all `size` bytes; false when it cannot.
bool write_file(int file, const char *data, std::size_t size);

// False when the file could not be closed: written data may be lost.
bool close_file(int file);

// Copies `size` bytes of `from`, starting `offset` bytes from its start as
// its reads count them, to the end of `to`, and leaves `from` where its next
// read would have been.  False on a read or write error, or when `from` ends
// early.
bool copy_part(int from, long long offset, long long size, int to);
