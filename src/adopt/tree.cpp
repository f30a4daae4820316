// The tree under the current folder: its C and C++ files, their include
// lines, the include folders of the build, and where each include leads.
#include "adopt.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <utility>

// Walks the tree under the current folder, reads its C and C++ files and build files into an
// adopt_run, and works out which file each include line reaches. The order of calls matters:
// read_tree fills run.top and run.files, read_compile_commands then sizes run.contexts to match
// run.files and fills it from the compile commands, and spread_contexts carries those contexts
// along the includes. A file's index in run.files is its identity throughout; run.by_path,
// run.contexts and the device-and-inode map of identities all refer to it. resolve_include looks
// up one include under one context and serves spread_contexts too.
static std::string extension_of(const std::string &name)
{
    std::size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension, so ".h" has none, while "a.tar.h"
    // gives "h".
    return dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
}

bool is_header_name(const std::string &name)
{
    // Case counts: "H" is in the set, so "a.H" is a header, but "a.HPP" is not.
    static const std::set<std::string> exts = {"h", "hh", "hpp", "hxx", "h++", "H"};
    return exts.count(extension_of(file_name_part(name))) != 0;
}

bool is_source_name(const std::string &name)
{
    // "C" and "c" are separate entries, so "a.C" is a source here yet is_c_source turns it down.
    static const std::set<std::string> exts = {"c", "cc", "cpp", "cxx", "c++", "C", "m", "mm"};
    return exts.count(extension_of(file_name_part(name))) != 0;
}

// C and Objective-C, whose section takes the markers in C comments.
bool is_c_source(const std::string &name)
{
    std::string ext = extension_of(file_name_part(name));
    return ext == "c" || ext == "m";
}

// Other files whose includes count: included fragments and grammar files.
static bool is_scanned_name(const std::string &name)
{
    static const std::set<std::string> exts = {"inc", "inl", "ipp", "tpp", "tcc", "y", "l", "def"};
    return is_header_name(name) || is_source_name(name) ||
           exts.count(extension_of(file_name_part(name))) != 0;
}

bool is_build_file_name(const std::string &name)
{
    // Whole names are compared, not extensions, so the caller must pass the bare name without its
    // folder.
    static const std::set<std::string> names = {"CMakeLists.txt", "Makefile.am", "meson.build",
                                                "BUILD.bazel",    "BUILD",       "Makefile",
                                                "makefile",       "GNUmakefile", "Makefile.in"};
    return names.count(name) != 0;
}

std::string file_name_part(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The slash stays on the result, so folder_part(p) + file_name_part(p) gives p back; a bare name
// has the folder "".
std::string folder_part(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The text keeps its newline, if the line has one. `line` must be below f.line_starts.size(),
// which is 0 for an empty file.
std::string line_text(const tree_file &f, std::size_t line)
{
    std::size_t begin = f.line_starts[line];
    std::size_t end = line + 1 < f.line_starts.size() ? f.line_starts[line + 1] : f.bytes.size();
    return f.bytes.substr(begin, end - begin);
}

// Gives the offset of the first character after '#' and its blanks, or npos if the line is no
// directive. For "  #  include" it is 5, the 'i'.
std::size_t directive_word(const std::string &text)
{
    std::size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos || text[i] != '#')
        return std::string::npos;
    return text.find_first_not_of(" \t", i + 1);
}

// `path` made plain: no "." parts, ".." taken back where it can be.
static std::string plain_path(const std::string &path)
{
    std::vector<std::string> parts;
    std::size_t i = root_length(path);
    bool absolute = i != 0;
    std::string out = path.substr(0, i);
    std::replace(out.begin(), out.end(), '\\', '/');
    // The bound includes path.size(), where the last part is empty and is skipped; j + 1 then
    // passes the end and stops the loop.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            // A ".." removes the part before it. With nothing to remove, a relative path keeps it,
            // so "../x" stays as it is, and an absolute one drops it, since a root has no parent.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    for (std::size_t k = 0; k < parts.size(); ++k)
        out += (k != 0 ? "/" : "") + parts[k];
    return out;
}

std::string absolute_of(const adopt_run &run, const std::string &path)
{
    if (is_absolute_name(path))
        return plain_path(path);
    return plain_path(run.top + "/" + path);
}

// A newline at the very end opens no further line: "a\nb\n" gives the starts 0 and 2. An empty
// file has no lines at all.
static void split_lines(tree_file &f)
{
    f.line_starts.clear();
    f.line_starts.push_back(0);
    for (std::size_t i = 0; i < f.bytes.size(); ++i)
        if (f.bytes[i] == '\n' && i + 1 < f.bytes.size())
            f.line_starts.push_back(i + 1);
    if (f.bytes.empty())
        f.line_starts.clear();
}

static const char include_next_word[] = "include_next";

// Past the directive word of an include line at `i`; false for any other
// line.  #include_next counts as one it cannot tell.
static bool skip_include_word(const std::string &text, std::size_t &i, include_line &inc)
{
    // The longer word has to be tried first. "include" also matches the start of "include_next",
    // and the "_next" left over would make read_include_name reject the line.
    for (const char *word : {include_next_word, "include", "import"}) {
        std::size_t len = std::strlen(word);
        if (text.compare(i, len, word) == 0) {
            // This compares addresses, not letters, which works because the list holds the very
            // array include_next_word; a literal in its place could break it.
            inc.computed = word == include_next_word;
            i += len;
            return true;
        }
    }
    return false;
}

// The name of the include whose directive word ends at `i`, or that it is
// computed; false where the word only starts a longer one (#includes).
static bool read_include_name(const std::string &text, std::size_t i, include_line &inc)
{
    std::size_t open = text.find_first_not_of(" \t", i);
    bool delimited = open != std::string::npos && (text[open] == '"' || text[open] == '<');
    if (open == i && !delimited)
        return false; // #includes, #important: no include at all
    if (!delimited) {
        // Neither a quote nor an angle bracket follows, as in "#include CONFIG_H", so the name
        // hangs on a macro and cannot be read from the line.
        inc.computed = true;
        return true;
    }
    char close = text[open] == '<' ? '>' : '"';
    std::size_t end = text.find(close, open + 1);
    if (end == std::string::npos) {
        inc.computed = true;
        return true;
    }
    inc.angle = close == '>';
    inc.spelling = text.substr(open + 1, end - open - 1);
    std::size_t last = inc.spelling.rfind('/');
    // name_begin and name_end bound the last part of the name as offsets in the line, the end not
    // included. In #include "a/b.h" the quote is at 9 and the slash at 1 in the spelling, so they
    // are 12 and 15, around b.h.
    inc.name_begin = open + 1 + (last == std::string::npos ? 0 : last + 1);
    inc.name_end = end;
    return true;
}

// Each line is judged by itself and conditionals are not evaluated, so includes in both branches
// of an #if are collected. For #include_next the name is still read, but computed stays set and
// resolve_include will not follow it.
static void find_includes(tree_file &f)
{
    for (std::size_t n = 0; n < f.line_starts.size(); ++n) {
        std::string text = line_text(f, n);
        std::size_t i = directive_word(text);
        if (i == std::string::npos)
            continue;
        include_line inc;
        inc.line = n;
        if (skip_include_word(text, i, inc) && read_include_name(text, i, inc))
            f.includes.push_back(inc);
    }
}

// One folder of the walk: its entries, sorted, and the next to look at.
struct walk_frame {
    std::string folder; // "" or ending in '/'
    std::vector<std::string> names;
    std::size_t next = 0;
    bool built = false; // inside the -p folder
};

// Reads and sorts the entries at once, so the walk does not depend on the order the system lists
// them in. A folder that cannot be read is reported and not pushed, and the walk goes on with the
// rest.
static bool open_folder(const std::string &folder, bool built, std::vector<walk_frame> &stack)
{
    walk_frame frame;
    bool ok = true;
    frame.names = folder_entries(folder, ok);
    if (!ok) {
        say("trelm-adopt: %s: cannot read the folder\n", folder.empty() ? "." : folder.c_str());
        return false;
    }
    std::sort(frame.names.begin(), frame.names.end());
    frame.folder = folder;
    frame.built = built;
    stack.push_back(std::move(frame));
    return true;
}

// One entry of the walk that is no folder: a build file, a C or C++ file,
// or a link to one.
static bool take_entry(adopt_run &run, const std::string &path, const std::string &name,
                       const file_state &state, bool built)
{
    // Inside the -p folder neither links nor build files are recorded. The build file names match
    // none of the scanned extensions, so there they fall through and are left out altogether.
    if (state.link && is_scanned_name(name) && !built)
        run.links.push_back(path);
    if (state.regular && is_build_file_name(name) && !built) {
        build_file b;
        b.path = path;
        file_state read_state;
        if (!read_regular(path, b.bytes, read_state)) {
            say("trelm-adopt: %s: cannot read it\n", path.c_str());
            return false;
        }
        run.build_files.push_back(std::move(b));
        return true;
    }
    if (!state.regular || !is_scanned_name(name))
        return true;
    tree_file f;
    f.path = path;
    if (!read_regular(path, f.bytes, f.state)) {
        say("trelm-adopt: %s: cannot read it\n", path.c_str());
        return false;
    }
    f.built = built;
    // For a file of the -p folder both flags stay false, whatever its name; it is kept for its
    // includes.
    f.header = is_header_name(name) && !built;
    f.source = is_source_name(name) && !built;
    split_lines(f);
    find_includes(f);
    // The index is taken before the push, when the size is still the place the file will get, and
    // the path is used before f is moved from.
    run.by_path[f.path] = run.files.size();
    run.files.push_back(std::move(f));
    return true;
}

// The files under the current folder, depth first in the order of their
// names; those of the -p folder (`build_dir`) are the build's: their
// includes count, and nothing of theirs is taken or changed.
static bool walk(adopt_run &run, const file_state &build_dir)
{
    std::vector<walk_frame> stack;
    bool ok = open_folder("", false, stack);
    while (!stack.empty()) {
        walk_frame &frame = stack.back();
        if (frame.next == frame.names.size()) {
            stack.pop_back();
            continue;
        }
        // Name, path and flag are copied out of the frame here because open_folder pushes onto the
        // same stack, which may move its frames and leave `frame` dangling.
        std::string name = frame.names[frame.next++];
        std::string path = frame.folder + name;
        bool built = frame.built;
        if (name[0] == '.')
            continue;
        file_state state;
        if (!look_up(path, state, false)) {
            say("trelm-adopt: %s: cannot look it up\n", path.c_str());
            ok = false;
            continue;
        }
        if (state.folder) {
            // The -p folder is known by device and inode, so it is found however the option
            // spelled it. The flag then passes down to each folder below it.
            bool inside = built || (build_dir.exists && state.device == build_dir.device &&
                                    state.inode == build_dir.inode);
            // The call stands before "&& ok" so that it still runs after an earlier failure; the
            // walk reports what it can and returns false at the end.
            ok = open_folder(path + "/", inside, stack) && ok;
            continue;
        }
        ok = take_entry(run, path, name, state, built) && ok;
    }
    return ok;
}

bool read_tree(adopt_run &run)
{
    run.top = current_folder();
    if (run.top.empty()) {
        say("trelm-adopt: cannot tell the current folder\n");
        return false;
    }
    file_state build_dir;
    // A -p folder that cannot be looked up does not stop the walk; the state is reset so that no
    // half-filled answer is compared with the folders met.
    if (!run.options.build_dir.empty() && !look_up(run.options.build_dir, build_dir, true))
        build_dir = file_state();
    return walk(run, build_dir);
}

// A small JSON reader, for compile_commands.json: only what it holds.
struct json_value {
    // null_v is only the starting value. Numbers, true, false and JSON's own null all become
    // other_v, and their text is not kept.
    enum kind_t { null_v, text_v, list_v, object_v, other_v } kind = null_v;
    std::string text;
    std::vector<json_value> items;
    std::vector<std::pair<std::string, json_value>> members;
};

// UTF-8: the lead byte's mark by the number of bytes after it, each of
// which carries six bits under the mark 10.
static const unsigned utf8_leads[] = {0, 0xc0, 0xe0, 0xf0};
static const unsigned utf8_follow = 0x80;
static const unsigned utf8_follow_bits = 6;
static const unsigned utf8_follow_mask = 0x3f;

static void put_utf8(std::string &out, unsigned c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
        return;
    }
    // Picks how many bytes follow the lead byte. For 0xe9 it is one: the lead is 0xc0 | 3 = 0xc3
    // and the byte after it 0x80 | 0x29 = 0xa9.
    unsigned more = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    out += static_cast<char>(utf8_leads[more] | (c >> (utf8_follow_bits * more)));
    // The test has already lowered `more` when the body uses it, so the shifts run down to 0 and
    // the lowest six bits come last.
    while (more-- > 0)
        out +=
            static_cast<char>(utf8_follow | ((c >> (utf8_follow_bits * more)) & utf8_follow_mask));
}

static void skip_space(const std::string &s, std::size_t &i)
{
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
        ++i;
}

static bool read_hex4(const std::string &s, std::size_t &i, unsigned &c)
{
    static const char digits[] = "0123456789abcdef";
    if (i + 4 > s.size())
        return false;
    c = 0;
    for (int k = 0; k < 4; ++k) {
        char h = s[i++];
        const char *digit = std::strchr(digits, std::tolower(static_cast<unsigned char>(h)));
        // strchr also finds the closing zero of `digits`, so a zero byte in the input would pass
        // as a digit worth 16 without its own test.
        if (h == '\0' || digit == nullptr)
            return false;
        c = c << 4 | static_cast<unsigned>(digit - digits);
    }
    return true;
}

// A character past U+FFFF, as JSON writes it: a high and a low surrogate,
// ten bits each.
static const unsigned high_surrogate = 0xd800;
static const unsigned low_surrogate = 0xdc00;
static const unsigned surrogate_bits = 10;

// Starts with `i` on the opening quote and leaves it just past the closing one. The text is added
// to `out` with its escapes undone; input that ends before the closing quote is refused.
static bool read_json_text(const std::string &s, std::size_t &i, std::string &out)
{
    ++i;
    while (i < s.size() && s[i] != '"') {
        if (s[i] != '\\') {
            out += s[i++];
            continue;
        }
        if (++i >= s.size())
            return false;
        char e = s[i++];
        unsigned c = 0;
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'u':
            if (!read_hex4(s, i, c))
                return false;
            if (c >= high_surrogate && c < low_surrogate && i + 1 < s.size() && s[i] == '\\' &&
                s[i + 1] == 'u') {
                unsigned low = 0;
                i += 2;
                if (!read_hex4(s, i, low))
                    return false;
                c = 0x10000 + ((c - high_surrogate) << surrogate_bits) + (low - low_surrogate);
            }
            put_utf8(out, c);
            break;
        default:
            // The escapes for a quote, a backslash and a slash stand for the character itself, and
            // any letter not listed above is treated the same way.
            out += e;
            break;
        }
    }
    if (i >= s.size())
        return false;
    ++i;
    return true;
}

// Real compile commands nest three deep; anything past this is refused
// before it can exhaust the stack.
static const int max_json_depth = 64;

static bool read_json(const std::string &s, std::size_t &i, json_value &v, int depth);

// A member's name and the colon after it.
static bool read_json_key(const std::string &s, std::size_t &i, std::string &key)
{
    skip_space(s, i);
    if (i >= s.size() || s[i] != '"' || !read_json_text(s, i, key))
        return false;
    skip_space(s, i);
    if (i >= s.size() || s[i] != ':')
        return false;
    ++i;
    return true;
}

// The items of a list or the members of an object, from its opening
// bracket at `i`.
// NOLINTNEXTLINE(misc-no-recursion): bounded by max_json_depth.
static bool read_json_items(const std::string &s, std::size_t &i, json_value &v, int depth)
{
    bool object = s[i] == '{';
    char close = object ? '}' : ']';
    v.kind = object ? json_value::object_v : json_value::list_v;
    ++i;
    skip_space(s, i);
    // The empty list or object needs its own test, as the loop below demands an item first. That
    // demand also refuses a comma right before the closing bracket.
    if (i < s.size() && s[i] == close) {
        ++i;
        return true;
    }
    for (;;) {
        std::string key;
        if (object && !read_json_key(s, i, key))
            return false;
        json_value item;
        if (!read_json(s, i, item, depth + 1))
            return false;
        if (object)
            v.members.emplace_back(key, std::move(item));
        else
            v.items.push_back(std::move(item));
        skip_space(s, i);
        if (i >= s.size() || (s[i] != ',' && s[i] != close))
            return false;
        // Steps over the comma or the bracket in either case, so `i` is ready for the next item or
        // for the caller.
        if (s[i++] == close)
            return true;
    }
}

// NOLINTNEXTLINE(misc-no-recursion): bounded by max_json_depth.
static bool read_json(const std::string &s, std::size_t &i, json_value &v, int depth)
{
    skip_space(s, i);
    // The depth starts at 0 for the outermost value and grows by one for each list or object
    // entered.
    if (i >= s.size() || depth > max_json_depth)
        return false;
    if (s[i] == '"') {
        v.kind = json_value::text_v;
        return read_json_text(s, i, v.text);
    }
    if (s[i] == '[' || s[i] == '{')
        return read_json_items(s, i, v, depth);
    // A bare word runs to the next comma, closing bracket or blank and is not checked further. An
    // empty one fails, which is how a missing value is caught.
    v.kind = json_value::other_v;
    std::size_t start = i;
    while (i < s.size() && std::string(",]} \t\r\n").find(s[i]) == std::string::npos)
        ++i;
    return i > start;
}

// Gives null when the name is absent and also when `v` is no object, since its members are then
// empty. Of members with the same name the first wins.
static const json_value *member(const json_value &v, const char *key)
{
    auto m =
        std::find_if(v.members.begin(), v.members.end(),
                     [&](const std::pair<std::string, json_value> &e) { return e.first == key; });
    return m == v.members.end() ? nullptr : &m->second;
}

// A command line split as a POSIX shell would, quotes and backslashes
// taken away; nothing is expanded or run.
static std::vector<std::string> split_command(const std::string &command)
{
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty() so that a quoted empty argument still counts as a word. Quotes
    // join with the text around them: -DX="a b" is the one word -DX=a b.
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else if (c == '\\' && i + 1 < command.size() &&
                     std::string("\"\\$`").find(command[i + 1]) != std::string::npos)
                word += command[++i];
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no blank after it to end it, so it is added here.
    if (in_word)
        words.push_back(word);
    return words;
}

// `name` as an absolute name, taken from `dir` where it is relative.
static std::string absolute_from(const std::string &dir, const std::string &name)
{
    if (is_absolute_name(name))
        return plain_path(name);
    std::string joined = dir;
    joined += '/';
    joined += name;
    return plain_path(joined);
}

// A response file, or an option that makes folders of a prefix: folders it
// cannot tell.
static bool hides_folders(const std::string &arg)
{
    static const char *const unknown[] = {"-iprefix", "-iwithprefix", "--include-directory", "-I-"};
    // The options are compared as prefixes, so forms with the value joined on, such as
    // --include-directory=inc, count as well.
    return (!arg.empty() && arg[0] == '@') ||
           std::any_of(std::begin(unknown), std::end(unknown),
                       [&](const char *u) { return arg.compare(0, std::strlen(u), u) == 0; });
}

// -include and -imacros at args[i], joined or apart: the file name each
// forces on the source.
static void read_forced(const std::vector<std::string> &args, std::size_t &i,
                        std::vector<std::string> &forced)
{
    for (const char *option : {"-include", "-imacros"}) {
        std::size_t len = std::strlen(option);
        if (args[i].compare(0, len, option) != 0)
            continue;
        std::string value = args[i].substr(len);
        // An empty rest means the value is the next argument. Moving the caller's `i` onto it
        // keeps the loop in context_of from reading it as an option of its own.
        if (value.empty() && i + 1 < args.size())
            value = args[++i];
        // Just the last part of the name is kept, so "-include src/config.h" records "config.h".
        forced.push_back(file_name_part(value));
    }
}

// The include folder lists of one command, before they are put in order.
struct folder_lists {
    std::vector<std::string> angle;  // -I
    std::vector<std::string> quote;  // -iquote
    std::vector<std::string> system; // -isystem
    std::vector<std::string> after;  // -idirafter
};

// -I, -iquote, -isystem and -idirafter at args[i], joined or apart: the
// folder, as an absolute name, added to its list once.
static void read_folder_option(const std::vector<std::string> &args, std::size_t &i,
                               const std::string &dir, folder_lists &lists)
{
    const std::pair<const char *, std::vector<std::string> *> options[] = {
        {"-I", &lists.angle},
        {"-iquote", &lists.quote},
        {"-isystem", &lists.system},
        {"-idirafter", &lists.after}};
    for (const auto &option : options) {
        std::string opt = option.first;
        if (args[i].compare(0, opt.size(), opt) != 0)
            continue;
        std::string value = args[i].substr(opt.size());
        if (opt == "-I" && value == "-")
            return; // -I-, whose folders hides_folders gives up on
        if (value.empty()) {
            if (i + 1 >= args.size())
                return;
            value = args[++i];
        }
        // Relative folders start from the directory of the command, not from the current folder:
        // with "/w/build", "-I../inc" becomes "/w/inc".
        std::string abs = absolute_from(dir, value);
        std::vector<std::string> &to = *option.second;
        // A folder named twice keeps its first place in the list, which is the place that decides
        // the search order.
        if (std::find(to.begin(), to.end(), abs) == to.end())
            to.push_back(abs);
        return;
    }
}

// Turns one command into the folders its includes are searched in. The scan starts at 1 because
// args[0] is the compiler. One argument that hides folders makes the whole context unknown, and
// resolve_include then ignores both of its lists.
static include_context context_of(const std::vector<std::string> &args, const std::string &dir)
{
    include_context c;
    folder_lists lists;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (hides_folders(args[i]))
            c.known = false;
        read_forced(args, i, c.forced);
        read_folder_option(args, i, dir, lists);
    }
    c.quote = lists.quote;
    c.angle = lists.angle;
    // The search order goes by kind of option, not by place in the command: "-isystem s -I a"
    // searches a before s, and the -idirafter folders come last.
    c.angle.insert(c.angle.end(), lists.system.begin(), lists.system.end());
    c.angle.insert(c.angle.end(), lists.after.begin(), lists.after.end());
    return c;
}

// Maps device and inode to the index in run.files, so a file is recognised under any path or link
// that leads to it. If two entries are hard links to one file, the later index wins.
static std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t>
identities(const adopt_run &run)
{
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> ids;
    for (std::size_t i = 0; i < run.files.size(); ++i)
        ids[{run.files[i].state.device, run.files[i].state.inode}] = i;
    return ids;
}

// `added` is set but never cleared here, so the caller starts it at false. Refusing a context
// already in the list is what lets spread_contexts come to an end.
static void add_context(adopt_run &run, std::size_t file, const include_context &c, bool &added)
{
    auto &list = run.contexts[file];
    if (std::find(list.begin(), list.end(), c) == list.end()) {
        list.push_back(c);
        added = true;
    }
}

// Gives each source the contexts of its own commands; a file compiled twice with different folders
// gets two. Without a -p folder the lists stay empty and that is no failure. One malformed entry
// fails the whole read, while an entry whose source does not exist or is not in the tree is passed
// over.
bool read_compile_commands(adopt_run &run)
{
    // Done before any return, since spread_contexts indexes run.contexts by file even when there
    // are no commands.
    run.contexts.assign(run.files.size(), {});
    if (run.options.build_dir.empty())
        return true;
    std::string name = run.options.build_dir + "/compile_commands.json";
    std::string text;
    file_state state;
    if (!read_regular(name, text, state)) {
        say("trelm-adopt: %s: cannot read it\n", name.c_str());
        return false;
    }
    json_value root;
    std::size_t at = 0;
    if (!read_json(text, at, root, 0) || root.kind != json_value::list_v) {
        say("trelm-adopt: %s: not a list of compile commands\n", name.c_str());
        return false;
    }
    auto ids = identities(run);
    for (const json_value &entry : root.items) {
        const json_value *dir = member(entry, "directory");
        const json_value *file = member(entry, "file");
        const json_value *arguments = member(entry, "arguments");
        const json_value *command = member(entry, "command");
        if (!dir || dir->kind != json_value::text_v || !file || file->kind != json_value::text_v) {
            say("trelm-adopt: %s: an entry without its directory or file\n", name.c_str());
            return false;
        }
        std::vector<std::string> args;
        // The ready-made list is preferred to the command string, which has to be split first.
        if (arguments && arguments->kind == json_value::list_v) {
            std::transform(arguments->items.begin(), arguments->items.end(),
                           std::back_inserter(args), [](const json_value &a) { return a.text; });
        } else if (command && command->kind == json_value::text_v) {
            args = split_command(command->text);
        } else {
            say("trelm-adopt: %s: an entry without arguments or command\n", name.c_str());
            return false;
        }
        // Two steps: with the top at /w, the directory "build" becomes /w/build, and the file
        // "../src/a.c" taken from there becomes /w/src/a.c.
        std::string directory = absolute_of(run, dir->text);
        std::string source = absolute_from(directory, file->text);
        file_state found;
        if (!look_up(source, found, true) || !found.exists)
            continue;
        auto it = ids.find({found.device, found.inode});
        if (it == ids.end())
            continue;
        bool added = false;
        add_context(run, it->second, context_of(args, directory), added);
    }
    return true;
}

// A name in `extra` counts as present without a look at the disk. It is compared letter for
// letter, so it must be absolute and plain, as the names resolve_include builds are.
static bool name_exists(const std::string &name, const std::vector<std::string> &extra)
{
    if (std::find(extra.begin(), extra.end(), name) != extra.end())
        return true;
    file_state state;
    return look_up(name, state, true) && state.regular;
}

// Returns the absolute name of the first match, or "" for none. `certain` says how far to trust
// that: it is false for a computed include, and for one not found while the context's folders are
// unknown. A name that was found leaves it true.
std::string resolve_include(const adopt_run &run, std::size_t file, const include_line &inc,
                            const include_context &context, const std::vector<std::string> &extra,
                            bool &certain)
{
    certain = true;
    if (inc.computed) {
        certain = false;
        return "";
    }
    if (is_absolute_name(inc.spelling))
        return name_exists(plain_path(inc.spelling), extra) ? plain_path(inc.spelling) : "";
    std::vector<std::string> folders;
    // A quoted include looks beside its own file first, then in the -iquote folders, then in the
    // rest; an angle include starts at the rest. From /w/src/a.c with -I/w/inc, "b/x.h" tries
    // /w/src/b/x.h and then /w/inc/b/x.h, while <b/x.h> tries just the second.
    if (!inc.angle)
        folders.push_back(absolute_of(run, folder_part(run.files[file].path)));
    if (context.known) {
        if (!inc.angle)
            folders.insert(folders.end(), context.quote.begin(), context.quote.end());
        folders.insert(folders.end(), context.angle.begin(), context.angle.end());
    }
    for (const std::string &folder : folders) {
        std::string name = plain_path(folder + "/" + inc.spelling);
        if (name_exists(name, extra))
            return name;
    }
    // Past the folders it knows come folders it does not: the compiler's own
    // with -p, every include folder without.
    if (!context.known)
        certain = false;
    return "";
}

// Headers have no compile command of their own, so they take over the contexts of the files that
// include them, through any number of steps. Needs run.contexts as read_compile_commands leaves
// it, with one list for each file.
void spread_contexts(adopt_run &run)
{
    auto ids = identities(run);
    std::vector<std::size_t> queue;
    for (std::size_t i = 0; i < run.files.size(); ++i)
        if (!run.contexts[i].empty())
            queue.push_back(i);
    // A file goes back on the queue only when its list has grown. The contexts in play are the
    // finite set from the commands and none is added twice, so even headers that include each
    // other come to rest.
    while (!queue.empty()) {
        std::size_t f = queue.back();
        queue.pop_back();
        std::vector<include_context> mine = run.contexts[f];
        for (const include_line &inc : run.files[f].includes) {
            for (const include_context &c : mine) {
                bool certain = false;
                std::string found = resolve_include(run, f, inc, c, {}, certain);
                file_state state;
                // An include that leads nowhere, or to a file outside the tree, ends the chain
                // there.
                if (found.empty() || !look_up(found, state, true) || !state.exists)
                    continue;
                auto it = ids.find({state.device, state.inode});
                if (it == ids.end())
                    continue;
                bool added = false;
                add_context(run, it->second, c, added);
                if (added)
                    queue.push_back(it->second);
            }
        }
    }
    // Files that no command reached get a single unknown context, so afterwards no list is empty.
    // This has to come after the loop: placed before it, the unknown context would be queued and
    // spread like a real one.
    include_context unknown;
    unknown.known = false;
    for (auto &list : run.contexts)
        if (list.empty())
            list.push_back(unknown);
}
