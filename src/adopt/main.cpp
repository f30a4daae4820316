// trelm-adopt: moves each header of a project into the one source beside it
// of its stem, as the section trelm makes the header from again, and renames
// every include of it.  It shows the change as a diff first; --apply makes it.
#include "adopt.hpp"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

static const char usage_text[] =
    "usage: trelm-adopt [-p BUILD_DIR] [--apply] [--forward] PATH...\n";

// A C variadic, so that the compiler checks each call's arguments against
// its format.
// NOLINTNEXTLINE(cert-dcl50-cpp): a parameter pack would go unchecked.
void say(const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

[[nodiscard]] static bool read_options(int argc, char **argv, adopt_options &options)
{
    bool paths_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (paths_only || arg.empty() || arg[0] != '-' || arg == "-") {
            options.paths.push_back(arg);
        } else if (arg == "--") {
            paths_only = true;
        } else if (arg == "--apply") {
            options.apply = true;
        } else if (arg == "--forward") {
            options.forward = true;
        } else if (arg == "-p") {
            if (i + 1 >= argc) {
                say("trelm-adopt: -p needs the build's folder\n");
                return false;
            }
            options.build_dir = argv[++i];
        } else if (arg.compare(0, 2, "-p") == 0 && arg.size() > 2) {
            options.build_dir = arg.substr(2);
        } else {
            say("trelm-adopt: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    return !options.paths.empty();
}

int main(int argc, char **argv)
{
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    adopt_run run;
    if (!read_options(argc, argv, run.options)) {
        std::fputs(usage_text, stderr);
        return adopt_failed;
    }
    // A killed run's record comes first: the tree is half changed until it
    // is taken up.
    file_state state;
    bool record = !look_up(record_name, state, false) || state.exists ||
                  !look_up(std::string(record_name) + ".new", state, false) || state.exists;
    if (record) {
        if (!run.options.apply) {
            say("trelm-adopt: %s: a run with --apply did not finish; run trelm-adopt --apply "
                "again to finish it\n",
                record_name);
            return adopt_failed;
        }
        return take_up_record();
    }
    if (!read_tree(run) || !read_compile_commands(run))
        return adopt_failed;
    spread_contexts(run);
    make_plan(run);
    if (run.options.apply)
        return apply_plan(run);
    if (!write_diff(run)) {
        say("trelm-adopt: cannot write the diff\n");
        return adopt_failed;
    }
    return run.status;
}
