// trelm-step: the one program the build integrations run trelm through.
#include "extract.hpp"
#include "os.hpp"
#include "step.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

const char step_name[] = "trelm-step";

static const char usage_text[] =
    "usage: trelm-step [--trelm TRELM] [--private DIR] [--depfile FILE] [--in-tree-check]\n"
    "                  --output HEADER... -- SOURCE...\n"
    "       trelm-step [--trelm TRELM] [--private DIR] [--depfile FILE] [--in-tree-check]\n"
    "                  --outputs HEADER... -- SOURCE...\n"
    "       trelm-step [--trelm TRELM] [--private DIR] [--stamp FILE [--depfile FILE]\n"
    "                  [--watch FILE]...] -- SOURCE...\n"
    "       trelm-step [--trelm TRELM] --check -- FILE...\n";

struct step_options {
    std::string trelm = "trelm";
    std::string private_dir;
    std::string stamp;
    std::string depfile;
    std::vector<std::string> watched;
    std::vector<std::string> outputs;
    std::vector<std::string> sources;
    bool check = false;
    bool in_tree_check = false;
};

static fs::path path_of(const std::string &name)
{
    return fs::u8path(name);
}

static std::string name_of(const fs::path &path)
{
    return path.u8string();
}

// The file name of `path`, by the rule trelm finds it with.
static std::string file_name_of(const std::string &path)
{
    std::string::size_type at = path.find_last_of(path_separators);
    return at == std::string::npos ? path : path.substr(at + 1);
}

static std::string folder_of(const std::string &path)
{
    std::string::size_type at = path.find_last_of(path_separators);
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

static bool usage(const char *problem, const char *what)
{
    if (problem)
        std::fprintf(stderr, "%s: %s%s\n", step_name, problem, what);
    std::fputs(usage_text, stderr);
    return false;
}

static bool parse_options(int argc, char **argv, step_options &options)
{
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--")
            break;
        if (arg == "--check") {
            options.check = true;
            continue;
        }
        if (arg == "--in-tree-check") {
            options.in_tree_check = true;
            continue;
        }
        if (arg == "--outputs") {
            while (i + 1 < argc && std::strcmp(argv[i + 1], "--") != 0)
                options.outputs.push_back(argv[++i]);
            continue;
        }
        std::string *value = arg == "--trelm"     ? &options.trelm
                             : arg == "--private" ? &options.private_dir
                             : arg == "--stamp"   ? &options.stamp
                             : arg == "--depfile" ? &options.depfile
                                                  : nullptr;
        bool listed = arg == "--output" || arg == "--watch";
        if (!value && !listed)
            return usage("unknown option ", argv[i]);
        if (i + 1 == argc)
            return usage("no value after ", argv[i]);
        ++i;
        if (arg == "--output")
            options.outputs.push_back(argv[i]);
        else if (arg == "--watch")
            options.watched.push_back(argv[i]);
        else
            *value = argv[i];
    }
    if (i == argc)
        return usage("no -- before the sources", "");
    options.sources.assign(argv + i + 1, argv + argc);
    if (options.sources.empty())
        return usage("no source after --", "");
    bool output_mode = !options.outputs.empty();
    if (output_mode && options.outputs.size() != options.sources.size()) {
        std::fprintf(stderr, "%s: %zu outputs for %zu sources: one HEADER for each SOURCE\n",
                     step_name, options.outputs.size(), options.sources.size());
        return usage(nullptr, nullptr);
    }
    if (options.check && (output_mode || !options.stamp.empty() || !options.depfile.empty() ||
                          !options.private_dir.empty()))
        return usage("--check takes no outputs, stamp, depfile or private folder", "");
    if (!output_mode && !options.depfile.empty() && options.stamp.empty())
        return usage("--depfile without outputs needs --stamp", "");
    if (!options.watched.empty() && (output_mode || options.depfile.empty()))
        return usage("--watch needs --depfile and --stamp", "");
    if (options.in_tree_check && !output_mode)
        return usage("--in-tree-check needs outputs", "");
    if (output_mode && !options.stamp.empty())
        return usage("--stamp goes without outputs", "");
    return true;
}

// Each output must carry its source's header name, and no two sources may
// make one header: a build that pairs them wrongly would get one source's
// section under another's name.
static bool names_agree(const step_options &options, const std::vector<bool> &has_section)
{
    bool agree = true;
    const std::vector<std::string> &sources = options.sources;
    std::vector<std::string> headers;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::string expected = file_name_of(header_name_for(sources[i]));
        if (options.outputs.empty()) {
            headers.push_back(header_name_for(sources[i]));
            continue;
        }
        headers.push_back(options.outputs[i]);
        if (file_name_of(options.outputs[i]) != expected) {
            std::fprintf(stderr,
                         "%s: the output %s is not the header of its source %s, which trelm "
                         "names %s: give the outputs in the order of the sources, each named "
                         "as trelm names it\n",
                         step_name, options.outputs[i].c_str(), sources[i].c_str(),
                         expected.c_str());
            agree = false;
        }
    }
    for (std::size_t i = 0; i < sources.size(); ++i)
        for (std::size_t j = i + 1; j < sources.size(); ++j)
            if (has_section[i] && has_section[j] && same_path(headers[i], headers[j]) &&
                !same_path(sources[i], sources[j])) {
                std::fprintf(stderr,
                             "%s: %s and %s would both make the header %s: rename one of them, "
                             "or give them to steps of their own\n",
                             step_name, sources[i].c_str(), sources[j].c_str(), headers[i].c_str());
                agree = false;
            }
    return agree;
}

// Reads a whole regular file into `bytes`; false when it is missing, is no
// regular file, or cannot be read.
static bool read_bytes(const std::string &name, std::string &bytes)
{
    std::error_code error;
    if (!fs::is_regular_file(path_of(name), error))
        return false;
    std::unique_ptr<FILE, file_closer> in(open_file(name, false));
    if (!in)
        return false;
    bytes.clear();
    char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, in.get())) > 0)
        bytes.append(block, got);
    return !std::ferror(in.get());
}

// What trelm said, with each file named as the user wrote it, and the
// `file:line: error:` line for a section that needs the user.  `scanned`
// gives the name of the file trelm read for each source.
static void tell(const trelm_run &run, const std::vector<report_piece> &reports,
                 const std::vector<std::string> &sources, const std::vector<std::string> &scanned,
                 bool sections_optional)
{
    for (const report_piece &piece : reports) {
        if (sections_optional && piece.kind == report_no_section)
            continue;
        if (piece.file < 0) {
            std::fwrite(piece.text.data(), 1, piece.text.size(), stderr);
            if (piece.text.empty() || piece.text.back() != '\n')
                std::fputc('\n', stderr);
            continue;
        }
        const std::string &source = sources[static_cast<std::size_t>(piece.file)];
        std::fprintf(stderr, report_texts[piece.kind], source.c_str());
        if (piece.kind == report_no_section) {
            std::fprintf(stderr,
                         "%s:1: error: no line holds $HPP:Start, so there is no section to make "
                         "its header from\n",
                         source.c_str());
        } else if (piece.kind == report_unclosed_section) {
            long line = unclosed_start_line(scanned[static_cast<std::size_t>(piece.file)]);
            std::fprintf(stderr,
                         "%s:%ld: error: the section that starts here has no $HPP:End line\n",
                         source.c_str(), line > 0 ? line : 1);
        } else if (piece.kind == report_cannot_update_header) {
            std::string header = header_name_for(source);
            std::error_code error;
            std::string folder = folder_of(header);
            if (!fs::exists(path_of(header), error) && !error && !folder_writable(folder))
                std::fprintf(stderr,
                             "%s is missing, and the build cannot write to its folder.  A "
                             "read-only source tree needs its headers shipped with it (as in a "
                             "release tarball); or build from a writable copy.\n",
                             header.c_str());
        }
    }
    if (!run.exited)
        std::fprintf(stderr, "%s: trelm was killed by signal %d\n", step_name, run.signal);
    else if (run.status != 0 && reports.empty())
        std::fprintf(stderr, "%s: trelm exited with status %d and no report\n", step_name,
                     run.status);
}

// Runs trelm in `folder` on `files`, the names it gets for `sources`, and
// judges the run; on failure says why, in the user's names.
static bool trelm_over(const step_options &options, const std::string &folder,
                       const std::vector<std::string> &files,
                       const std::vector<std::string> &sources,
                       const std::vector<std::string> &scanned, bool sections_optional)
{
    trelm_run run = run_trelm(options.trelm, folder, files);
    if (!run.started) {
        if (run.missing && options.trelm.find_first_of(path_separators) == std::string::npos)
            std::fprintf(stderr,
                         "%s: no %s on PATH: install trelm, whose packages ship it beside "
                         "trelm-step, or name it with --trelm\n",
                         step_name, options.trelm.c_str());
        else
            std::fprintf(stderr, "%s: cannot run %s: %s\n", step_name, options.trelm.c_str(),
                         run.errors.c_str());
        return false;
    }
    std::vector<report_piece> reports = read_reports(run.errors, files);
    if (trelm_passed(run, reports, sections_optional))
        return true;
    tell(run, reports, sources, scanned, sections_optional);
    return false;
}

// A path in a dependency file, in the form make and Ninja read.
static bool depfile_name(const std::string &path, std::string &out)
{
    if (path.find_first_of("\n\r") != std::string::npos) {
        std::fprintf(stderr, "%s: %s cannot be named in a dependency file: it holds a line end\n",
                     step_name, path.c_str());
        return false;
    }
    for (char c : path) {
        if (c == ' ' || c == '#' || c == '\\')
            out += '\\';
        if (c == '$')
            out += '$';
        out += c;
    }
    return true;
}

// Writes `targets`: `prerequisites` to the dependency file `name`.
static bool write_depfile(const std::string &name, const std::vector<std::string> &targets,
                          const std::vector<std::string> &prerequisites)
{
    std::string text;
    for (const std::string &t : targets) {
        if (!text.empty())
            text += ' ';
        if (!depfile_name(t, text))
            return false;
    }
    text += ':';
    for (const std::string &p : prerequisites) {
        text += " \\\n  ";
        if (!depfile_name(p, text))
            return false;
    }
    text += '\n';
    std::string old;
    if (read_bytes(name, old) && old == text)
        return true;
    FILE *out = std::fopen(name.c_str(), "wb");
    bool written = out && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (out && std::fclose(out) != 0)
        written = false;
    if (!written)
        std::fprintf(stderr, "%s: cannot write %s: %s\n", step_name, name.c_str(),
                     std::strerror(errno));
    return written;
}

// Gives the stamp the date of now, creating it when missing.
static bool touch(const std::string &name)
{
    FILE *out = std::fopen(name.c_str(), "ab");
    bool done = out != nullptr;
    if (out && std::fclose(out) != 0)
        done = false;
    std::error_code error;
    if (done)
        fs::last_write_time(path_of(name), fs::file_time_type::clock::now(), error);
    if (!done || error) {
        std::fprintf(stderr, "%s: cannot touch %s: %s\n", step_name, name.c_str(),
                     error ? error.message().c_str() : std::strerror(errno));
        return false;
    }
    return true;
}

// Headers beside their sources: trelm runs on the sources themselves, in
// the private folder when there is one (its scratch file goes there).
static int step_in_place(const step_options &options)
{
    std::vector<bool> all(options.sources.size(), true);
    if (!names_agree(options, all))
        return step_failed;
    std::vector<std::string> files = options.sources;
    std::string folder = options.private_dir.empty() ? "." : options.private_dir;
    if (!options.private_dir.empty())
        for (std::string &f : files) {
            std::error_code error;
            fs::path full = fs::absolute(path_of(f), error);
            if (!error)
                f = name_of(full);
        }
    if (!trelm_over(options, folder, files, options.sources, options.sources, false))
        return step_failed;
    if (!options.depfile.empty() &&
        !write_depfile(options.depfile, {options.stamp}, options.watched))
        return step_failed;
    if (!options.stamp.empty() && !touch(options.stamp))
        return step_failed;
    return step_passed;
}

// What stands at `name` where a regular file or nothing should: "" when
// that is so.
static const char *odd_file(const std::string &name)
{
    std::error_code error;
    fs::file_status st = fs::symlink_status(path_of(name), error);
    switch (st.type()) {
    case fs::file_type::not_found:
    case fs::file_type::regular:
        return "";
    case fs::file_type::directory:
        return "a directory";
    case fs::file_type::symlink:
        return "a symbolic link";
    case fs::file_type::fifo:
        return "a FIFO";
    default:
        return error ? "a file that cannot be looked at" : "a special file";
    }
}

// Puts the header trelm made at `made` in the place of `output`, unless
// `output` already holds its bytes.
static bool put_header(const std::string &made, const std::string &bytes, const std::string &output)
{
    std::string old;
    if (read_bytes(output, old) && old == bytes)
        return true;
    std::error_code error;
    fs::rename(path_of(made), path_of(output), error);
    if (error == std::errc::cross_device_link) {
        std::string copy = output + ".trelm-new";
        error.clear();
        fs::copy_file(path_of(made), path_of(copy), fs::copy_options::overwrite_existing, error);
        if (!error)
            fs::rename(path_of(copy), path_of(output), error);
        std::error_code ignored;
        if (error)
            fs::remove(path_of(copy), ignored);
    }
    if (error) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", step_name, output.c_str(),
                     error.message().c_str());
        return false;
    }
    return true;
}

// Headers at declared outputs: trelm runs in a private folder on copies of
// the sources, and the headers it makes there go to the outputs.
static int step_to_outputs(const step_options &options)
{
    const std::vector<std::string> &sources = options.sources;
    std::vector<bool> all(sources.size(), true);
    if (!names_agree(options, all))
        return step_failed;
    bool failed = false;
    if (options.in_tree_check)
        for (const std::string &source : sources) {
            std::string in_tree = header_name_for(source);
            const char *odd = odd_file(in_tree);
            if (*odd) {
                std::fprintf(stderr,
                             "%s: %s is %s, at the name where an #include beside %s looks "
                             "for its header first: remove it\n",
                             step_name, in_tree.c_str(), odd, source.c_str());
                failed = true;
            }
        }
    if (failed)
        return step_failed;

    // The folder is the step's own: a killed run's leftover goes first.
    bool own_folder = options.private_dir.empty();
    std::string folder = own_folder ? options.outputs[0] + ".trelm" : options.private_dir;
    std::error_code error;
    if (own_folder)
        fs::remove_all(path_of(folder), error);
    fs::create_directories(path_of(folder), error);
    if (error) {
        std::fprintf(stderr, "%s: cannot make the folder %s: %s\n", step_name, folder.c_str(),
                     error.message().c_str());
        return step_failed;
    }
    // A copy of each source, in a numbered folder where an earlier one has
    // its file name.
    std::vector<std::string> files;
    std::vector<std::string> copies;
    std::vector<fs::path> made_folders;
    for (std::size_t i = 0; i < sources.size() && !failed; ++i) {
        std::string name = file_name_of(sources[i]);
        int taken = 0;
        for (std::size_t j = 0; j < i; ++j)
            taken += file_name_of(sources[j]) == name;
        std::string file = taken ? std::to_string(taken) + "/" + name : name;
        fs::path copy = path_of(folder) / path_of(file);
        if (taken && fs::create_directory(copy.parent_path(), error))
            made_folders.push_back(copy.parent_path());
        if (!error)
            fs::remove(copy, error);
        if (!error)
            fs::copy_file(path_of(sources[i]), copy, error);
        // A read-only copy could not be removed afterwards on Windows.
        if (!error)
            fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write,
                            fs::perm_options::add, error);
        if (error) {
            std::fprintf(stderr, "%s: cannot copy %s into %s: %s\n", step_name, sources[i].c_str(),
                         folder.c_str(), error.message().c_str());
            failed = true;
        }
        files.push_back(file);
        copies.push_back(name_of(copy));
    }
    std::vector<std::string> headers;
    if (!failed && !trelm_over(options, folder, files, sources, copies, false))
        failed = true;
    for (std::size_t i = 0; i < copies.size() && !failed; ++i) {
        std::string bytes;
        std::string made = header_name_for(copies[i]);
        if (!read_bytes(made, bytes)) {
            std::fprintf(stderr, "%s: trelm made no header from %s\n", step_name,
                         sources[i].c_str());
            failed = true;
        }
        std::string in_tree;
        if (options.in_tree_check && read_bytes(header_name_for(sources[i]), in_tree) &&
            in_tree != bytes) {
            std::fprintf(stderr,
                         "%s: %s differs from the section of %s and would be included in "
                         "place of %s: remove it\n",
                         step_name, header_name_for(sources[i]).c_str(), sources[i].c_str(),
                         options.outputs[i].c_str());
            failed = true;
        }
        headers.push_back(bytes);
    }
    for (std::size_t i = 0; i < headers.size() && !failed; ++i)
        failed = !put_header(header_name_for(copies[i]), headers[i], options.outputs[i]);
    if (!failed && !options.depfile.empty()) {
        // A file put beside a source later, at its header's name, changes
        // the folder: the step then runs again and finds it.
        std::vector<std::string> watched;
        if (options.in_tree_check)
            for (const std::string &source : sources) {
                std::string in_tree = header_name_for(source);
                std::string dir = folder_of(source);
                watched.push_back(dir.empty() ? "." : dir);
                std::error_code ignored;
                if (fs::exists(path_of(in_tree), ignored))
                    watched.push_back(in_tree);
            }
        failed = !write_depfile(options.depfile, options.outputs, watched);
    }

    std::error_code removing;
    if (own_folder) {
        fs::remove_all(path_of(folder), removing);
    } else {
        std::error_code ignored;
        for (const std::string &copy : copies) {
            fs::remove(path_of(copy), ignored);
            fs::remove(path_of(header_name_for(copy)), ignored);
        }
        for (const fs::path &made : made_folders)
            fs::remove(made, ignored);
    }
    if (removing && !failed) {
        std::fprintf(stderr, "%s: cannot remove %s: %s\n", step_name, folder.c_str(),
                     removing.message().c_str());
        failed = true;
    }
    return failed ? step_failed : step_passed;
}

// The sources that may have made `header`: the files beside it whose header
// it is.
static std::vector<std::string> sources_of(const std::string &header)
{
    std::vector<std::string> found;
    std::string folder = folder_of(header);
    std::string name = file_name_of(header);
    std::error_code error;
    for (fs::directory_iterator it(path_of(folder.empty() ? "." : folder), error), end;
         !error && it != end; it.increment(error)) {
        std::string entry = name_of(it->path().filename());
        std::error_code ignored;
        if (entry != name && header_name_for(entry) == name && it->is_regular_file(ignored))
            found.push_back(folder + entry);
    }
    return found;
}

// Whether `name` is a header: its extension is trelm's.
static bool is_header(const std::string &name)
{
    return header_name_for(name) == name;
}

// The pre-commit check: brings the header of each source with a section up
// to date, and fails when it had to (the header is to be added) or when
// trelm reported a problem.  A staged header stands for its sources.
static int step_check(const step_options &options)
{
    step_options step = options;
    step.sources.clear();
    for (const std::string &file : options.sources) {
        std::vector<std::string> named =
            is_header(file) ? sources_of(file) : std::vector<std::string>{file};
        for (const std::string &source : named) {
            bool seen = false;
            for (const std::string &s : step.sources)
                seen = seen || same_path(s, source);
            if (!seen)
                step.sources.push_back(source);
        }
    }
    if (step.sources.empty())
        return step_passed;
    std::vector<bool> has_section;
    for (const std::string &source : step.sources) {
        long line = 0;
        has_section.push_back(scan_source(source, line) != before_section);
    }
    if (!names_agree(step, has_section))
        return step_failed;
    std::vector<std::string> before;
    std::vector<bool> existed;
    for (const std::string &source : step.sources) {
        std::string bytes;
        existed.push_back(read_bytes(header_name_for(source), bytes));
        before.push_back(bytes);
    }
    if (!trelm_over(step, ".", step.sources, step.sources, step.sources, true))
        return step_failed;
    int status = step_passed;
    for (std::size_t i = 0; i < step.sources.size(); ++i) {
        std::string header = header_name_for(step.sources[i]);
        std::string after;
        bool exists = read_bytes(header, after);
        if (exists != existed[i] || after != before[i]) {
            std::printf("trelm wrote %s: add it to the commit\n", header.c_str());
            status = step_failed;
        }
    }
    return status;
}

int main(int argc, char **argv)
{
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
