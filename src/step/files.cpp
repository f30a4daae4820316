// trelm-step's files: reading, replacing, the dependency file and the stamp.
#include "files.hpp"
#include "names.hpp"
#include "warn.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

fs::path path_of(const std::string &name)
{
    return fs::u8path(name);
}

std::string name_of(const fs::path &path)
{
    return path.u8string();
}

std::string file_name_of(const std::string &path)
{
    std::string::size_type at = path.find_last_of(path_separators);
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string folder_of(const std::string &path)
{
    std::string::size_type at = path.find_last_of(path_separators);
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

const char *odd_file(const std::string &name)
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

bool read_bytes(const std::string &name, std::string &bytes)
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

// The new bytes go to "<name>.trelm-new" and that is renamed over `name`.
// A regular file found there is a killed step's leftover, removed as trelm
// removes its own; anything else (a folder, a link, a FIFO) is left alone,
// and the step fails.  The copy is removed only where the step made it.
bool replace_file(const std::string &name, const std::string &bytes)
{
    std::string made = name + copy_suffix;
    std::error_code error;
    std::error_code absent;
    fs::file_status found = fs::symlink_status(path_of(made), absent);
    if (fs::exists(found) && !fs::is_regular_file(found)) {
        step_warn("cannot write %s: %s is there, and it is no file trelm-step left\n", name.c_str(),
                  made.c_str());
        return false;
    }
    if (fs::exists(found))
        fs::remove(path_of(made), error);
    std::unique_ptr<FILE, file_closer> out(error ? nullptr : create_file(made));
    bool created = out != nullptr;
    int create_error = errno;
    bool written = out && std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
    if (out && std::fclose(out.release()) != 0)
        written = false;
    if (written)
        fs::rename(path_of(made), path_of(name), error);
    if (!written || error) {
        step_warn("cannot write %s: %s\n", name.c_str(),
                  error ? error.message().c_str() : std::strerror(created ? errno : create_error));
        std::error_code ignored;
        if (created)
            fs::remove(path_of(made), ignored);
        return false;
    }
    return true;
}

// What GNU make and Ninja read otherwise in a name of a dependency file, as
// written by depfile_name (or what cannot be written at all): what of it, or
// nullptr.  Ninja ends a name at any byte but a letter, a digit, a byte past
// ASCII and a few others, and keeps the backslash before any it does not
// unescape; make ends one at a ;, a | or a tab, reads an = as a variable's
// assignment, a [...] as a pattern of names, a ~ at the start as a home
// folder, a(b) and an open ( as an archive's members, and a % in a target
// as a pattern.
static const char *depfile_trouble(const std::string &path, bool target)
{
    if (path.find_first_of("\n\r") != std::string::npos)
        return "it holds a line end";
    const unsigned char first_printable = 0x20;
    const unsigned char del = 0x7f;
    if (std::any_of(path.begin(), path.end(), [&](char c) {
            return static_cast<unsigned char>(c) < first_printable || c == del;
        }))
        return "it holds a control character, which Ninja reads as the end of the name";
    if (path.find_first_of("\"&'*;<>?^`|") != std::string::npos)
        return "it holds a double quote, or one of & ' * ; < > ? ^ ` |, which Ninja reads as the "
               "end of "
               "the name";
    if (path.find('=') != std::string::npos)
        return "it holds an =, which make reads as the assignment of a variable";
    if (path.find("\\#") != std::string::npos || path.find("\\:") != std::string::npos ||
        path.find("\\$") != std::string::npos)
        return "make and Ninja read a backslash before a #, a : or a $ differently";
    if (!path.empty() && (path.back() == '\\' || path.back() == ':' || path.back() == ' '))
        return "make and Ninja read a backslash, a : or a space at the end of a name differently";
    std::string::size_type open = path.find('[');
    if (open != std::string::npos && path.find(']', open) != std::string::npos)
        return "make reads [...] in a name as a pattern that other files may match";
    if (!path.empty() && path[0] == '~')
        return "make reads a ~ at the start of a name as a home folder";
    std::string::size_type last_open = path.rfind('(');
    if (last_open != std::string::npos &&
        (path.back() == ')' || path.find(')', last_open) == std::string::npos))
        return "make reads a ( that no ) closes, or a name that ends in (...), as naming members "
               "of an archive";
    if (target && path.find('%') != std::string::npos)
        return "make reads a % in a target as a pattern";
    return nullptr;
}

// A path in a dependency file, as GCC writes it and make and Ninja read it:
// a space or a # gets a backslash, and the backslashes just before a space
// are doubled; any other backslash stays as it is.  A $ is doubled, and a :
// of a file name gets a backslash (one that separates a drive is left).
static std::string depfile_form(const std::string &path)
{
    std::string out;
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
    return out;
}

// `path` as named from the current directory, and in full: the folders that
// lead to it made plain through links and `..`, as the system follows them,
// its file name as it is.  "" where it cannot be told.
static void other_forms(const std::string &path, std::string &relative, std::string &full)
{
    std::error_code error;
    fs::path name = path_of(path);
    fs::path folder = fs::weakly_canonical(fs::absolute(name, error).parent_path(), error);
    fs::path here = error ? fs::path() : fs::current_path(error);
    if (error || name.filename().empty() || name.filename() == "." || name.filename() == "..")
        return;
    fs::path whole = folder / name.filename();
    full = name_of(whole);
    here = fs::weakly_canonical(here, error);
    fs::path from_here = error ? fs::path() : whole.lexically_relative(here);
    if (!from_here.empty())
        relative = name_of(from_here);
}

// Writes `path` into `out` in the first form that make and Ninja both read as
// that file: as given, from the current directory (which leaves out the
// folders above it, whatever their names), or in full.
[[nodiscard]] static bool depfile_name(const std::string &path, bool target, std::string &out)
{
    const char *trouble = depfile_trouble(path, target);
    if (!trouble) {
        out += depfile_form(path);
        return true;
    }
    std::string relative;
    std::string full;
    other_forms(path, relative, full);
    for (const std::string *form : {&relative, &full}) {
        if (form->empty() || depfile_trouble(*form, target))
            continue;
        out += depfile_form(*form);
        return true;
    }
    step_warn("%s cannot be named in a dependency file: %s\n", path.c_str(), trouble);
    return false;
}

bool write_depfile(const std::string &name, const std::vector<std::string> &targets,
                   const std::vector<std::string> &prerequisites)
{
    std::string text;
    for (const std::string &t : targets) {
        if (!text.empty())
            text += ' ';
        if (!depfile_name(t, true, text))
            return false;
    }
    text += ':';
    for (const std::string &p : prerequisites) {
        text += " \\\n  ";
        if (!depfile_name(p, false, text))
            return false;
    }
    text += '\n';
    std::string old;
    if (read_bytes(name, old) && old == text)
        return true;
    return replace_file(name, text);
}

bool make_folder(const std::string &name)
{
    std::error_code error;
    fs::create_directories(path_of(name), error);
    if (error)
        step_warn("cannot make the folder %s: %s\n", name.c_str(), error.message().c_str());
    return !error;
}

bool not_before(const file_time &a, const file_time &b)
{
    return a.seconds > b.seconds || (a.seconds == b.seconds && a.nanoseconds >= b.nanoseconds);
}

// The first time the clock reads after `date`: the next tick, where `date`
// is of this one.  A date past the next tick or two (a file dated in the
// future) is waited for no longer than that.
static file_time time_after(const file_time &date)
{
    // 250 waits of 200 microseconds: past the longest tick, Windows' 15.6 ms.
    const int most = 250;
    const std::chrono::microseconds wait(200);
    file_time now = time_now();
    for (int i = 0; i < most && not_before(date, now); ++i) {
        std::this_thread::sleep_for(wait);
        now = time_now();
    }
    return now;
}

file_time step_start(const std::vector<std::string> &sources)
{
    file_time now = time_now();
    file_time latest;
    for (const std::string &source : sources) {
        file_time date;
        if (file_date(source, date) && not_before(date, latest))
            latest = date;
    }
    return not_before(latest, now) ? time_after(latest) : now;
}

static file_time nanosecond_before(file_time date)
{
    const long last_nanosecond = 999999999;
    if (date.nanoseconds > 0) {
        --date.nanoseconds;
    } else {
        --date.seconds;
        date.nanoseconds = last_nanosecond;
    }
    return date;
}

// Gives `name` a date just before `started`.  The file system may keep a
// coarser date than it is given (seconds, or the two of FAT): a date it kept
// below the one given is set once more, less a nanosecond, so that it goes
// to the step before, which no later save gets.
static bool date_stamp(const std::string &name, const file_time &started)
{
    file_time before = nanosecond_before(started);
    int error = 0;
    file_time kept;
    bool done = touch_file(name, before, kept, error);
    if (done && (kept.seconds < before.seconds ||
                 (kept.seconds == before.seconds && kept.nanoseconds < before.nanoseconds))) {
        done = touch_file(name, nanosecond_before(kept), kept, error);
    }
    if (done)
        return true;
    step_warn("cannot touch %s: %s\n", name.c_str(), std::strerror(error));
    return false;
}

// The stamp is dated after the files it watches, which trelm may have
// written in the clock's last tick (the next one is waited for then), and
// before any save that comes later.  A source saved since the step started
// dates the stamp before that start instead, which runs the step again.
bool touch(const std::string &name, const file_time &started,
           const std::vector<std::string> &sources, const std::vector<std::string> &watched)
{
    file_time latest;
    for (const std::string &w : watched) {
        file_time date;
        if (file_date(w, date) && not_before(date, latest))
            latest = date;
    }
    file_time now = time_now();
    if (!date_stamp(name, not_before(latest, now) ? time_after(latest) : now))
        return false;
    for (const std::string &source : sources) {
        file_time date;
        if (file_date(source, date) && not_before(date, started))
            return date_stamp(name, started);
    }
    return true;
}

static std::string id_text(const file_id &id)
{
    return std::to_string(id.first) + ':' + std::to_string(id.second);
}

// Where a file is missing, its folder stands for it: "x/../y/a.HPP" and
// "y/a.HPP" are in one folder, and so are "OUT/a.HPP" and "out/a.HPP" where
// the file system ignores case.
std::string file_key(const std::string &path)
{
    file_id id;
    if (identify_name(path, id))
        return "file " + id_text(id);
    std::string::size_type at = path.find_last_of(path_separators);
    std::string name = at == std::string::npos ? path : path.substr(at + 1);
    std::string folder = at == std::string::npos ? "." : path.substr(0, at + 1);
    if (!name.empty() && name != "." && name != ".." && identify_name(folder, id))
        return "in " + id_text(id) + ' ' + folded_name(name);
    return "name " + folded_name(fs::u8path(path).lexically_normal().u8string());
}

// A link at the name, with `follow`, is taken for what it leads to; one
// that leads nowhere, or a name in a folder that is not there, for the name
// as it stands.
std::string place_key(const std::string &path, bool follow, key_cache &cache)
{
    std::string name = path;
    std::error_code error;
    if (follow && fs::is_symlink(fs::symlink_status(path_of(path), error))) {
        fs::path target = fs::canonical(path_of(path), error);
        if (!error)
            name = name_of(target);
    }
    std::string::size_type at = name.find_last_of(path_separators);
    std::string file = at == std::string::npos ? name : name.substr(at + 1);
    std::string folder = at == std::string::npos ? "." : name.substr(0, at + 1);
    if (file.empty() || file == "." || file == "..")
        return file_key(name);
    auto found = cache.find(folder);
    if (found == cache.end()) {
        file_id id;
        found = cache.emplace(folder, identify_name(folder, id) ? id_text(id) : "").first;
    }
    if (found->second.empty())
        return "name " + folded_name(fs::u8path(name).lexically_normal().u8string());
    return "in " + found->second + ' ' + folded_name(file);
}
