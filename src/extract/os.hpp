// The few operations whose form depends on the operating system.  Each has
// one file, os_posix.cpp and os_windows.cpp, holding them in this order.
#pragma once

#include <cstddef>

// Files are handled through plain handles, -1 for none: the scanner reads its
// own blocks, so a stream's buffer would only copy them once more.  Reads and
// writes go through the platform's text mode.

// The characters that end a directory part in a file name.
extern const char path_separators[];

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

// Tells whether `name` leads to the file open as `file`, by any of its names,
// even when `name` cannot be read.
bool names_file(const char *name, int file);

// Opens the existing header `name` for the comparison, only when it is a
// regular file; -1 otherwise, and the header then counts as different.
// `size` gets the number of bytes its reads will give, or -1 where text mode
// makes that unknown until the end.
int open_header(const char *name, long long &size);

// Takes the lock that keeps parallel runs in the current directory from
// sharing the scratch file; false when it cannot be taken.  A file system
// that cannot lock at all goes without it.
bool lock_directory();
void unlock_directory();

// Creates the scratch file `name` afresh, for writing.  A regular file found
// there is a leftover and is removed first, never written into: it may have
// other names or another owner.  Anything else there is left alone and gives
// -1, as do a leftover that cannot be removed and a name that leads to the
// open `source` itself.
int create_scratch(const char *name, int source);

// Reads at most `size` bytes; gives the count, 0 at the end of the file, -1
// on a read error.  A count below `size` does not mean the end of the file.
long read_file(int file, char *buffer, std::size_t size);

// Writes all `size` bytes; false when it cannot.
bool write_file(int file, const char *data, std::size_t size);

// Goes back to the start of the file, for reading it again.
bool rewind_file(int file);

// False when the file could not be closed: written data may be lost.
bool close_file(int file);

// Puts the file `from` in the place of `to` in one step, so that `to` always
// holds its old or its new content; copies across file systems.  Returns
// false, with `to` as it was, when it cannot.
bool replace_file(const char *from, const char *to);

// Removes a file; a failure here leaves only a scratch file behind.
void remove_file(const char *name);
