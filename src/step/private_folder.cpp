// The private-folder mode: trelm runs in a folder of the step's own, or of
// the build's, on copies of the sources, and the headers it makes there go
// to the outputs the build declared.
#include "extract.hpp"
#include "files.hpp"
#include "options.hpp"
#include "step.hpp"

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// --in-tree-check, before trelm runs: only a regular file, or nothing, may
// stand beside a source at its header's name; nothing there is opened.
[[nodiscard]] static bool in_tree_names_clear(const std::vector<std::string> &sources)
{
    bool clear = true;
    for (const std::string &source : sources) {
        std::string in_tree = header_name_for(source);
        const char *odd = odd_file(in_tree);
        if (*odd != '\0') {
            step_warn("%s is %s, at the name where an #include beside %s looks for its header "
                      "first: remove it\n",
                      in_tree.c_str(), odd, source.c_str());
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
[[nodiscard]] static bool copy_sources(const std::vector<std::string> &sources,
                                       private_folder &folder)
{
    if (folder.own) {
        std::error_code ignored; // what stays is found by make_folder or the copies
        fs::remove_all(path_of(folder.name), ignored); // a killed run's leftover
    }
    if (!make_folder(folder.name))
        return false;
    std::error_code error;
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
            step_warn("cannot copy %s into %s: %s\n", sources[i].c_str(), folder.name.c_str(),
                      error.message().c_str());
            return false;
        }
    }
    return true;
}

// Reads the headers trelm made into `headers`; with --in-tree-check, a
// header beside a source must hold the same.
[[nodiscard]] static bool read_made_headers(const std::vector<std::string> &sources,
                                            const std::vector<std::string> &outputs,
                                            bool in_tree_check, const private_folder &folder,
                                            std::vector<std::string> &headers)
{
    for (std::size_t i = 0; i < folder.files.read.size(); ++i) {
        std::string bytes;
        if (!read_bytes(header_name_for(folder.files.read[i]), bytes)) {
            step_warn("trelm made no header from %s\n", sources[i].c_str());
            return false;
        }
        std::string in_tree = header_name_for(sources[i]);
        std::string beside;
        if (in_tree_check && read_bytes(in_tree, beside) && beside != bytes) {
            step_warn("%s differs from the section of %s and would be included in place of %s: "
                      "remove it\n",
                      in_tree.c_str(), sources[i].c_str(), outputs[i].c_str());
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
[[nodiscard]] static bool write_outputs_depfile(const std::string &depfile,
                                                const std::vector<std::string> &outputs,
                                                const std::vector<std::string> &sources,
                                                bool in_tree_check)
{
    std::vector<std::string> watched;
    if (in_tree_check)
        for (const std::string &source : sources) {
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
    return write_depfile(depfile, outputs, watched);
}

// Removes what this run put in the folder; gives false when that fails.
[[nodiscard]] static bool clear_folder(const private_folder &folder)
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
        step_warn("cannot remove what it made in %s: %s\n", folder.name.c_str(),
                  error.message().c_str());
    return !error;
}

// Headers at declared outputs: trelm runs in a private folder on copies of
// the sources, and the headers it makes there go to the outputs.
int step_to_outputs(const step_options &options)
{
    std::vector<bool> all(options.sources.size(), true);
    if (!names_agree(options.sources, options.outputs, all))
        return step_failed;
    if (options.in_tree_check && !in_tree_names_clear(options.sources))
        return step_failed;
    private_folder folder;
    folder.own = options.private_dir.empty();
    folder.name = folder.own ? options.outputs[0] + ".trelm" : options.private_dir;
    std::vector<std::string> headers;
    bool done =
        copy_sources(options.sources, folder) &&
        trelm_over(options.trelm, folder.files, options.sources) &&
        read_made_headers(options.sources, options.outputs, options.in_tree_check, folder, headers);
    for (std::size_t i = 0; done && i < headers.size(); ++i)
        done = put_header(header_name_for(folder.files.read[i]), headers[i], options.outputs[i],
                          !folder.own);
    if (done && !options.depfile.empty())
        done = write_outputs_depfile(options.depfile, options.outputs, options.sources,
                                     options.in_tree_check);
    bool cleared = clear_folder(folder);
    return done && cleared ? step_passed : step_failed;
}
