// trelm-step's files: their names, reading one, replacing one in a single
// step, the dependency file a build reads, and the stamp it touches.
#pragma once

#include "os.hpp"

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// A name as std::filesystem takes it, and back: names are UTF-8 throughout.
[[nodiscard]] std::filesystem::path path_of(const std::string &name);
[[nodiscard]] std::string name_of(const std::filesystem::path &path);

// The file name of `path`, by the rule trelm finds it with, and the folder
// before it, separator included ("" for none).
[[nodiscard]] std::string file_name_of(const std::string &path);
[[nodiscard]] std::string folder_of(const std::string &path);

// What stands at `name` where a regular file or nothing should: "" when
// that is so.
[[nodiscard]] const char *odd_file(const std::string &name);

// Reads a whole regular file into `bytes`; false when it is missing, is no
// regular file, or cannot be read.
[[nodiscard]] bool read_bytes(const std::string &name, std::string &bytes);

// Puts a new file holding `bytes` in the place of `name` in one step: a file
// beside it, made afresh (a killed run's leftover removed first), renamed.
// On failure it says why.
[[nodiscard]] bool replace_file(const std::string &name, const std::string &bytes);

// Writes `targets`: `prerequisites` to the dependency file `name`, unless it
// holds that already, each name in a form that GNU make and Ninja both read
// back as that file: as given, else relative to the current directory, else
// in full.  On failure (a name no form serves) it says why.
[[nodiscard]] bool write_depfile(const std::string &name, const std::vector<std::string> &targets,
                                 const std::vector<std::string> &prerequisites);

// Makes the folder `name` and those above it where missing.  On failure it
// says why.
[[nodiscard]] bool make_folder(const std::string &name);

// A file's date: seconds and nanoseconds since 1970.
struct file_time {
    long long seconds = 0;
    long nanoseconds = 0;
};

// Whether `a` is `b` or later.
[[nodiscard]] bool not_before(const file_time &a, const file_time &b);

// The time a step that reads `sources` starts at, for its stamp: now, or
// where one of them was saved within the clock's last tick (which dates it
// no later than now), the next tick, waited for, so that the stamp tells
// that save from one made while the step runs.
[[nodiscard]] file_time step_start(const std::vector<std::string> &sources);

// Dates the stamp of a step that started at `started` (see step_start) and
// read `sources`, creating it when missing: later than each `watched` file,
// so that the build finds it current, and earlier than any file saved since
// the step started, so that a source saved while trelm read it makes the
// next build run the step again.  Several makes may touch one stamp at once
// (the sub-makes of one source tree).  On failure it says why.
[[nodiscard]] bool touch(const std::string &name, const file_time &started,
                         const std::vector<std::string> &sources,
                         const std::vector<std::string> &watched);

// What two names of one file have in common: the file itself where it
// exists; else its folder, where that exists, and its name as that folder
// compares names; else the name made plain.  Equal keys: one file.
[[nodiscard]] std::string file_key(const std::string &path);

// The identities of folders already looked up, by name.
using key_cache = std::map<std::string, std::string>;

// Where `path` is: its folder's identity (through links and `..`) and its
// file name as that folder compares names; with `follow`, a link at the name
// stands for what it leads to.  Equal keys: one place, where a file made at
// one name is found at the other.
[[nodiscard]] std::string place_key(const std::string &path, bool follow, key_cache &cache);

// The file questions whose form depends on the operating system, in
// run_posix.cpp and run_windows.cpp.

// Opens `name` for reading, in the text mode trelm reads in or in binary.
[[nodiscard]] FILE *open_file(const std::string &name, bool text);

// Creates `name` afresh for writing, in binary; nullptr when something is
// there already or it cannot be made.
[[nodiscard]] FILE *create_file(const std::string &name);

// The time that file dates are taken from: never later than the date a file
// written after it gets.
[[nodiscard]] file_time time_now();

// The date `name` was last written, through a link; false when it cannot be
// told.
[[nodiscard]] bool file_date(const std::string &name, file_time &date);

// Gives `name` the date `when`, creating it empty when missing, and says
// what date the file system kept (it may keep coarser ones); runs of two
// steps may do so at once.  On failure `error` is the errno value.
[[nodiscard]] bool touch_file(const std::string &name, const file_time &when, file_time &kept,
                              int &error);

// Closes a file that was only read, or one whose writing has already failed.
struct file_closer {
    void operator()(FILE *f) const
    {
        std::fclose(f);
    }
};

// Whether the build may create files in `folder`, as far as permissions say.
[[nodiscard]] bool folder_writable(const std::string &folder);

// A file name in the form in which two names that a folder takes for one
// file are equal: as it is on POSIX, where names differ by their bytes; in
// the file system's upper case on Windows.
[[nodiscard]] std::string folded_name(const std::string &name);

// The identity of the file that `name` leads to; false when there is none
// or it cannot be told.
[[nodiscard]] bool identify_name(const std::string &name, file_id &id);
