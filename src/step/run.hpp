// Starting trelm, in run_posix.cpp and run_windows.cpp: the one question of
// trelm-step whose answer is a process.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// What a command line that starts `trelm` may hold of its arguments, in the
// units of argument_size: the system's limit less what `trelm` and the
// environment take of it.
[[nodiscard]] std::size_t command_line_room(const std::string &trelm);

// What `argument` takes of that room.
[[nodiscard]] std::size_t argument_size(const std::string &argument);
