// trelm-step: the one program the build integrations run trelm through.
#include "extract.hpp"
#include "os.hpp"
#include "step.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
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
static bool take_option(int argc, char **argv, int &i, step_options &options)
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
static bool options_fit(const step_options &options)
{
    bool output_mode = !options.outputs.empty();
    if (output_mode && options.outputs.size() != options.sources.size()) {
        std::fprintf(stderr, "%s: %zu outputs for %zu sources: one HEADER for each SOURCE\n",
                     step_name, options.outputs.size(), options.sources.size());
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

static bool parse_options(int argc, char **argv, step_options &options)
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
    // The first source of each header, by the header's key: one source
    // named twice makes its header twice, which is no clash.
    std::map<std::string, std::size_t> first;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!has_section[i])
            continue;
        auto found = first.emplace(file_key(headers[i]), i);
        std::size_t j = found.first->second;
        if (!found.second && file_key(sources[i]) != file_key(sources[j])) {
            std::fprintf(stderr,
                         "%s: %s and %s would both make the header %s: rename one of them, or "
                         "give them to steps of their own\n",
                         step_name, sources[j].c_str(), sources[i].c_str(), headers[j].c_str());
            agree = false;
        }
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
    return std::ferror(in.get()) == 0;
}

// How one step runs trelm: the names it gives trelm for the sources, and
// the names of the files trelm then reads, for the scan of a section.
struct trelm_files {
    std::vector<std::string> given;
    std::vector<std::string> read;
    std::string folder;             // where trelm runs, and its scratch file goes
    bool in_place = false;          // the headers are the ones beside the sources
    bool sections_optional = false; // the pre-commit check
};

static const char *odd_file(const std::string &name);

// A folder as a message names it.
static std::string shown_folder(const std::string &folder)
{
    return folder.empty() ? "." : folder;
}

// Why trelm could not make or keep its scratch file in `folder`, as far as
// can be told: "" when nothing more can.
static std::string scratch_trouble(const std::string &folder)
{
    if (!folder_writable(folder))
        return ": the build may not write to that folder";
    std::string scratch = name_of(path_of(folder.empty() ? "." : folder) / "KWEBO.$$$");
    std::error_code error;
    if (fs::exists(fs::symlink_status(path_of(scratch), error)))
        return ": " + scratch + " is there, and it is no scratch file trelm can tell it made";
    return "";
}

// The line an editor follows for a report about `source` (line 1), or the
// step's own when which source is unknown.
static void say_about(const std::string *source, const std::string &text)
{
    if (source)
        std::fprintf(stderr, "%s:1: error: %s\n", source->c_str(), text.c_str());
    else
        std::fprintf(stderr, "%s: %s\n", step_name, text.c_str());
}

// Why trelm could not put the header `header` in place, from the state of
// its folder and of what stands at its name.
static std::string header_trouble(const std::string &header)
{
    std::error_code error;
    bool there = fs::exists(fs::symlink_status(path_of(header), error));
    const char *odd = odd_file(header);
    if (there && *odd != '\0')
        return "trelm cannot replace its header " + header + ", which is " + odd + ": remove it";
    if (!folder_writable(folder_of(header)))
        return header + (there ? " is out of date" : " is missing") +
               ", and the build cannot write to its folder. " +
               (there ? "Build from a writable copy, or ship headers that match the sources."
                      : "A read-only source tree needs its headers shipped with it (as in a "
                        "release tarball); or build from a writable copy.");
    return "trelm could not " + std::string(there ? "replace" : "write") + " its header " + header;
}

// After a report of trelm's that names no file, about `source` (nullptr when
// which one is unknown): the line that says where, and why.
static void explain_unnamed(const report_piece &piece, const std::string *source,
                            const trelm_files &files)
{
    std::string in = " in " + shown_folder(files.folder);
    // A missing header beside its source that the build cannot write says
    // more than the scratch file does (as trelm.mk runs trelm in the
    // source's folder).
    std::string header = source && files.in_place ? header_name_for(*source) : "";
    std::error_code error;
    if (piece.kind == report_cannot_create_scratch && !header.empty() &&
        !fs::exists(fs::symlink_status(path_of(header), error)) &&
        !folder_writable(folder_of(header)))
        say_about(source, header_trouble(header));
    else if (piece.kind == report_cannot_create_scratch)
        say_about(source, "trelm cannot make its scratch file KWEBO.$$$" + in +
                              scratch_trouble(files.folder));
    else if (piece.kind == report_cannot_write_scratch)
        say_about(source, "trelm could not write its scratch file KWEBO.$$$" + in +
                              ", or remove it" + scratch_trouble(files.folder));
}

// After a report of trelm's that names `source`: the `file:line: error:`
// line for a section that needs the user, or for a header trelm could not
// write.
static void explain_named(const report_piece &piece, const std::string &source,
                          const trelm_files &files)
{
    const std::string &read = files.read[static_cast<std::size_t>(piece.file)];
    if (piece.kind == report_no_section) {
        std::fprintf(stderr,
                     "%s:1: error: no line holds $HPP:Start, so there is no section to make its "
                     "header from\n",
                     source.c_str());
    } else if (piece.kind == report_unclosed_section) {
        long line = unclosed_start_line(read);
        std::fprintf(stderr, "%s:%ld: error: the section that starts here has no $HPP:End line\n",
                     source.c_str(), line > 0 ? line : 1);
    } else if (piece.kind == report_cannot_update_header) {
        say_about(&source, header_trouble(header_name_for(read)));
    }
}

// What trelm said, with each file named as the user wrote it, each report
// followed by the line that says where and why.
static void tell(const trelm_run &run, const std::vector<report_piece> &reports,
                 const std::vector<std::string> &sources, const trelm_files &files)
{
    bool said = false;
    for (const report_piece &piece : reports) {
        if (files.sections_optional && piece.kind == report_no_section)
            continue;
        said = true;
        if (piece.file < 0) {
            std::fwrite(piece.text.data(), 1, piece.text.size(), stderr);
            if (piece.text.empty() || piece.text.back() != '\n')
                std::fputc('\n', stderr);
            explain_unnamed(
                piece, piece.about < 0 ? nullptr : &sources[static_cast<std::size_t>(piece.about)],
                files);
            continue;
        }
        const std::string &source = sources[static_cast<std::size_t>(piece.file)];
        std::fprintf(stderr, report_texts[piece.kind], source.c_str());
        explain_named(piece, source, files);
    }
    if (!run.exited)
        std::fprintf(stderr, "%s: trelm was killed by signal %d\n", step_name, run.signal);
    else if (run.status != 0 && !said)
        std::fprintf(stderr, "%s: trelm exited with status %d and no report\n", step_name,
                     run.status);
}

// Runs trelm in `folder` on `files`, the names it gets for the sources, and
// judges the run; on failure says why, in the user's names.
static bool trelm_over(const step_options &options, const trelm_files &files,
                       const std::vector<std::string> &sources)
{
    trelm_run run = run_trelm(options.trelm, files.folder, files.given);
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
    std::vector<report_piece> reports = read_reports(run.errors, files.given);
    if (trelm_passed(run, reports, files.sections_optional))
        return true;
    tell(run, reports, sources, files);
    return false;
}

// Puts a new file holding `bytes` in the place of `name` in one step: a file
// beside it, made afresh (a killed run's leftover removed first), renamed.
static bool replace_file(const std::string &name, const std::string &bytes)
{
    std::string made = name + ".trelm-new";
    std::error_code error;
    fs::remove(path_of(made), error);
    std::unique_ptr<FILE, file_closer> out(error ? nullptr : create_file(made));
    bool written = out && std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
    if (out && std::fclose(out.release()) != 0)
        written = false;
    if (written)
        fs::rename(path_of(made), path_of(name), error);
    if (!written || error) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", step_name, name.c_str(),
                     error ? error.message().c_str() : std::strerror(errno));
        std::error_code ignored;
        fs::remove(path_of(made), ignored);
        return false;
    }
    return true;
}

// Where make and Ninja read a name of a dependency file apart (or where it
// cannot be written at all): what of it, or nullptr.
static const char *depfile_trouble(const std::string &path)
{
    if (path.find_first_of("\n\r") != std::string::npos)
        return "it holds a line end";
    if (path.find("\\#") != std::string::npos || path.find("\\:") != std::string::npos)
        return "make and Ninja read a backslash before a # or a : differently";
    if (!path.empty() && (path.back() == '\\' || path.back() == ':'))
        return "make and Ninja read a backslash or a : at the end of a name differently";
    return nullptr;
}

// A path in a dependency file, as GCC writes it and make and Ninja read it:
// a space or a # gets a backslash, and the backslashes just before a space
// are doubled; any other backslash stays as it is.  A $ is doubled, and a :
// of a file name gets a backslash (one that separates a drive is left).
static bool depfile_name(const std::string &path, std::string &out)
{
    if (const char *trouble = depfile_trouble(path)) {
        std::fprintf(stderr, "%s: %s cannot be named in a dependency file: %s\n", step_name,
                     path.c_str(), trouble);
        return false;
    }
    const bool colon_in_names = std::strchr(path_separators, ':') == nullptr;
    std::size_t backslashes = 0; // just before c
    for (char c : path) {
        if (c == ' ')
            out.append(backslashes + 1, '\\');
        else if (c == '#' || (c == ':' && colon_in_names))
            out += '\\';
        else if (c == '$')
            out += '$';
        backslashes = c == '\\' ? backslashes + 1 : 0;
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
    return replace_file(name, text);
}

// Gives the stamp the date of now, creating it when missing.  Several makes
// may touch one stamp at once (the sub-makes of one source tree).
static bool touch(const std::string &name)
{
    int error = 0;
    if (touch_file(name, error))
        return true;
    std::fprintf(stderr, "%s: cannot touch %s: %s\n", step_name, name.c_str(),
                 std::strerror(error));
    return false;
}

// Headers beside their sources: trelm runs on the sources themselves, in
// the private folder when there is one (its scratch file goes there).
static int step_in_place(const step_options &options)
{
    std::vector<bool> all(options.sources.size(), true);
    if (!names_agree(options, all))
        return step_failed;
    trelm_files files;
    files.given = files.read = options.sources;
    files.folder = options.private_dir.empty() ? "." : options.private_dir;
    files.in_place = true;
    if (!options.private_dir.empty())
        for (std::string &f : files.given) {
            std::error_code error;
            fs::path full = fs::absolute(path_of(f), error);
            if (!error)
                f = name_of(full);
        }
    if (!trelm_over(options, files, options.sources))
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

// Puts `bytes`, the header trelm made at `made`, in the place of `output`,
// unless `output` already holds them.  The made header moves there, unless
// it is to stay for the next run (`keep_made`) or lies on another file
// system: a new file with its bytes goes there then.
static bool put_header(const std::string &made, const std::string &bytes, const std::string &output,
                       bool keep_made)
{
    std::string old;
    if (read_bytes(output, old) && old == bytes)
        return true;
    if (!keep_made) {
        std::error_code error;
        fs::rename(path_of(made), path_of(output), error);
        if (error != std::errc::cross_device_link) {
            if (error)
                std::fprintf(stderr, "%s: cannot write %s: %s\n", step_name, output.c_str(),
                             error.message().c_str());
            return !error;
        }
    }
    return replace_file(output, bytes);
}

// --in-tree-check, before trelm runs: only a regular file, or nothing, may
// stand beside a source at its header's name; nothing there is opened.
static bool in_tree_names_clear(const std::vector<std::string> &sources)
{
    bool clear = true;
    for (const std::string &source : sources) {
        std::string in_tree = header_name_for(source);
        const char *odd = odd_file(in_tree);
        if (*odd != '\0') {
            std::fprintf(stderr,
                         "%s: %s is %s, at the name where an #include beside %s looks for its "
                         "header first: remove it\n",
                         step_name, in_tree.c_str(), odd, source.c_str());
            clear = false;
        }
    }
    return clear;
}

// The private folder of a step with outputs, and what trelm-step put there.
struct private_folder {
    std::string name;
    bool own = false;  // made for this run alone
    trelm_files files; // the copies, as trelm is given them there and as named from here
};

// Puts the source at `copy` for trelm to read: a copy, or with `link` a hard
// link where one can be made, as it costs less (it changes no byte of the
// source, only the time its inode last changed).
static void place_source(const fs::path &source, const fs::path &copy, bool link,
                         std::error_code &error)
{
    if (!fs::is_regular_file(source, error)) {
        if (!error)
            error = std::make_error_code(std::errc::invalid_argument);
        return;
    }
#ifdef _WIN32
    link = false; // a link would share the source's read-only attribute, which stops its removal
#endif
    if (link) {
        std::error_code not_linked;
        fs::path target =
            fs::is_symlink(source, not_linked) ? fs::canonical(source, not_linked) : source;
        if (!not_linked)
            fs::create_hard_link(target, copy, not_linked);
        if (!not_linked)
            return;
    }
    fs::copy_file(source, copy, error);
    // A read-only copy could not be removed afterwards on Windows.
    if (!error)
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add,
                        error);
}

// A name's key in the private folder: as its file system may compare it,
// and without ASCII case even where it does not, as that folder may lie on
// one that ignores case (an extra numbered folder costs nothing).
static std::string private_key(const std::string &name)
{
    std::string key = folded_name(name);
    for (char &c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// The name of each source's copy in the private folder: its file name, in a
// numbered folder where an earlier copy's header would take the same name
// (a.c and a.cpp, or A.c and a.c), so that each source gets a header of its
// own.  No numbered folder takes the name of a copy or header beside it.
static std::vector<std::string> copy_names(const std::vector<std::string> &sources)
{
    std::map<std::string, int> made; // the copies so far of each header's key
    std::set<std::string> top;       // the keys of the names at the top
    std::vector<int> number;
    for (const std::string &source : sources) {
        std::string name = file_name_of(source);
        number.push_back(made[private_key(header_name_for(name))]++);
        if (number.back() == 0) {
            top.insert(private_key(name));
            top.insert(private_key(header_name_for(name)));
        }
    }
    std::map<int, std::string> folder_of_number;
    int next = 1;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::string name = file_name_of(sources[i]);
        if (number[i] == 0) {
            names.push_back(name);
            continue;
        }
        std::string &folder = folder_of_number[number[i]];
        if (folder.empty()) {
            while (top.count(private_key(std::to_string(next))) != 0)
                ++next;
            folder = std::to_string(next++);
        }
        names.push_back(folder);
        names.back() += '/';
        names.back() += name;
    }
    return names;
}

// Puts each source into the folder under its name of copy_names: linked
// into a private folder of the build's (Meson's), copied into one of the
// step's own making (as Bazel runs it, where the sources are watched for
// any change).
static bool copy_sources(const std::vector<std::string> &sources, private_folder &folder)
{
    std::error_code error;
    if (folder.own)
        fs::remove_all(path_of(folder.name), error); // a killed run's leftover
    fs::create_directories(path_of(folder.name), error);
    if (error) {
        std::fprintf(stderr, "%s: cannot make the folder %s: %s\n", step_name, folder.name.c_str(),
                     error.message().c_str());
        return false;
    }
    folder.files.folder = folder.name;
    std::vector<std::string> names = copy_names(sources);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string &file = names[i];
        fs::path copy = path_of(folder.name) / path_of(file);
        folder.files.given.push_back(file);
        folder.files.read.push_back(name_of(copy));
        if (file != file_name_of(sources[i]))
            fs::create_directory(copy.parent_path(), error);
        if (!error)
            fs::remove(copy, error);
        if (!error)
            place_source(path_of(sources[i]), copy, !folder.own, error);
        if (error) {
            std::fprintf(stderr, "%s: cannot copy %s into %s: %s\n", step_name, sources[i].c_str(),
                         folder.name.c_str(), error.message().c_str());
            return false;
        }
    }
    return true;
}

// Reads the headers trelm made into `headers`; with --in-tree-check, a
// header beside a source must hold the same.
static bool read_made_headers(const step_options &options, const private_folder &folder,
                              std::vector<std::string> &headers)
{
    for (std::size_t i = 0; i < folder.files.read.size(); ++i) {
        std::string bytes;
        if (!read_bytes(header_name_for(folder.files.read[i]), bytes)) {
            std::fprintf(stderr, "%s: trelm made no header from %s\n", step_name,
                         options.sources[i].c_str());
            return false;
        }
        std::string in_tree = header_name_for(options.sources[i]);
        std::string beside;
        if (options.in_tree_check && read_bytes(in_tree, beside) && beside != bytes) {
            std::fprintf(stderr,
                         "%s: %s differs from the section of %s and would be included in place "
                         "of %s: remove it\n",
                         step_name, in_tree.c_str(), options.sources[i].c_str(),
                         options.outputs[i].c_str());
            return false;
        }
        headers.push_back(bytes);
    }
    return true;
}

// The dependency file of a step with outputs.  With --in-tree-check it
// names each source's folder, whose date changes when a file is put in it
// at a header's name, and a header there, so that the step looks again.
static bool write_outputs_depfile(const step_options &options)
{
    std::vector<std::string> watched;
    if (options.in_tree_check)
        for (const std::string &source : options.sources) {
            std::string in_tree = header_name_for(source);
            // A folder ends in a separator, which no name in a dependency
            // file can end with: it goes, or "." is added where it must stay.
            std::string dir = folder_of(source);
            if (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\') &&
                std::strchr(path_separators, dir[dir.size() - 2]) == nullptr)
                dir.pop_back();
            else
                dir += '.';
            watched.push_back(dir);
            std::error_code ignored;
            if (fs::exists(path_of(in_tree), ignored))
                watched.push_back(in_tree);
        }
    return write_depfile(options.depfile, options.outputs, watched);
}

// Removes what this run put in the folder; gives false when that fails.
static bool clear_folder(const private_folder &folder)
{
    std::error_code error;
    if (folder.own) {
        fs::remove_all(path_of(folder.name), error);
    } else {
        // The headers stay for the next run, which then finds them equal
        // to the sections and writes nothing.
        for (const std::string &copy : folder.files.read)
            fs::remove(path_of(copy), error);
    }
    if (error)
        std::fprintf(stderr, "%s: cannot remove what it made in %s: %s\n", step_name,
                     folder.name.c_str(), error.message().c_str());
    return !error;
}

// Headers at declared outputs: trelm runs in a private folder on copies of
// the sources, and the headers it makes there go to the outputs.
static int step_to_outputs(const step_options &options)
{
    std::vector<bool> all(options.sources.size(), true);
    if (!names_agree(options, all))
        return step_failed;
    if (options.in_tree_check && !in_tree_names_clear(options.sources))
        return step_failed;
    private_folder folder;
    folder.own = options.private_dir.empty();
    folder.name = folder.own ? options.outputs[0] + ".trelm" : options.private_dir;
    std::vector<std::string> headers;
    bool done = copy_sources(options.sources, folder) &&
                trelm_over(options, folder.files, options.sources) &&
                read_made_headers(options, folder, headers);
    for (std::size_t i = 0; done && i < headers.size(); ++i)
        done = put_header(header_name_for(folder.files.read[i]), headers[i], options.outputs[i],
                          !folder.own);
    if (done && !options.depfile.empty())
        done = write_outputs_depfile(options);
    bool cleared = clear_folder(folder);
    return done && cleared ? step_passed : step_failed;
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
    std::set<std::string> seen;
    for (const std::string &file : options.sources) {
        std::vector<std::string> named =
            is_header(file) ? sources_of(file) : std::vector<std::string>{file};
        for (const std::string &source : named)
            if (seen.insert(file_key(source)).second)
                step.sources.push_back(source);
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
    // The headers trelm wrote are named even when it failed on another file.
    trelm_files files;
    files.given = files.read = step.sources;
    files.folder = ".";
    files.in_place = true;
    files.sections_optional = true;
    int status = trelm_over(step, files, step.sources) ? step_passed : step_failed;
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
