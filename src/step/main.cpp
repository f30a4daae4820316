// trelm-step: the one program the build integrations run trelm through.
// Here its command line is read and checked, and handed to its mode.
#include "files.hpp"
#include "names.hpp"
#include "options.hpp"
#include "os.hpp"
#include "warn.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// Turns the command line into one step_options and passes it to one of three modes. The arguments
// are first flattened into a single list, with those from files spliced in; the options before --
// then fill the struct, the rest become the sources, and the combination is checked last. Each
// stage returns false once it has printed what is wrong, and main then ends with step_misused.
// After a good parse, the exit status is the mode's own.
static const char usage_text[] =
    "usage: trelm-step [--trelm TRELM] [--private DIR] [--depfile FILE] "
    "[--in-tree-check]\n"
    "                  --output HEADER... -- SOURCE...\n"
    "       trelm-step [--trelm TRELM] [--private DIR] [--depfile FILE] [--in-tree-check]\n"
    "                  --outputs HEADER... -- SOURCE...\n"
    "       trelm-step [--trelm TRELM] [--private DIR] [--stamp FILE [--depfile FILE]\n"
    "                  [--watch FILE]...] -- SOURCE...\n"
    "       trelm-step [--trelm TRELM] --check -- FILE...\n"
    "       trelm-step --args-from FILE [ARGUMENT...]\n";

// Returns false in every case, so that a parsing function can report and fail in one return
// statement. A null `problem` prints the usage text alone, for callers that have already given
// their own warning.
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
    // Adds an empty entry and gives its address. The pointer holds only until the vector grows
    // again, so take_option must fill it before the next call.
    if (arg == "--output") {
        options.outputs.emplace_back();
        return &options.outputs.back();
    }
    if (arg == "--watch") {
        options.watched.emplace_back();
        return &options.watched.back();
    }
    // Null is how take_option learns that the option is unknown.
    return nullptr;
}

// Takes the option at args[i], and its values; false for a wrong one.
[[nodiscard]] static bool take_option(const std::vector<std::string> &args, std::size_t &i,
                                      step_options &options)
{
    const std::string &arg = args[i];
    if (arg == "--check") {
        options.check = true;
    } else if (arg == "--in-tree-check") {
        options.in_tree_check = true;
    } else if (arg == "--outputs") {
        // Earlier --output or --outputs options may have left entries, so only growth shows that
        // this one named a header.
        std::size_t before = options.outputs.size();
        // Takes everything up to --, even an argument that looks like an option, and leaves --
        // itself for parse_options to find.
        while (i + 1 < args.size() && args[i + 1] != "--")
            options.outputs.push_back(args[++i]);
        if (options.outputs.size() == before)
            return usage("--outputs names no HEADER", "");
    } else {
        if (i + 1 == args.size())
            return usage("no value after ", arg.c_str());
        std::string *value = value_of(arg, options);
        if (!value)
            return usage("unknown option ", arg.c_str());
        *value = args[++i];
    }
    return true;
}

// The arguments of `name`, one a line, each ended by a line feed, after
// `args`.  A name that holds a line feed cannot be given so.
[[nodiscard]] static bool read_arguments(const std::string &name, std::vector<std::string> &args)
{
    std::string bytes;
    if (!read_bytes(name, bytes))
        return usage("cannot read the arguments of --args-from ", name.c_str());
    // An empty file passes and adds no arguments. The loop below relies on the final line feed:
    // without it, find would give npos, `end + 1` would wrap to 0, and the loop would start over
    // without end.
    if (!bytes.empty() && bytes.back() != '\n') {
        step_warn("the last line of --args-from %s has no line feed: each argument ends in one\n",
                  name.c_str());
        return usage(nullptr, nullptr);
    }
    std::string::size_type at = 0;
    while (at < bytes.size()) {
        std::string::size_type end = bytes.find('\n', at);
        // A blank line is an empty argument: "a\n\nb\n" gives "a", "" and "b".
        args.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

// The command line with each --args-from FILE before -- taken out and the
// arguments of FILE put in its place; after --, every argument is a source.
[[nodiscard]] static bool expand_arguments(int argc, char **argv, std::vector<std::string> &args)
{
    // Set once -- is seen, whether on the command line or in an arguments file; from then on
    // --args-from is an ordinary source name.
    bool sources = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool from_file = !sources && arg == "--args-from";
        if (!from_file) {
            sources = sources || arg == "--";
            args.push_back(arg);
            continue;
        }
        if (i + 1 == argc)
            return usage("no value after ", argv[i]);
        std::size_t first = args.size();
        if (!read_arguments(argv[++i], args))
            return false;
        // Checks only what this file added, up to its --. A nested --args-from is refused, not
        // expanded, so files cannot include each other in a circle.
        for (std::size_t k = first; k < args.size() && !sources; ++k) {
            if (args[k] == "--args-from")
                return usage("--args-from in the arguments of --args-from ", argv[i]);
            sources = args[k] == "--";
        }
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
    // Presence is judged by a non-empty value, so an option given an empty string counts as
    // absent.
    bool in_place_options = !options.stamp.empty() || !options.depfile.empty();
    if (options.check && (output_mode || in_place_options || !options.private_dir.empty()))
        return usage("--check takes no outputs, stamp, depfile or private folder", "");
    if (output_mode && !options.stamp.empty())
        return usage("--stamp goes without outputs", "");
    // Without outputs, the stamp is the target that step_in_place names in the dependency file.
    if (!output_mode && !options.depfile.empty() && options.stamp.empty())
        return usage("--depfile without outputs needs --stamp", "");
    // The check above already ties a depfile without outputs to a stamp, so testing the depfile
    // covers both. With outputs, step_to_outputs builds its own watch list.
    if (!options.watched.empty() && (output_mode || options.depfile.empty()))
        return usage("--watch needs --depfile and --stamp", "");
    if (options.in_tree_check && !output_mode)
        return usage("--in-tree-check needs outputs", "");
    return true;
}

[[nodiscard]] static bool parse_options(int argc, char **argv, step_options &options)
{
    std::vector<std::string> args;
    if (!expand_arguments(argc, argv, args))
        return false;
    std::size_t i = 0;
    // take_option leaves `i` on the last argument it used, so the increment lands on the next
    // option or on --.
    for (; i < args.size() && args[i] != "--"; ++i)
        if (!take_option(args, i, options))
            return false;
    if (i == args.size())
        return usage("no -- before the sources", "");
    // Skips the first -- only; a later one is kept as a source.
    options.sources.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (options.sources.empty())
        return usage("no source after --", "");
    return options_fit(options);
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
        // A bare name such as trelm does not get here and is left to the PATH search. Started from
        // /w, tools/trelm becomes /w/tools/trelm.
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
