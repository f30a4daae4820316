// The sources of one step, each in one record built once from the command
// line, and the checks that every name of a command line has one role.
#pragma once

#include "options.hpp"

#include <string>
#include <vector>

// One source of a step, with every name the step gives it.
struct step_source {
    std::string name;   // as given on the command line, and as messages show it
    std::string header; // its header beside it, by trelm's rule
    std::string output; // where its header goes: a declared output, or `header`
    std::string given;  // the name trelm is given for it
    std::string read;   // the file trelm reads for it, named from here
    std::string made;   // the header trelm makes of `read`, named from here
};

// What one step does: its sources, and where trelm runs.
struct step_plan {
    std::vector<step_source> sources;
    std::string folder;             // where trelm runs, and its scratch file goes
    bool own_folder = false;        // `folder` is <first output>.trelm, the step's own
    bool in_place = false;          // the headers are the ones beside the sources
    bool sections_optional = false; // the pre-commit check
};

// Builds the plan of the step `options` ask for, and checks it before
// anything is touched: each output named as trelm names its source's header,
// no two sources making one header, no file of the command line in two
// roles.  step_passed, or the status to exit with after saying why.
[[nodiscard]] int plan_step(const step_options &options, step_plan &plan);
