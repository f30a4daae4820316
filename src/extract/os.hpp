// The few operations whose form depends on the operating system.
#pragma once

#include <cstddef>

// Files are handled through plain handles, -1 for none: the scanner reads its
// own blocks, so a stream's buffer would only copy them once more.  Reads and
// writes go through the platform's text mode.

// Opens `path` for reading, only when it names a regular file (a FIFO or a
// device would hang or never end); gives -1 when it cannot.  Opens with it,
// as `header`, the existing header `header_path` for reading, or sets
// `header` to -1 when there is none or when `is_source` is set: the header
// would be the very file that `path` names.
int open_source(const char *path, const char *header_path, int &header, bool &is_source);

// Creates the scratch file empty, or truncates it, for writing, never through
// a symbolic link.
int create_scratch(const char *name);

// Reads at most `size` bytes; gives the count, 0 at the end of the file, -1
// on a read error.  A count below `size` does not mean the end of the file.
long read_file(int handle, char *buffer, std::size_t size);

// Writes all `size` bytes; false when it cannot.
bool write_file(int handle, const char *data, std::size_t size);

// False when the file could not be closed: written data may be lost.
bool close_file(int handle);

// Takes the lock that keeps parallel runs in this directory from sharing the
// scratch file; returns a handle for unlock_directory, or -1 when the file
// system cannot lock.
int lock_directory();
void unlock_directory(int handle);

// Puts the file `from` in the place of `to` in one step, so that `to` always
// holds its old or its new content; copies across file systems.  Returns
// false, with `to` as it was, when it cannot.
bool replace_file(const char *from, const char *to);

// Removes a file; a failure here leaves only a scratch file behind.
void remove_file(const char *path);

// The command-line arguments exactly as typed.  On Windows the C runtime's
// argv holds them in the ANSI code page, which loses or even rewrites what it
// cannot show, so they are taken again from the wide command line, in UTF-8,
// the form every other function here accepts.  Updates `argc` to match.
char **program_arguments(int &argc, char **argv);
