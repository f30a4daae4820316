// The plan of a step: one record per source, built from the command line,
// and the checks made on it before anything is touched.
#include "sources.hpp"
#include "files.hpp"
#include "names.hpp"
#include "section.hpp"
#include "verdict.hpp"
#include "warn.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// Each output must carry its source's header name, and no two sources may
// make one header: a build that pairs them wrongly would get one source's
// section under another's name.  Only the sources for which `counts` holds
// can clash (the pre-commit check passes over those without a section).
[[nodiscard]] static bool names_agree(const std::vector<step_source> &sources, bool outputs,
                                      const std::vector<bool> &counts)
{
    bool agree = true;
    for (const step_source &s : sources) {
        std::string expected = file_name_of(s.header);
        if (outputs && file_name_of(s.output) != expected) {
            step_warn("the output %s is not the header of its source %s, which trelm names %s: "
                      "give the outputs in the order of the sources, each named as trelm names "
                      "it\n",
                      s.output.c_str(), s.name.c_str(), expected.c_str());
            agree = false;
        }
    }
    // The first source of each header, by the header's key: one source
    // named twice makes its header twice, which is no clash.
    std::map<std::string, std::size_t> first;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!counts[i])
            continue;
        auto found = first.emplace(file_key(sources[i].output), i);
        std::size_t j = found.first->second;
        if (!found.second && file_key(sources[i].name) != file_key(sources[j].name)) {
            step_warn("%s and %s would both make the header %s: rename one of them, or give them "
                      "to steps of their own\n",
                      sources[j].name.c_str(), sources[i].name.c_str(), sources[j].output.c_str());
            agree = false;
        }
    }
    return agree;
}

// The roles a name of a command line can have.  A step writes, replaces or
// removes what stands at the names of some of them, so no two roles may name
// one file but for the few pairs in roles_may_share.
enum step_role {
    role_source,
    role_header,
    role_output,
    role_copy,
    role_made,
    role_stamp,
    role_depfile,
    role_watched,
};

static const char *const role_names[] = {
    "source",
    "header beside its source",
    "output",
    "copy of a source in the private folder",
    "header trelm makes in the private folder",
    "stamp",
    "dependency file",
    "watched file",
};

// An output may be the header beside its source; a step without outputs may
// watch the headers it writes (CMake's does) and the sources; a source named
// as a header (x.HPP) is trelm's to refuse.
[[nodiscard]] static bool roles_may_share(step_role a, step_role b, bool one_source)
{
    if (a > b)
        std::swap(a, b);
    if (a == b)
        return a != role_copy && a != role_made && a != role_stamp && a != role_depfile;
    if (a == role_source && b == role_header)
        return one_source;
    return (a == role_header && b == role_output) || (a == role_header && b == role_watched) ||
           (a == role_source && b == role_watched) || (a == role_output && b == role_watched);
}

struct named_role {
    std::string place;    // where the name is (see place_key)
    std::string identity; // what it leads to, for a file that is there and may be reached by a link
    step_role role;
    const std::string *name;
    std::size_t source; // the source it belongs to; the sources' count for none
};

// The pairs of `roles` (by index, in the order of the command line) whose
// `key` is one and not empty.
template <typename Key>
static void pairs_of_one_key(const std::vector<named_role> &roles, Key key,
                             std::set<std::pair<std::size_t, std::size_t>> &pairs)
{
    std::vector<std::size_t> order(roles.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return key(roles[a]) < key(roles[b]); });
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (key(roles[order[i]]).empty())
            continue;
        for (std::size_t j = i + 1;
             j < order.size() && key(roles[order[j]]) == key(roles[order[i]]); ++j)
            pairs.emplace(std::min(order[i], order[j]), std::max(order[i], order[j]));
    }
}

// Refuses a command line where two roles name one file, naming both: each
// name is compared with every other by the place it names, through links,
// `..` and letter case, and by the file it leads to.  The copies and the
// headers trelm makes in the private folder are compared by their place
// alone: a leftover copy of a killed run is a hard link to its source, which
// is no clash.
[[nodiscard]] static bool roles_apart(const step_options &options, const step_plan &plan,
                                      bool copies)
{
    std::vector<named_role> roles;
    const std::size_t none = plan.sources.size();
    key_cache cache;
    auto add = [&](step_role role, const std::string &name, std::size_t source) {
        bool by_place = role == role_copy || role == role_made;
        file_id id;
        std::string identity;
        if (!by_place && identify_name(name, id))
            identity = std::to_string(id.first) + ':' + std::to_string(id.second);
        roles.push_back({place_key(name, !by_place, cache), identity, role, &name, source});
    };
    for (std::size_t i = 0; i < plan.sources.size(); ++i) {
        const step_source &s = plan.sources[i];
        add(role_source, s.name, i);
        add(role_header, s.header, i);
        if (s.output != s.header)
            add(role_output, s.output, i);
        if (copies) {
            add(role_copy, s.read, i);
            add(role_made, s.made, i);
        }
    }
    if (!options.stamp.empty())
        add(role_stamp, options.stamp, none);
    if (!options.depfile.empty())
        add(role_depfile, options.depfile, none);
    for (const std::string &w : options.watched)
        add(role_watched, w, none);
    std::set<std::pair<std::size_t, std::size_t>> pairs;
    pairs_of_one_key(
        roles, [](const named_role &r) -> const std::string & { return r.place; }, pairs);
    pairs_of_one_key(
        roles, [](const named_role &r) -> const std::string & { return r.identity; }, pairs);
    bool apart = true;
    for (const auto &pair : pairs) {
        const named_role &a = roles[pair.first];
        const named_role &b = roles[pair.second];
        if (roles_may_share(a.role, b.role, a.source == b.source && a.source != none))
            continue;
        step_warn("the %s %s and the %s %s are one file: give each role a file of its own\n",
                  role_names[a.role], a.name->c_str(), role_names[b.role], b.name->c_str());
        apart = false;
    }
    return apart;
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
static std::vector<std::string> copy_names(const std::vector<step_source> &sources)
{
    std::map<std::string, int> made; // the copies so far of each header's key
    std::set<std::string> top;       // the keys of the names at the top
    std::vector<int> number;
    for (const step_source &source : sources) {
        std::string name = file_name_of(source.name);
        std::string header = file_name_of(source.header);
        number.push_back(made[private_key(header)]++);
        if (number.back() == 0) {
            top.insert(private_key(name));
            top.insert(private_key(header));
        }
    }
    std::map<int, std::string> folder_of_number;
    int next = 1;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::string name = file_name_of(sources[i].name);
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

// A source's record, with its header beside it and at its output alike.
static step_source source_named(const std::string &name)
{
    step_source s;
    s.name = s.given = s.read = name;
    s.header = s.output = s.made = header_name_for(name);
    return s;
}

// The pre-commit check: a staged header stands for its sources, and each
// source is taken once.
[[nodiscard]] static int plan_check(const step_options &options, step_plan &plan)
{
    std::set<std::string> seen;
    for (const std::string &file : options.sources) {
        std::vector<std::string> named =
            is_header(file) ? sources_of(file) : std::vector<std::string>{file};
        for (const std::string &source : named)
            if (seen.insert(file_key(source)).second)
                plan.sources.push_back(source_named(source));
    }
    plan.folder = ".";
    plan.in_place = true;
    plan.sections_optional = true;
    std::vector<bool> has_section;
    for (const step_source &s : plan.sources) {
        long line = 0;
        has_section.push_back(find_section(s.name, line) != before_section);
    }
    return names_agree(plan.sources, false, has_section) ? step_passed : step_failed;
}

int plan_step(const step_options &options, step_plan &plan)
{
    if (options.check)
        return plan_check(options, plan);
    const bool outputs = !options.outputs.empty();
    for (std::size_t i = 0; i < options.sources.size(); ++i) {
        plan.sources.push_back(source_named(options.sources[i]));
        if (outputs)
            plan.sources.back().output = options.outputs[i];
    }
    std::vector<bool> all(plan.sources.size(), true);
    if (!names_agree(plan.sources, outputs, all))
        return step_failed;
    if (!outputs) {
        plan.in_place = true;
        plan.folder = options.private_dir.empty() ? "." : options.private_dir;
        // trelm runs in the private folder: a name from here must still lead
        // to the source there.
        if (!options.private_dir.empty())
            for (step_source &s : plan.sources) {
                std::error_code error;
                fs::path full = fs::absolute(path_of(s.name), error);
                if (!error)
                    s.given = name_of(full);
            }
        return roles_apart(options, plan, false) ? step_passed : step_misused;
    }
    plan.own_folder = options.private_dir.empty();
    plan.folder = plan.own_folder ? options.outputs[0] + ".trelm" : options.private_dir;
    std::vector<std::string> copies = copy_names(plan.sources);
    for (std::size_t i = 0; i < plan.sources.size(); ++i) {
        step_source &s = plan.sources[i];
        s.given = copies[i];
        s.read = name_of(path_of(plan.folder) / path_of(copies[i]));
        s.made = header_name_for(s.read);
    }
    return roles_apart(options, plan, true) ? step_passed : step_misused;
}
