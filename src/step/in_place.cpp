// The modes that leave each header beside its source: the in-place step
// (make's, and CMake's without outputs) and the pre-commit check.
#include "extract.hpp"
#include "files.hpp"
#include "options.hpp"
#include "step.hpp"

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// Headers beside their sources: trelm runs on the sources themselves, in
// the private folder when there is one (its scratch file goes there).
int step_in_place(const step_options &options)
{
    std::vector<bool> all(options.sources.size(), true);
    if (!names_agree(options.sources, options.outputs, all))
        return step_failed;
    trelm_files files;
    files.given = files.read = options.sources;
    files.folder = options.private_dir.empty() ? "." : options.private_dir;
    files.in_place = true;
    // Made as with outputs, so that trelm is not reported as missing.
    if (!options.private_dir.empty() && !make_folder(options.private_dir))
        return step_failed;
    if (!options.private_dir.empty())
        for (std::string &f : files.given) {
            std::error_code error;
            fs::path full = fs::absolute(path_of(f), error);
            if (!error)
                f = name_of(full);
        }
    if (!trelm_over(options.trelm, files, options.sources))
        return step_failed;
    if (!options.depfile.empty() &&
        !write_depfile(options.depfile, {options.stamp}, options.watched))
        return step_failed;
    if (!options.stamp.empty() && !touch(options.stamp))
        return step_failed;
    return step_passed;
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
[[nodiscard]] static bool is_header(const std::string &name)
{
    return header_name_for(name) == name;
}

// The pre-commit check: brings the header of each source with a section up
// to date, and fails when it had to (the header is to be added) or when
// trelm reported a problem.  A staged header stands for its sources.
int step_check(const step_options &options)
{
    std::vector<std::string> sources;
    std::set<std::string> seen;
    for (const std::string &file : options.sources) {
        std::vector<std::string> named =
            is_header(file) ? sources_of(file) : std::vector<std::string>{file};
        for (const std::string &source : named)
            if (seen.insert(file_key(source)).second)
                sources.push_back(source);
    }
    if (sources.empty())
        return step_passed;
    std::vector<bool> has_section;
    for (const std::string &source : sources) {
        long line = 0;
        has_section.push_back(find_section(source, line) != before_section);
    }
    if (!names_agree(sources, {}, has_section))
        return step_failed;
    std::vector<std::string> before;
    std::vector<bool> existed;
    for (const std::string &source : sources) {
        std::string bytes;
        existed.push_back(read_bytes(header_name_for(source), bytes));
        before.push_back(bytes);
    }
    // The headers trelm wrote are named even when it failed on another file.
    trelm_files files;
    files.given = files.read = sources;
    files.folder = ".";
    files.in_place = true;
    files.sections_optional = true;
    int status = trelm_over(options.trelm, files, sources) ? step_passed : step_failed;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::string header = header_name_for(sources[i]);
        std::string after;
        bool exists = read_bytes(header, after);
        if (exists != existed[i] || after != before[i]) {
            std::printf("trelm wrote %s: add it to the commit\n", header.c_str());
            status = step_failed;
        }
    }
    return status;
}
