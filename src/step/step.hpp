// trelm-step: runs trelm as one step of a build (CMake, make, Meson, Bazel,
// pre-commit), judges what it said by one rule, and names the user's files.
#pragma once

#include "extract.hpp"
#include "os.hpp"
#include "reports.hpp"

#include <string>
#include <vector>

// Exit statuses.
const int step_passed = 0;
const int step_failed = 1;
const int step_misused = 2;

// The program's name in its own messages.
inline constexpr char step_name[] = "trelm-step";

// The compiler checks the calls of step_warn as it checks printf's, by the
// rules of the printf that MinGW builds with.
#ifdef __MINGW_PRINTF_FORMAT
#define STEP_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define STEP_PRINTF_FORMAT printf
#endif

// Says `format`, filled in as printf fills it, on stderr after "trelm-step: ",
// in one write, as OpenBSD's warnx does; `format` ends in its line end.
void step_warn(const char *format, ...) __attribute__((format(STEP_PRINTF_FORMAT, 1, 2)));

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
[[nodiscard]] trelm_run run_trelm(const std::string &trelm, const std::string &folder,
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
[[nodiscard]] std::vector<report_piece> read_reports(const std::string &errors,
                                                     const std::vector<std::string> &files);

// The one rule of every step: trelm passed when it ran, exited with 0 and
// reported nothing.  With `sections_optional` (the pre-commit check) a file
// without a section is fine, as most sources have none.
[[nodiscard]] bool trelm_passed(const trelm_run &run, const std::vector<report_piece> &reports,
                                bool sections_optional);

// Scans `source` as trelm does and gives the state it ends in (before_section
// too when it cannot be read), with the line of its start marker.
[[nodiscard]] scan_state find_section(const std::string &source, long &start_line);

// The line of `source` where its section starts without ever being closed,
// as trelm scans it; 0 when it has none such (or cannot be read).
[[nodiscard]] long unclosed_start_line(const std::string &source);

// How one step runs trelm: the names it gives trelm for the sources, and
// the names of the files trelm then reads, for the scan of a section.
struct trelm_files {
    std::vector<std::string> given;
    std::vector<std::string> read;
    std::string folder;             // where trelm runs, and its scratch file goes
    bool in_place = false;          // the headers are the ones beside the sources
    bool sections_optional = false; // the pre-commit check
};

// Runs `trelm` in `files.folder` on `files.given`, the names it gets for
// `sources`, and judges the run; on failure says why, in the user's names.
[[nodiscard]] bool trelm_over(const std::string &trelm, const trelm_files &files,
                              const std::vector<std::string> &sources);
