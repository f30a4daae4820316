// The plan: which pairs move, what is left and why, and the new bytes of
// every file the move changes.  Nothing here writes a file.
#include "adopt.hpp"
#include "names.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <set>

static const char start_marker[] = "$HPP:Start";
static const char end_marker[] = "$HPP:End";

static std::string lower(const std::string &s)
{
    std::string out = s;
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

static std::string stem_of(const std::string &path)
{
    std::string name = file_name_part(path);
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

static const unsigned char delete_byte = 0x7f;

// git apply and patch take a name as it stands only without control bytes,
// quotes and backslashes, which git would write in C quotes.
static bool diff_can_name(const std::string &path)
{
    bool odd = std::any_of(path.begin(), path.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < ' ' || c == delete_byte || c == '"' || c == '\\';
    });
    return !odd && path.find("//") == std::string::npos && path.back() != ' ' && path[0] != ' ';
}

static void left(adopt_run &run, const char *format, const std::string &a,
                 const std::string &b = "", const std::string &c = "")
{
    say(format, a.c_str(), b.c_str(), c.c_str());
    run.status = adopt_left;
}

// Whether the #if and #endif lines of a header pair up, so that it nests
// inside the section's #if 0.
static bool conditionals_pair_up(const tree_file &f)
{
    int depth = 0;
    for (std::size_t n = 0; n < f.line_starts.size(); ++n) {
        std::string text = line_text(f, n);
        std::size_t i = directive_word(text);
        if (i == std::string::npos)
            continue;
        std::size_t end = i;
        while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end])) != 0)
            ++end;
        std::string word = text.substr(i, end - i);
        if (word == "if" || word == "ifdef" || word == "ifndef") {
            ++depth;
            continue;
        }
        bool unopened = word == "endif" && --depth < 0;
        bool stray =
            (word == "else" || word == "elif" || word == "elifdef" || word == "elifndef") &&
            depth == 0;
        if (unopened || stray)
            return false;
    }
    return depth == 0;
}

// Whether `text` names the file `name` as a word of its own, a folder
// before it or not.
static bool mentions(const std::string &text, const std::string &name, std::size_t *at = nullptr)
{
    auto inside = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' ||
               c == '-' || c == '+';
    };
    for (std::size_t i = text.find(name); i != std::string::npos; i = text.find(name, i + 1)) {
        bool before = i == 0 || !inside(text[i - 1]);
        bool after = i + name.size() == text.size() || !inside(text[i + name.size()]);
        if (before && after) {
            if (at)
                *at = i;
            return true;
        }
    }
    return false;
}

static std::size_t line_number_at(const std::string &text, std::size_t at)
{
    return 1 + static_cast<std::size_t>(
                   std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// The arguments of each call of `command` in `text` (a CMake or Meson file),
// comments taken out.
static std::vector<std::string> calls_of(const std::string &text, const char *command)
{
    std::vector<std::string> calls;
    std::size_t len = std::strlen(command);
    for (std::size_t i = text.find(command); i != std::string::npos;
         i = text.find(command, i + 1)) {
        if (i > 0 &&
            (std::isalnum(static_cast<unsigned char>(text[i - 1])) != 0 || text[i - 1] == '_'))
            continue;
        std::size_t open = text.find_first_not_of(" \t", i + len);
        if (open == std::string::npos || text[open] != '(')
            continue;
        int depth = 0;
        std::string args;
        for (std::size_t j = open; j < text.size(); ++j) {
            char c = text[j];
            if (c == '#') {
                j = text.find('\n', j);
                if (j == std::string::npos)
                    break;
                continue;
            }
            if (c == '(')
                ++depth;
            if (c == ')' && --depth == 0)
                break;
            args += c;
        }
        calls.push_back(args);
    }
    return calls;
}

static const int max_expansions = 8;

static std::string expand_variables(std::string text, const std::string &cmake)
{
    // Variables within variables, to a depth that real build files stay under.
    for (int round = 0; round < max_expansions; ++round) {
        std::size_t at = text.find("${");
        if (at == std::string::npos)
            break;
        std::string out;
        std::size_t i = 0;
        while ((at = text.find("${", i)) != std::string::npos) {
            std::size_t end = text.find('}', at);
            if (end == std::string::npos)
                break;
            out += text.substr(i, at - i);
            std::string var = text.substr(at + 2, end - at - 2);
            for (const std::string &args : calls_of(cmake, "set")) {
                std::size_t b = args.find_first_not_of(" \t\n(");
                if (b != std::string::npos && args.compare(b, var.size(), var) == 0 &&
                    b + var.size() < args.size() &&
                    std::strchr(" \t\n)", args[b + var.size()]) != nullptr)
                    out += " " + args.substr(b + var.size()) + " ";
            }
            i = end + 1;
        }
        out += text.substr(i);
        text = out;
    }
    return text;
}

// Whether the words `args` of an install(DIRECTORY ...) name a folder
// that holds the header at `path`: the folder as written, less a ${...}/ it
// starts from, under the folder of the CMakeLists.txt.
static bool directory_holds(const std::string &args, const std::string &folder,
                            const std::string &path)
{
    static const char directory[] = "DIRECTORY";
    std::size_t d = args.find(directory);
    if (d == std::string::npos)
        return false;
    std::size_t s = args.find_first_not_of(" \t\n\"", d + std::strlen(directory));
    std::size_t e = args.find_first_of(" \t\n\")", s);
    std::string dir = s == std::string::npos ? "" : args.substr(s, e - s);
    std::size_t brace = dir.rfind("}/");
    if (brace != std::string::npos)
        dir = dir.substr(brace + 2);
    while (!dir.empty() && dir.back() == '/')
        dir.pop_back();
    if (dir.compare(0, 2, "./") == 0)
        dir.erase(0, 2);
    std::string under = folder + dir + "/";
    return !dir.empty() && path.compare(0, under.size(), under) == 0;
}

// Whether a CMakeLists.txt installs the header: install(), or a
// PUBLIC_HEADER or FILE_SET of a target.
static bool cmake_installs(const build_file &b, const std::string &path, const std::string &name)
{
    std::string folder = folder_part(b.path);
    for (const char *command :
         {"install", "set_target_properties", "set_property", "target_sources"}) {
        bool install = std::strcmp(command, "install") == 0;
        for (const std::string &args : calls_of(b.bytes, command)) {
            if (!install && args.find("PUBLIC_HEADER") == std::string::npos &&
                args.find("FILE_SET") == std::string::npos)
                continue;
            if (mentions(expand_variables(args, b.bytes), name))
                return true;
            // install(DIRECTORY include/ ...) installs what lies below.
            if (install && directory_holds(args, folder, path))
                return true;
        }
    }
    return false;
}

static bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

static bool starts_with(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

// Whether a Makefile.am installs the header: a *_HEADERS variable, but
// noinst_ and check_ ones, that names it.
static bool automake_installs(const build_file &b, const std::string &name)
{
    std::string text = b.bytes;
    for (std::size_t i = text.find("\\\n"); i != std::string::npos; i = text.find("\\\n", i))
        text.replace(i, 2, " ");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string var = line.substr(0, eq);
        while (!var.empty() && std::strchr(" \t+:", var.back()) != nullptr)
            var.pop_back();
        var.erase(0, var.find_first_not_of(" \t"));
        if (ends_with(var, "_HEADERS") && !starts_with(var, "noinst_") &&
            !starts_with(var, "check_") && mentions(line.substr(eq + 1), name))
            return true;
    }
    return false;
}

// Whether a Makefile installs the header: a recipe line that installs and
// names it.
static bool make_installs(const build_file &b, const std::string &name)
{
    std::size_t start = 0;
    while (start < b.bytes.size()) {
        std::size_t end = b.bytes.find('\n', start);
        if (end == std::string::npos)
            end = b.bytes.size();
        std::string line = b.bytes.substr(start, end - start);
        start = end + 1;
        bool installs = line.find("install") != std::string::npos ||
                        line.find("DESTDIR") != std::string::npos ||
                        line.find("includedir") != std::string::npos;
        if (!line.empty() && line[0] == '\t' && installs && mentions(line, name))
            return true;
    }
    return false;
}

// The build file that installs the header at `path`, or "".
static std::string installed_by(const adopt_run &run, const std::string &path)
{
    std::string name = file_name_part(path);
    for (const build_file &b : run.build_files) {
        if (path.compare(0, folder_part(b.path).size(), folder_part(b.path)) != 0)
            continue;
        std::string kind = file_name_part(b.path);
        bool installs = false;
        if (kind == "CMakeLists.txt") {
            installs = cmake_installs(b, path, name);
        } else if (kind == "Makefile.am") {
            installs = automake_installs(b, name);
        } else if (kind == "meson.build") {
            std::vector<std::string> calls = calls_of(b.bytes, "install_headers");
            installs = std::any_of(calls.begin(), calls.end(),
                                   [&](const std::string &args) { return mentions(args, name); });
        } else if (kind == "Makefile" || kind == "makefile" || kind == "GNUmakefile" ||
                   kind == "Makefile.in") {
            installs = make_installs(b, name);
        }
        if (installs)
            return b.path;
    }
    return "";
}

// The headers beside a source of their stem; said when there is none.
static void headers_of_stem(adopt_run &run, const std::string &arg, const tree_file &source,
                            std::vector<std::size_t> &out)
{
    bool found = false;
    for (std::size_t i = 0; i < run.files.size(); ++i)
        if (run.files[i].header && folder_part(run.files[i].path) == folder_part(source.path) &&
            stem_of(run.files[i].path) == stem_of(source.path)) {
            out.push_back(i);
            found = true;
        }
    if (!found)
        left(run, "trelm-adopt: %s: no header of its stem beside it\n", arg);
}

// The headers one PATH of the command line takes, where the tree has them.
static void headers_of_path(adopt_run &run, const std::string &arg, std::vector<std::size_t> &out)
{
    std::string abs = absolute_of(run, arg);
    std::string rel;
    if (abs.compare(0, run.top.size() + 1, run.top + "/") == 0) {
        rel = abs.substr(run.top.size() + 1);
    } else if (abs != run.top) {
        left(run, "trelm-adopt: %s: not inside the current folder; left as it is\n", arg);
        return;
    }
    file_state state;
    if (!look_up(arg, state, false) || !state.exists) {
        left(run, "trelm-adopt: %s: no such file\n", arg);
        return;
    }
    if (state.folder) {
        std::string prefix = rel.empty() ? "" : rel + "/";
        for (std::size_t i = 0; i < run.files.size(); ++i)
            if (run.files[i].header && run.files[i].path.compare(0, prefix.size(), prefix) == 0)
                out.push_back(i);
        return;
    }
    auto it = run.by_path.find(rel);
    if (it == run.by_path.end()) {
        left(run, "trelm-adopt: %s: not a C or C++ file of the tree; left as it is\n", arg);
        return;
    }
    if (run.files[it->second].header)
        out.push_back(it->second);
    else
        headers_of_stem(run, arg, run.files[it->second], out);
}

// Which headers the command line takes, each once.
static std::vector<std::size_t> taken_headers(adopt_run &run)
{
    std::vector<std::size_t> headers;
    std::set<std::size_t> seen;
    for (const std::string &arg : run.options.paths) {
        std::vector<std::size_t> found;
        headers_of_path(run, arg, found);
        for (std::size_t i : found)
            if (seen.insert(i).second)
                headers.push_back(i);
    }
    return headers;
}

// The checks of one pair that need no include: false, with the reason
// said, for a pair that stays as it is.
static bool pair_can_move(adopt_run &run, pair_plan &p,
                          const std::map<std::size_t, std::vector<std::size_t>> &headers_of_source)
{
    const tree_file &h = run.files[p.header];
    const tree_file &s = run.files[p.source];
    const char *what = "trelm-adopt: %s: %s; left as it is\n";
    if (headers_of_source.at(p.source).size() > 1) {
        left(run, "trelm-adopt: %s: %s has another header of its stem beside it; left as it is\n",
             h.path, s.path);
        return false;
    }
    const tree_file *const both[] = {&h, &s};
    const auto *marked = std::find_if(std::begin(both), std::end(both), [](const tree_file *f) {
        return f->bytes.find(start_marker) != std::string::npos ||
               f->bytes.find(end_marker) != std::string::npos;
    });
    if (marked != std::end(both)) {
        left(run, "trelm-adopt: %s: %s already holds $HPP:Start or $HPP:End; left as it is\n",
             h.path, (*marked)->path);
        return false;
    }
    if (h.bytes.empty()) {
        left(run, what, h.path, "it is empty");
        return false;
    }
    if (h.bytes.back() != '\n') {
        left(run, what, h.path, "its last line has no line end, which the section would add");
        return false;
    }
    if (!conditionals_pair_up(h)) {
        left(run, what, h.path, "its #if and #endif lines do not pair up");
        return false;
    }
    for (const tree_file *f : {&h, &s}) {
        if (!diff_can_name(f->path)) {
            left(run, "trelm-adopt: %s: a diff cannot name %s; left as it is\n", h.path, f->path);
            return false;
        }
        if (f->state.links > 1) {
            left(run, "trelm-adopt: %s: %s has other names (hard links); left as it is\n", h.path,
                 f->path);
            return false;
        }
    }
    // x.HPP, and any name the file system may take for it.
    bool ok = true;
    std::vector<std::string> names = folder_entries(folder_part(p.hpp_path), ok);
    std::string want = lower(file_name_part(p.hpp_path));
    auto there = std::find_if(names.begin(), names.end(),
                              [&](const std::string &n) { return lower(n) == want; });
    if (there != names.end()) {
        left(run, "trelm-adopt: %s: %s is already there; left as it is\n", h.path,
             folder_part(p.hpp_path) + *there);
        return false;
    }
    file_state state;
    if (!ok || !look_up(p.hpp_path, state, false) || state.exists) {
        left(run, "trelm-adopt: %s: cannot tell that %s is free; left as it is\n", h.path,
             p.hpp_path);
        return false;
    }
    std::string by = installed_by(run, h.path);
    if (!by.empty()) {
        p.installed = true;
        if (!run.options.forward) {
            left(run, "trelm-adopt: %s: %s installs it; moved only with --forward\n", h.path, by);
            return false;
        }
        say("trelm-adopt: %s: %s installs it; it stays as a line that includes %s, which is to "
            "be installed beside it\n",
            h.path.c_str(), by.c_str(), file_name_part(p.hpp_path).c_str());
    }
    return true;
}

struct include_use {
    std::size_t file;
    std::size_t include;
    std::size_t pair;
};

static bool same_file(const std::string &name, const file_state &state)
{
    file_state found;
    return !name.empty() && look_up(name, found, true) && found.exists &&
           found.device == state.device && found.inode == state.inode;
}

// Whether the include's line ends with it: no comment left open after it,
// no backslash that joins the next line to it.
static bool line_ends_there(const tree_file &f, const include_line &inc)
{
    std::string rest = line_text(f, inc.line).substr(inc.name_end + 1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
        rest.pop_back();
    std::size_t open = rest.rfind("/*");
    bool comment_open = open != std::string::npos && rest.find("*/", open + 2) == std::string::npos;
    return !comment_open && (rest.empty() || rest.back() != '\\');
}

// What one round over the includes knows of the pairs still moving.
struct include_round {
    std::map<std::string, std::vector<std::size_t>> by_header_name; // lower case
    std::map<std::string, std::vector<std::size_t>> by_hpp_name;
    std::vector<std::string> extra; // the new headers, as absolute names
    bool stable = true;             // no pair had to stay
};

// The pair stays, and says why.
static void stay(adopt_run &run, include_round &round, std::size_t p, const std::string &where,
                 const char *why, const std::string &spelling)
{
    if (!run.pairs[p].moved)
        return;
    run.pairs[p].moved = false;
    round.stable = false;
    say("trelm-adopt: %s: %s %s; %s left as it is\n", where.c_str(), why, spelling.c_str(),
        run.files[run.pairs[p].header].path.c_str());
    run.status = adopt_left;
}

// An include in file `f` with the file name of pair `p`'s header: renamed
// when it names the header in every build of `f`, and surely so; the pair
// stays when it may name it.
static void check_header_include(adopt_run &run, include_round &round, std::size_t f, std::size_t k,
                                 std::size_t p, std::vector<include_use> &renamed)
{
    const tree_file &file = run.files[f];
    const include_line &inc = file.includes[k];
    const tree_file &header = run.files[run.pairs[p].header];
    std::string where = file.path + ":" + std::to_string(inc.line + 1);
    std::string shown = inc.angle ? "<" + inc.spelling + ">" : "\"" + inc.spelling + "\"";
    bool all_certain = true;
    bool all_header = true;
    bool no_header = true;
    for (const include_context &c : run.contexts[f]) {
        bool certain = false;
        std::string found = resolve_include(run, f, inc, c, {}, certain);
        bool is_header = same_file(found, header.state);
        all_certain = all_certain && certain;
        all_header = all_header && is_header;
        no_header = no_header && !is_header;
    }
    if (all_certain && no_header)
        return;
    // A file of the build that no compile command reaches is not compiled
    // by it: only what it surely names counts.
    if (file.built && !run.contexts[f][0].known && no_header)
        return;
    if (!all_certain || !all_header) {
        stay(run, round, p, where, "cannot tell which file it names:", shown);
        return;
    }
    if (file_name_part(inc.spelling) != file_name_part(header.path)) {
        stay(run, round, p, where, "names the header by another name:", shown);
        return;
    }
    include_line after = inc;
    after.spelling = folder_part(inc.spelling) + file_name_part(run.pairs[p].hpp_path);
    bool lands = true;
    for (const include_context &c : run.contexts[f]) {
        bool certain = false;
        std::string found = resolve_include(run, f, after, c, round.extra, certain);
        lands = lands && certain && found == absolute_of(run, run.pairs[p].hpp_path);
    }
    if (!lands) {
        stay(run, round, p, where, "would then name another file than the new header:", shown);
        return;
    }
    renamed.push_back({f, k, p});
}

// An include of some x.HPP in file `f` that one of the new headers would take.
static void check_hpp_include(adopt_run &run, include_round &round, std::size_t f, std::size_t k,
                              const std::vector<std::size_t> &pairs)
{
    const tree_file &file = run.files[f];
    const include_line &inc = file.includes[k];
    std::string where = file.path + ":" + std::to_string(inc.line + 1);
    std::string shown = inc.angle ? "<" + inc.spelling + ">" : "\"" + inc.spelling + "\"";
    for (const include_context &c : run.contexts[f]) {
        bool certain_before = false;
        bool certain_after = false;
        std::string before = resolve_include(run, f, inc, c, {}, certain_before);
        std::string after = resolve_include(run, f, inc, c, round.extra, certain_after);
        if (before == after && certain_before && certain_after)
            continue;
        for (std::size_t p : pairs)
            if (after == absolute_of(run, run.pairs[p].hpp_path) || !certain_after)
                stay(run, round, p, where, "would then name the new header instead:", shown);
    }
}

// The pairs that a compile command forces on its sources, or that a link
// leads to, stay: the old name would still be needed.
static void check_forced_and_links(adopt_run &run, include_round &round)
{
    std::string commands = run.options.build_dir + "/compile_commands.json";
    for (const auto &list : run.contexts)
        for (const include_context &c : list)
            for (const std::string &name : c.forced) {
                auto h = round.by_header_name.find(lower(name));
                if (h == round.by_header_name.end())
                    continue;
                for (std::size_t p : h->second)
                    stay(run, round, p, commands, "names it with -include or -imacros:", name);
            }
    // A link to a header would lead nowhere once it is gone.
    for (const std::string &link : run.links)
        for (std::size_t p = 0; p < run.pairs.size(); ++p)
            if (run.pairs[p].moved && same_file(link, run.files[run.pairs[p].header].state))
                stay(run, round, p, link, "is a link to", run.files[run.pairs[p].header].path);
}

// A file whose include changes must be one a diff can name and a
// replacement keeps whole.
static void check_renamed_files(adopt_run &run, include_round &round,
                                const std::vector<include_use> &renamed)
{
    for (const include_use &u : renamed) {
        const tree_file &file = run.files[u.file];
        const include_line &inc = file.includes[u.include];
        if (file.built)
            stay(run, round, u.pair, file.path, "is the build's, and it includes", "the header");
        else if (!diff_can_name(file.path))
            stay(run, round, u.pair, file.path, "a diff cannot name it, and it includes",
                 "the header");
        else if (file.state.links > 1)
            stay(run, round, u.pair, file.path, "has other names (hard links), and it includes",
                 "the header");
        else if (u.file == run.pairs[u.pair].source && !line_ends_there(file, inc))
            stay(
                run, round, u.pair, file.path + ":" + std::to_string(inc.line + 1),
                "its own include goes on past the line, where the section would go:", inc.spelling);
    }
}

// One round over every include of the tree with the pairs still moving:
// the includes to rename, and false when a pair had to stay.
static bool check_includes(adopt_run &run, std::vector<include_use> &renamed)
{
    renamed.clear();
    include_round round;
    for (std::size_t i = 0; i < run.pairs.size(); ++i) {
        if (!run.pairs[i].moved)
            continue;
        round.by_header_name[lower(file_name_part(run.files[run.pairs[i].header].path))].push_back(
            i);
        round.by_hpp_name[lower(file_name_part(run.pairs[i].hpp_path))].push_back(i);
        round.extra.push_back(absolute_of(run, run.pairs[i].hpp_path));
    }
    for (std::size_t f = 0; f < run.files.size(); ++f) {
        for (std::size_t k = 0; k < run.files[f].includes.size(); ++k) {
            const include_line &inc = run.files[f].includes[k];
            if (inc.computed)
                continue;
            std::string name = lower(file_name_part(inc.spelling));
            auto h = round.by_header_name.find(name);
            if (h != round.by_header_name.end())
                for (std::size_t p : h->second)
                    check_header_include(run, round, f, k, p, renamed);
            auto n = round.by_hpp_name.find(name);
            if (n != round.by_hpp_name.end())
                check_hpp_include(run, round, f, k, n->second);
        }
    }
    check_forced_and_links(run, round);
    check_renamed_files(run, round, renamed);
    return round.stable;
}

// The line after which the section goes when the source does not include
// its header: after the comments and blank lines the file starts with.
static std::size_t after_leading_comments(const tree_file &f, bool &none)
{
    bool in_comment = false;
    std::size_t n = 0;
    for (; n < f.line_starts.size(); ++n) {
        std::string text = line_text(f, n);
        std::size_t i = text.find_first_not_of(" \t\r\n");
        if (in_comment) {
            if (text.find("*/") != std::string::npos)
                in_comment = false;
            continue;
        }
        if (i == std::string::npos || text.compare(i, 2, "//") == 0)
            continue;
        if (text.compare(i, 2, "/*") == 0) {
            std::size_t close = text.find("*/", i + 2);
            if (close == std::string::npos) {
                in_comment = true;
                continue;
            }
            if (text.find_first_not_of(" \t\r\n", close + 2) == std::string::npos)
                continue;
        }
        break;
    }
    none = n == 0;
    return n == 0 ? 0 : n - 1;
}

static std::string line_end_of(const tree_file &f)
{
    std::size_t nl = f.bytes.find('\n');
    return nl != std::string::npos && nl > 0 && f.bytes[nl - 1] == '\r' ? "\r\n" : "\n";
}

static void add_lines(std::vector<diff_line> &out, const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t nl = text.find('\n', i);
        std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out.push_back({'+', text.substr(i, end - i)});
        i = end;
    }
}

// The file with `edits` made: its new bytes and the lines of its diff.
static file_change change_of(const tree_file &f, std::size_t index, std::vector<line_edit> edits)
{
    std::stable_sort(edits.begin(), edits.end(),
                     [](const line_edit &a, const line_edit &b) { return a.line < b.line; });
    file_change change;
    change.file = index;
    std::size_t e = 0;
    for (std::size_t n = 0; n < f.line_starts.size(); ++n) {
        std::string old = line_text(f, n);
        std::string text = old;
        std::string before;
        std::string after;
        for (; e < edits.size() && edits[e].line == n; ++e) {
            if (edits[e].kind == line_edit::replace)
                text = edits[e].text;
            else if (edits[e].kind == line_edit::insert_before)
                before += edits[e].text;
            else
                after += edits[e].text;
        }
        // Lines put after the last one give it the line end it lacked.
        if (!after.empty() && text.back() != '\n')
            text += line_end_of(f);
        add_lines(change.lines, before);
        if (text == old) {
            change.lines.push_back({' ', old});
        } else {
            change.lines.push_back({'-', old});
            change.lines.push_back({'+', text});
        }
        add_lines(change.lines, after);
    }
    if (f.line_starts.empty())
        for (const line_edit &edit : edits)
            add_lines(change.lines, edit.text);
    for (const diff_line &l : change.lines)
        if (l.kind != '-')
            change.new_bytes += l.text;
    return change;
}

// The pair of each header taken, and whether it can move as far as its own
// files tell.
static void find_pairs(adopt_run &run, const std::vector<std::size_t> &headers)
{
    std::map<std::size_t, std::vector<std::size_t>> headers_of_source;
    for (std::size_t h : headers) {
        const tree_file &header = run.files[h];
        std::vector<std::size_t> sources;
        for (std::size_t i = 0; i < run.files.size(); ++i)
            if (run.files[i].source && folder_part(run.files[i].path) == folder_part(header.path) &&
                stem_of(run.files[i].path) == stem_of(header.path))
                sources.push_back(i);
        if (sources.empty()) {
            left(run, "trelm-adopt: %s: no source of its stem beside it; left as it is\n",
                 header.path);
            continue;
        }
        if (sources.size() > 1) {
            left(run,
                 "trelm-adopt: %s: two sources of its stem beside it (%s, %s); left as it is\n",
                 header.path, run.files[sources[0]].path, run.files[sources[1]].path);
            continue;
        }
        pair_plan p;
        p.header = h;
        p.source = sources[0];
        p.hpp_path = header_name_for(run.files[p.source].path);
        run.pairs.push_back(p);
    }
    // Every header of the source's stem counts, taken or not: two would
    // share one x.HPP.
    for (const pair_plan &p : run.pairs) {
        auto &list = headers_of_source[p.source];
        for (std::size_t i = 0; i < run.files.size(); ++i)
            if (run.files[i].header &&
                folder_part(run.files[i].path) == folder_part(run.files[p.source].path) &&
                stem_of(run.files[i].path) == stem_of(run.files[p.source].path))
                list.push_back(i);
    }
    for (pair_plan &p : run.pairs)
        p.moved = pair_can_move(run, p, headers_of_source);
}

// The section of the pair's source, made of the header's text as `edits`
// leave it, in the form the source's language needs.
static std::string section_of(const tree_file &h, const tree_file &s, std::size_t header,
                              const std::vector<line_edit> &edits)
{
    std::string body = change_of(h, header, edits).new_bytes;
    std::string eol = line_end_of(s);
    bool c = is_c_source(s.path);
    return std::string(c ? "#if 0 /* $HPP:Start */" : "#if 0 // $HPP:Start") + eol + body +
           (c ? "#endif /* $HPP:End */" : "#endif // $HPP:End") + eol;
}

// The changes of every file: includes renamed, sections put in, headers
// removed or made one line; the number of pairs moved.
static std::size_t make_changes(adopt_run &run, const std::vector<include_use> &renamed)
{
    std::map<std::size_t, std::vector<line_edit>> edits;
    for (const include_use &u : renamed) {
        const tree_file &f = run.files[u.file];
        const include_line &inc = f.includes[u.include];
        std::string text = line_text(f, inc.line);
        text.replace(inc.name_begin, inc.name_end - inc.name_begin,
                     file_name_part(run.pairs[u.pair].hpp_path));
        edits[u.file].push_back({line_edit::replace, inc.line, text});
    }
    std::size_t moved = 0;
    for (std::size_t i = 0; i < run.pairs.size(); ++i) {
        const pair_plan &p = run.pairs[i];
        if (!p.moved)
            continue;
        ++moved;
        const tree_file &h = run.files[p.header];
        const tree_file &s = run.files[p.source];
        std::string section = section_of(h, s, p.header, edits[p.header]);
        std::size_t own = std::string::npos;
        for (const include_use &u : renamed)
            if (u.file == p.source && u.pair == i) {
                std::size_t line = s.includes[u.include].line;
                own = std::min(own, line);
            }
        line_edit e;
        e.kind = line_edit::insert_after;
        e.text = section;
        if (own != std::string::npos) {
            e.line = own;
        } else {
            bool none = false;
            e.line = after_leading_comments(s, none);
            if (none)
                e.kind = line_edit::insert_before;
        }
        edits[p.source].push_back(e);
        file_change change;
        change.file = p.header;
        change.remove = !run.options.forward;
        for (std::size_t n = 0; n < h.line_starts.size(); ++n)
            change.lines.push_back({'-', line_text(h, n)});
        if (run.options.forward) {
            change.new_bytes = "#include \"" + file_name_part(p.hpp_path) + "\"" + line_end_of(h);
            change.lines.push_back({'+', change.new_bytes});
        }
        run.changes.push_back(change);
    }
    std::set<std::size_t> headers_changed;
    for (const file_change &c : run.changes)
        headers_changed.insert(c.file);
    for (const auto &fe : edits) {
        if (headers_changed.count(fe.first) != 0)
            continue;
        run.changes.push_back(change_of(run.files[fe.first], fe.first, fe.second));
    }
    std::sort(run.changes.begin(), run.changes.end(),
              [&](const file_change &a, const file_change &b) {
                  return run.files[a.file].path < run.files[b.file].path;
              });

    return moved;
}

// Each line of a build file that names the moved header of pair `p`.
static void report_build_lines(const adopt_run &run, const pair_plan &p)
{
    const tree_file &h = run.files[p.header];
    std::string name = file_name_part(h.path);
    for (const build_file &b : run.build_files) {
        std::size_t at = 0;
        if (h.path.compare(0, folder_part(b.path).size(), folder_part(b.path)) == 0 &&
            mentions(b.bytes, name, &at))
            say("trelm-adopt: %s:%zu: names %s, whose text is now in %s; trelm makes %s\n",
                b.path.c_str(), line_number_at(b.bytes, at), name.c_str(),
                run.files[p.source].path.c_str(), file_name_part(p.hpp_path).c_str());
    }
}

// Whether the tree has a build file of `kind` in `folder`.  A Makefile.in
// beside a Makefile.am is automake's.
static bool build_file_in(const adopt_run &run, const std::string &folder, const char *kind)
{
    auto named = [&](const std::string &path) {
        return std::any_of(run.build_files.begin(), run.build_files.end(),
                           [&](const build_file &b) { return b.path == path; });
    };
    if (!named(folder + kind))
        return false;
    return std::strcmp(kind, "Makefile.in") != 0 || !named(folder + "Makefile.am");
}

// The source, added to the nearest build file of each kind above it: a
// project may build with two systems.
static void add_to_nearest_builds(const adopt_run &run, const std::string &source,
                                  std::map<std::string, std::vector<std::string>> &sources_by_build)
{
    static const char *const kinds[] = {"CMakeLists.txt", "meson.build", "Makefile.am",
                                        "BUILD.bazel",    "BUILD",       "Makefile",
                                        "Makefile.in"};
    for (const char *kind : kinds) {
        std::string folder = folder_part(source);
        for (;;) {
            if (build_file_in(run, folder, kind)) {
                sources_by_build[folder + kind].push_back(source.substr(folder.size()));
                break;
            }
            if (folder.empty())
                break;
            folder = folder_part(folder.substr(0, folder.size() - 1));
        }
    }
}

// The lines to add to the build file `build` for the moved `sources`.
static void suggest_build_lines(const std::string &build, const std::vector<std::string> &sources)
{
    std::string list;
    for (const std::string &s : sources)
        list += (list.empty() ? "" : " ") + s;
    std::string kind = file_name_part(build);
    const char *b = build.c_str();
    if (kind == "CMakeLists.txt")
        say("trelm-adopt: suggested for %s: trelm_add_headers(<target> %s), with "
            "find_package(trelm REQUIRED) (doc/cmake.md)\n",
            b, list.c_str());
    else if (kind == "meson.build")
        say("trelm-adopt: suggested for %s: a custom_target that runs trelm-step with "
            "--outputs and the headers of %s (doc/meson.md)\n",
            b, list.c_str());
    else if (kind == "Makefile.am")
        say("trelm-adopt: suggested for %s: TRELM_SECTIONS = %s, BUILT_SOURCES = "
            "$(TRELM_HPP), EXTRA_DIST = $(TRELM_HPP) and a line @TRELM_RULES@ "
            "(doc/autotools.md)\n",
            b, list.c_str());
    else if (kind == "Makefile" || kind == "Makefile.in")
        say("trelm-adopt: suggested for %s: TRELM_SOURCES := %s, then include trelm.mk and "
            "make the objects need $(TRELM_HEADERS) (doc/make.md)\n",
            b, list.c_str());
    else
        say("trelm-adopt: suggested for %s: a trelm_header(name = ..., src = ...) for each "
            "of %s, in the hdrs of its library (doc/bazel.md)\n",
            b, list.c_str());
}

// The lines of build files that name a moved header, and the lines to add
// to the nearest build file of each kind above each moved source.
static void report_build_files(const adopt_run &run)
{
    // What the build files still say, and what they need.
    std::map<std::string, std::vector<std::string>> sources_by_build;
    for (const pair_plan &p : run.pairs) {
        if (!p.moved)
            continue;
        report_build_lines(run, p);
        add_to_nearest_builds(run, run.files[p.source].path, sources_by_build);
    }
    for (const auto &bs : sources_by_build)
        suggest_build_lines(bs.first, bs.second);
}

void make_plan(adopt_run &run)
{
    std::vector<std::size_t> headers = taken_headers(run);
    find_pairs(run, headers);
    for (std::size_t f = 0; f < run.files.size(); ++f)
        for (const include_line &inc : run.files[f].includes)
            if (inc.computed)
                say("trelm-adopt: %s:%zu: cannot tell what this include names; it stays as it "
                    "is\n",
                    run.files[f].path.c_str(), inc.line + 1);

    std::vector<include_use> renamed;
    while (!check_includes(run, renamed)) {
    }
    std::size_t moved = make_changes(run, renamed);
    report_build_files(run);
    say("trelm-adopt: %zu of %zu headers taken moved\n", moved, headers.size());
}
