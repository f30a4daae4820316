// The few operations whose form depends on the operating system.
#pragma once

#include <cstdio>

// Opens `path` for reading in text mode, only when it names a regular file:
// a FIFO or a device would hang or never end.
std::FILE *open_source(const char *path);

// Opens an existing header file for reading in text mode; nullptr when it
// cannot be read, which counts as having no header.
std::FILE *open_header(const char *path);

// Creates the scratch file empty, or truncates it, for writing and reading
// back, never through a symbolic link.
std::FILE *create_scratch(const char *name);

// True when `path` names the very file that `source` has open.
bool is_same_file(std::FILE *source, const char *path);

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
