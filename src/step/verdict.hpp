// The verdict on a run of trelm: what it said, read back by the texts of its
// reports, and the one rule that judges it.
#pragma once

#include "reports.hpp"
#include "run.hpp"
#include "section.hpp"
#include "sources.hpp"

#include <string>
#include <vector>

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

// The runs of trelm over the sources from `first` on that fit on one command
// line each: the index after the last source of each, in order.
[[nodiscard]] std::vector<std::size_t> split_runs(const std::string &trelm,
                                                  const std::vector<step_source> &sources);

// Runs `trelm` in `plan.folder` on the sources' given names, in as many runs
// as the system's limits on a command line need, and judges the runs as
// one; on failure says why, in the user's names.
[[nodiscard]] bool trelm_over(const std::string &trelm, const step_plan &plan);
