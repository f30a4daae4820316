// The names trelm gives files: the header of a source, the scratch file and
// the copy beside a header on another file system.  trelm and trelm-step
// take the header's name from here; the build integrations that need it
// before trelm is built keep copies of the rule, each run against the
// cases of tests/header_names.txt.
#pragma once

#include <string>

// The characters that end a directory part in a file name.
extern const char path_separators[];

// The scratch file, in the current directory.
extern const char scratch_name[];

// What the copy of a header on another file system is named, after the
// header's own name.
extern const char copy_suffix[];

// The argument's name with the extension of its file name replaced by
// ".HPP", or ".HPP" appended when the file name has none.
std::string header_name_for(const std::string &path);
