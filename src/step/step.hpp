// trelm-step: runs trelm as one step of a build (CMake, make, Meson, Bazel,
// pre-commit), judges what it said by one rule, and names the user's files.
#pragma once

#include "extract.hpp"
#include "os.hpp"
#include "reports.hpp"

#include <cstdio>
#include <string>
#include <vector>

// Exit statuses.
const int step_passed = 0;
const int step_failed = 1;
const int step_misused = 2;

// The program's name in its own messages.
extern const char step_name[];

// How a run of trelm ended.  `errors` is all it wrote on stderr.
struct trelm_run {
    bool started = false; // false: it could not be run; `errors` says why
    bool missing = false; // it could not be run as there is no such program
    bool exited = false;  // false: it was killed, by `signal`
    int status = 0;
    int signal = 0;
    std::string errors;
};

// Runs `trelm` on `files` with `folder` as its current directory, its
// stdout thrown away and its stderr kept.  A `trelm` with no directory part
// is looked for on PATH.
trelm_run run_trelm(const std::string &trelm, const std::string &folder,
                    const std::vector<std::string> &files);

// One piece of what trelm wrote on stderr: one of its reports, with the
// index of the file it names (-1 for none), or text it never writes
// (kind == report_kinds), kept as it came.  `about` is the file the report
// is about: the one it names, or for a report that names none the one it
// can only be about, by the order of the reports; -1 when that is unknown.
struct report_piece {
    report_kind kind;
    int file;
    std::string text;
    int about = -1;
};

// Reads trelm's stderr back into its reports, each file named exactly as in
// `files`, the arguments it was given.
std::vector<report_piece> read_reports(const std::string &errors,
                                       const std::vector<std::string> &files);

// The one rule of every step: trelm passed when it ran, exited with 0 and
// reported nothing.  With `sections_optional` (the pre-commit check) a file
// without a section is fine, as most sources have none.
bool trelm_passed(const trelm_run &run, const std::vector<report_piece> &reports,
                  bool sections_optional);

// Scans `source` as trelm does and gives the state it ends in (before_section
// too when it cannot be read), with the line of its start marker.
scan_state scan_source(const std::string &source, long &start_line);

// The line of `source` where its section starts without ever being closed,
// as trelm scans it; 0 when it has none such (or cannot be read).
long unclosed_start_line(const std::string &source);

// What two names of one file have in common: the file itself where it
// exists; else its folder, where that exists, and its name as that folder
// compares names; else the name made plain.  Equal keys: one file.
std::string file_key(const std::string &path);

// Opens `name` for reading, in the text mode trelm reads in or in binary.
FILE *open_file(const std::string &name, bool text);

// Creates `name` afresh for writing, in binary; nullptr when something is
// there already or it cannot be made.
FILE *create_file(const std::string &name);

// Gives `name` the date of now, creating it empty when missing; runs of two
// steps may do so at once.  On failure `error` is the errno value.
bool touch_file(const std::string &name, int &error);

struct file_closer {
    void operator()(FILE *f) const
    {
        std::fclose(f);
    }
};

// Whether the build may create files in `folder`, as far as permissions say.
bool folder_writable(const std::string &folder);

// A file name in the form in which two names that a folder takes for one
// file are equal: as it is on POSIX, where names differ by their bytes; in
// the file system's upper case on Windows.
std::string folded_name(const std::string &name);

// The identity of the file that `name` leads to; false when there is none
// or it cannot be told.
bool identify_name(const std::string &name, file_id &id);
