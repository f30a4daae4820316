// trelm-step: the one program the build integrations run trelm through.
// Here its command line is read and checked, and handed to its mode.
#include "extract.hpp"
#include "files.hpp"
#include "options.hpp"
#include "os.hpp"
#include "step.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

static const char usage_text[] =
    "usage: trelm-step [--trelm TRELM] [--private DIR] [--depfile FILE] [--in-tree-check]\n"
    "                  --output HEADER... -- SOURCE...\n"
    "       trelm-step [--trelm TRELM] [--private DIR] [--depfile FILE] [--in-tree-check]\n"
    "                  --outputs HEADER... -- SOURCE...\n"
    "       trelm-step [--trelm TRELM] [--private DIR] [--stamp FILE [--depfile FILE]\n"
    "                  [--watch FILE]...] -- SOURCE...\n"
    "       trelm-step [--trelm TRELM] --check -- FILE...\n";

[[nodiscard]] static bool usage(const char *problem, const char *what)
{
    if (problem)
        step_warn("%s%s\n", problem, what);
    std::fputs(usage_text, stderr);
    return false;
}

// Where the value of the option `arg` goes, for those that take one.
static std::string *value_of(const std::string &arg, step_options &options)
{
    if (arg == "--trelm")
        return &options.trelm;
    if (arg == "--private")
        return &options.private_dir;
    if (arg == "--stamp")
        return &options.stamp;
    if (arg == "--depfile")
        return &options.depfile;
    if (arg == "--output") {
        options.outputs.emplace_back();
        return &options.outputs.back();
    }
    if (arg == "--watch") {
        options.watched.emplace_back();
        return &options.watched.back();
    }
    return nullptr;
}

// Takes the option at argv[i], and its values; false for a wrong one.
[[nodiscard]] static bool take_option(int argc, char **argv, int &i, step_options &options)
{
    std::string arg = argv[i];
    if (arg == "--check") {
        options.check = true;
    } else if (arg == "--in-tree-check") {
        options.in_tree_check = true;
    } else if (arg == "--outputs") {
        while (i + 1 < argc && std::strcmp(argv[i + 1], "--") != 0)
            options.outputs.emplace_back(argv[++i]);
    } else {
        if (i + 1 == argc)
            return usage("no value after ", argv[i]);
        std::string *value = value_of(arg, options);
        if (!value)
            return usage("unknown option ", argv[i]);
        *value = argv[++i];
    }
    return true;
}

// Whether the options go together.
[[nodiscard]] static bool options_fit(const step_options &options)
{
    bool output_mode = !options.outputs.empty();
    if (output_mode && options.outputs.size() != options.sources.size()) {
        step_warn("%zu outputs for %zu sources: one HEADER for each SOURCE\n",
                  options.outputs.size(), options.sources.size());
        return usage(nullptr, nullptr);
    }
    bool in_place_options = !options.stamp.empty() || !options.depfile.empty();
    if (options.check && (output_mode || in_place_options || !options.private_dir.empty()))
        return usage("--check takes no outputs, stamp, depfile or private folder", "");
    if (output_mode && !options.stamp.empty())
        return usage("--stamp goes without outputs", "");
    if (!output_mode && !options.depfile.empty() && options.stamp.empty())
        return usage("--depfile without outputs needs --stamp", "");
    if (!options.watched.empty() && (output_mode || options.depfile.empty()))
        return usage("--watch needs --depfile and --stamp", "");
    if (options.in_tree_check && !output_mode)
        return usage("--in-tree-check needs outputs", "");
    return true;
}

[[nodiscard]] static bool parse_options(int argc, char **argv, step_options &options)
{
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (!take_option(argc, argv, i, options))
            return false;
    if (i == argc)
        return usage("no -- before the sources", "");
    options.sources.assign(argv + i + 1, argv + argc);
    if (options.sources.empty())
        return usage("no source after --", "");
    return options_fit(options);
}

// Each output must carry its source's header name, and no two sources may
// make one header: a build that pairs them wrongly would get one source's
// section under another's name.
bool names_agree(const std::vector<std::string> &sources, const std::vector<std::string> &outputs,
                 const std::vector<bool> &has_section)
{
    bool agree = true;
    std::vector<std::string> headers;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::string expected = file_name_of(header_name_for(sources[i]));
        if (outputs.empty()) {
            headers.push_back(header_name_for(sources[i]));
            continue;
        }
        headers.push_back(outputs[i]);
        if (file_name_of(outputs[i]) != expected) {
            step_warn("the output %s is not the header of its source %s, which trelm names %s: "
                      "give the outputs in the order of the sources, each named as trelm names "
                      "it\n",
                      outputs[i].c_str(), sources[i].c_str(), expected.c_str());
            agree = false;
        }
    }
    // The first source of each header, by the header's key: one source
    // named twice makes its header twice, which is no clash.
    std::map<std::string, std::size_t> first;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!has_section[i])
            continue;
        auto found = first.emplace(file_key(headers[i]), i);
        std::size_t j = found.first->second;
        if (!found.second && file_key(sources[i]) != file_key(sources[j])) {
            step_warn("%s and %s would both make the header %s: rename one of them, or give them "
                      "to steps of their own\n",
                      sources[j].c_str(), sources[i].c_str(), headers[j].c_str());
            agree = false;
        }
    }
    return agree;
}

int main(int argc, char **argv)
{
    prepare_process();
    argv = program_arguments(argc, argv);
    step_options options;
    if (!parse_options(argc, argv, options))
        return step_misused;
    // trelm runs in another folder: a relative path to it must still lead there.
    if (options.trelm.find_first_of(path_separators) != std::string::npos) {
        std::error_code error;
        fs::path full = fs::absolute(path_of(options.trelm), error);
        if (!error)
            options.trelm = name_of(full);
    }
    if (options.check)
        return step_check(options);
    if (options.outputs.empty())
        return step_in_place(options);
    return step_to_outputs(options);
}
