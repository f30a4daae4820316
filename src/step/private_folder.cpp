// The private-folder mode: trelm runs in a folder of the step's own, or of
// the build's, on copies of the sources, and the headers it makes there go
// to the outputs the build declared.
#include "files.hpp"
#include "names.hpp"
#include "options.hpp"
#include "sources.hpp"
#include "verdict.hpp"
#include "warn.hpp"

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// --in-tree-check, before trelm runs: only a regular file, or nothing, may
// stand beside a source at its header's name; nothing there is opened.
[[nodiscard]] static bool in_tree_names_clear(const std::vector<step_source> &sources)
{
    bool clear = true;
    for (const step_source &source : sources) {
        const char *odd = odd_file(source.header);
        if (*odd != '\0') {
            step_warn("%s is %s, at the name where an #include beside %s looks for its header "
                      "first: remove it\n",
                      source.header.c_str(), odd, source.name.c_str());
            clear = false;
        }
    }
    return clear;
}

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

// The names the step puts in a folder of its own, in the form the folder
// compares them in: the copies, the headers trelm makes of them and its
// scratch file, each in the numbered folder its copy is in, if any.
static std::set<std::string> own_names(const step_plan &plan)
{
    std::set<std::string> names{folded_name(scratch_name)};
    for (const step_source &s : plan.sources) {
        std::string folder = folder_of(s.given);
        names.insert(folded_name(s.given));
        names.insert(folded_name(header_name_for(s.given)));
        names.insert(folded_name(folder + scratch_name));
        if (!folder.empty())
            names.insert(folded_name(folder));
    }
    return names;
}

// What a killed run of this same step left in its folder: a real folder
// holding regular files and numbered folders at the step's names alone, to
// be removed name by name.  Anything else there is the user's, and the step
// fails before anything is touched.
[[nodiscard]] static bool clear_leftover(const step_plan &plan)
{
    std::error_code error;
    fs::file_status found = fs::symlink_status(path_of(plan.folder), error);
    if (!fs::exists(found))
        return true;
    std::set<std::string> names = own_names(plan);
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    bool own = fs::is_directory(found);
    std::vector<std::string> todo{""};
    while (own && !todo.empty()) {
        std::string sub = todo.back();
        todo.pop_back();
        for (fs::directory_iterator it(path_of(plan.folder) / path_of(sub), error), end;
             own && !error && it != end; it.increment(error)) {
            std::string entry = sub + name_of(it->path().filename());
            fs::file_status st = it->symlink_status(error);
            if (error)
                break;
            if (fs::is_directory(st) && sub.empty() && names.count(folded_name(entry + '/')) != 0) {
                todo.push_back(entry + '/');
                folders.push_back(it->path());
            } else if (fs::is_regular_file(st) && names.count(folded_name(entry)) != 0) {
                files.push_back(it->path());
            } else {
                own = false;
            }
        }
        own = own && !error;
    }
    if (!own) {
        step_warn("%s is there, and it is no folder trelm-step can tell it made: remove it, or "
                  "name a folder for the step with --private\n",
                  plan.folder.c_str());
        return false;
    }
    folders.push_back(path_of(plan.folder));
    bool cleared = true;
    for (const std::vector<fs::path> *list : {&files, &folders})
        for (const fs::path &p : *list)
            if (!fs::remove(p, error) && error) {
                step_warn("cannot remove %s, which a killed run left: %s\n", name_of(p).c_str(),
                          error.message().c_str());
                cleared = false;
            }
    return cleared;
}

// Puts each source at its copy's name: linked into a private folder of the
// build's (Meson's), copied into one of the step's own making (as Bazel runs
// it, where the sources are watched for any change).
[[nodiscard]] static bool copy_sources(const step_plan &plan)
{
    if (plan.own_folder && !clear_leftover(plan))
        return false;
    if (!make_folder(plan.folder))
        return false;
    for (const step_source &s : plan.sources) {
        std::error_code error;
        fs::path copy = path_of(s.read);
        if (s.given != file_name_of(s.given))
            fs::create_directory(copy.parent_path(), error);
        if (!error)
            fs::remove(copy, error);
        if (!error)
            place_source(path_of(s.name), copy, !plan.own_folder, error);
        if (error) {
            step_warn("cannot copy %s into %s: %s\n", s.name.c_str(), plan.folder.c_str(),
                      error.message().c_str());
            return false;
        }
    }
    return true;
}

// Reads the headers trelm made into `headers`; with --in-tree-check, a
// header beside a source must hold the same.
[[nodiscard]] static bool read_made_headers(const step_plan &plan, bool in_tree_check,
                                            std::vector<std::string> &headers)
{
    for (const step_source &s : plan.sources) {
        std::string bytes;
        if (!read_bytes(s.made, bytes)) {
            step_warn("trelm made no header from %s\n", s.name.c_str());
            return false;
        }
        std::string beside;
        if (in_tree_check && read_bytes(s.header, beside) && beside != bytes) {
            step_warn("%s differs from the section of %s and would be included in place of %s: "
                      "remove it\n",
                      s.header.c_str(), s.name.c_str(), s.output.c_str());
            return false;
        }
        headers.push_back(bytes);
    }
    return true;
}

// Puts `bytes`, the header trelm made at `made`, in the place of `output`,
// unless `output` already holds them.  The made header moves there, unless
// it is to stay for the next run (`keep_made`) or lies on another file
// system: a new file with its bytes goes there then.
[[nodiscard]] static bool put_header(const std::string &made, const std::string &bytes,
                                     const std::string &output, bool keep_made)
{
    std::string old;
    if (read_bytes(output, old) && old == bytes)
        return true;
    if (!keep_made) {
        std::error_code error;
        fs::rename(path_of(made), path_of(output), error);
        if (error != std::errc::cross_device_link) {
            if (error)
                step_warn("cannot write %s: %s\n", output.c_str(), error.message().c_str());
            return !error;
        }
    }
    return replace_file(output, bytes);
}

// The dependency file of a step with outputs.  With --in-tree-check it
// names each source's folder, whose date changes when a file is put in it
// at a header's name, and a header there, so that the step looks again.
[[nodiscard]] static bool write_outputs_depfile(const std::string &depfile, const step_plan &plan,
                                                bool in_tree_check)
{
    std::vector<std::string> outputs;
    std::vector<std::string> watched;
    for (const step_source &s : plan.sources) {
        outputs.push_back(s.output);
        if (!in_tree_check)
            continue;
        // A folder ends in a separator, which no name in a dependency
        // file can end with: it goes, or "." is added where it must stay.
        std::string dir = folder_of(s.name);
        if (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\') &&
            std::strchr(path_separators, dir[dir.size() - 2]) == nullptr)
            dir.pop_back();
        else
            dir += '.';
        watched.push_back(dir);
        std::error_code ignored;
        if (fs::exists(path_of(s.header), ignored))
            watched.push_back(s.header);
    }
    return write_depfile(depfile, outputs, watched);
}

// Removes what this run put in the folder, saying each removal that
// failed; gives false when one did.  In the step's own folder that is all
// of it, and the folder, name by name: what another program put there
// meanwhile stays, and so does the folder then.  In the build's the headers
// stay for the next run, which then finds them equal to the sections and
// writes nothing.
[[nodiscard]] static bool clear_folder(const step_plan &plan)
{
    std::vector<fs::path> names;
    std::set<std::string> folders;
    for (const step_source &s : plan.sources) {
        names.push_back(path_of(s.read));
        if (plan.own_folder) {
            names.push_back(path_of(s.made));
            if (s.given != file_name_of(s.given))
                folders.insert(name_of(path_of(s.read).parent_path()));
        }
    }
    if (plan.own_folder) {
        for (const std::string &f : folders)
            names.push_back(path_of(f));
        names.push_back(path_of(plan.folder));
    }
    bool cleared = true;
    for (const fs::path &name : names) {
        std::error_code error;
        if (!fs::remove(name, error) && error) {
            step_warn("cannot remove %s, which it made in %s: %s\n", name_of(name).c_str(),
                      plan.folder.c_str(), error.message().c_str());
            cleared = false;
        }
    }
    return cleared;
}

// Headers at declared outputs: trelm runs in a private folder on copies of
// the sources, and the headers it makes there go to the outputs.
int step_to_outputs(const step_options &options)
{
    step_plan plan;
    int planned = plan_step(options, plan);
    if (planned != step_passed)
        return planned;
    if (options.in_tree_check && !in_tree_names_clear(plan.sources))
        return step_failed;
    if (!copy_sources(plan))
        return step_failed;
    std::vector<std::string> headers;
    bool done =
        trelm_over(options.trelm, plan) && read_made_headers(plan, options.in_tree_check, headers);
    for (std::size_t i = 0; done && i < headers.size(); ++i)
        done =
            put_header(plan.sources[i].made, headers[i], plan.sources[i].output, !plan.own_folder);
    if (done && !options.depfile.empty())
        done = write_outputs_depfile(options.depfile, plan, options.in_tree_check);
    bool cleared = clear_folder(plan);
    return done && cleared ? step_passed : step_failed;
}
