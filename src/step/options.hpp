// What a command line of trelm-step asks for, and the modes that do it.
#pragma once

#include <string>
#include <vector>

struct step_options {
    std::string trelm = "trelm";      // --trelm
    std::string private_dir;          // --private
    std::string stamp;                // --stamp
    std::string depfile;              // --depfile
    std::vector<std::string> watched; // each --watch
    std::vector<std::string> outputs; // each --output, or those of --outputs
    std::vector<std::string> sources; // after --
    bool check = false;               // --check
    bool in_tree_check = false;       // --in-tree-check
};

// Headers beside their sources, with a stamp and a dependency file.
[[nodiscard]] int step_in_place(const step_options &options);

// The pre-commit check.
[[nodiscard]] int step_check(const step_options &options);

// Headers at declared outputs, made in a private folder.
[[nodiscard]] int step_to_outputs(const step_options &options);
