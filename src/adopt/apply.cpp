// --apply: the plan made under a record, so that a run after a kill
// finishes what the killed run began, or undoes it.
//
// What it touches, for each file F the plan changes:
// - creates F.trelm-adopt-new (the new bytes, synced) and F.trelm-adopt-old
//   (a second name of the old file), each only where nothing is there;
// - replaces F by renaming F.trelm-adopt-new over it, or removes F;
// - removes F.trelm-adopt-old once every file is done.
// And in the current folder: creates trelm-adopt.record (through
// trelm-adopt.record.new, renamed over it), and removes it last.
#include "adopt.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char record_name[] = "trelm-adopt.record";
const char staged_suffix[] = ".trelm-adopt-new";
const char backup_suffix[] = ".trelm-adopt-old";
static const char record_head[] = "trelm-adopt record 1\n";

// FNV-1a: tells the old bytes of a file from the new, nothing more.
static const std::uint64_t fnv_offset_basis = 14695981039346656037ULL;
static const std::uint64_t fnv_prime = 1099511628211ULL;
// The mode of a record, as new files are made.
static const unsigned record_mode = 0644;

std::uint64_t content_hash(const std::string &bytes)
{
    std::uint64_t h = fnv_offset_basis;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= fnv_prime;
    }
    return h;
}

struct record_entry {
    bool remove = false;
    std::uint64_t old_size = 0;
    std::uint64_t old_hash = 0;
    std::uint64_t new_size = 0;
    std::uint64_t new_hash = 0;
    unsigned mode = 0;
    std::string path;
};

static std::string record_text(const std::vector<record_entry> &entries, bool committed)
{
    std::string text = record_head;
    text += committed ? "state committed\n" : "state prepared\n";
    for (const record_entry &e : entries) {
        // Two words, four 64-bit numbers and a mode, with room to spare.
        char line[256];
        std::snprintf(line, sizeof line,
                      "%s %" PRIu64 " %016" PRIx64 " %" PRIu64 " %016" PRIx64 " %o ",
                      e.remove ? "remove" : "replace", e.old_size, e.old_hash, e.new_size,
                      e.new_hash, e.mode);
        text += line + e.path + "\n";
    }
    return text;
}

static const int decimal = 10;
static const int hexadecimal = 16;
static const int octal = 8;

// The number in `base` after the blank at `at`, which is left at the blank
// after it.
static bool record_number(const std::string &line, std::size_t &at, int base, std::uint64_t &value)
{
    if (at >= line.size() || line[at] != ' ')
        return false;
    const char *first = line.c_str() + at + 1;
    if (std::isxdigit(static_cast<unsigned char>(*first)) == 0)
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(first, &end, base);
    if (errno != 0 || *end != ' ')
        return false;
    value = n;
    at = static_cast<std::size_t>(end - line.c_str());
    return true;
}

static bool parse_record(const std::string &text, std::vector<record_entry> &entries,
                         bool &committed)
{
    if (text.compare(0, std::strlen(record_head), record_head) != 0)
        return false;
    std::size_t i = std::strlen(record_head);
    std::size_t nl = text.find('\n', i);
    if (nl == std::string::npos)
        return false;
    std::string state = text.substr(i, nl - i);
    if (state != "state committed" && state != "state prepared")
        return false;
    committed = state == "state committed";
    for (i = nl + 1; i < text.size(); i = nl + 1) {
        nl = text.find('\n', i);
        if (nl == std::string::npos)
            return false;
        std::string line = text.substr(i, nl - i);
        record_entry e;
        std::size_t at = line.find(' ');
        if (at == std::string::npos)
            return false;
        std::string kind = line.substr(0, at);
        e.remove = kind == "remove";
        if (!e.remove && kind != "replace")
            return false;
        std::uint64_t mode = 0;
        if (!record_number(line, at, decimal, e.old_size) ||
            !record_number(line, at, hexadecimal, e.old_hash) ||
            !record_number(line, at, decimal, e.new_size) ||
            !record_number(line, at, hexadecimal, e.new_hash) ||
            !record_number(line, at, octal, mode) || mode > mode_bits || at + 1 >= line.size())
            return false;
        e.mode = static_cast<unsigned>(mode);
        e.path = line.substr(at + 1);
        entries.push_back(e);
    }
    return true;
}

// The record replaced in one step by one that says `committed`.
[[nodiscard]] static bool write_record(const std::vector<record_entry> &entries, bool committed)
{
    std::string fresh = std::string(record_name) + ".new";
    if (!write_new_file(fresh, record_text(entries, committed), record_mode)) {
        say("trelm-adopt: %s: cannot write it\n", fresh.c_str());
        return false;
    }
    if (!rename_file(fresh, record_name) || !sync_folder("")) {
        say("trelm-adopt: %s: cannot write it\n", record_name);
        if (!remove_file(fresh))
            say("trelm-adopt: %s: cannot remove it\n", fresh.c_str());
        return false;
    }
    return true;
}

// Whether the file at `name` holds bytes of this size and hash.
static bool holds(const std::string &name, std::uint64_t size, std::uint64_t hash)
{
    std::string bytes;
    file_state state;
    return read_regular(name, bytes, state) && bytes.size() == size && content_hash(bytes) == hash;
}

static bool is_missing(const std::string &name)
{
    file_state state;
    return look_up(name, state, false) && !state.exists;
}

// Whether the file at `name` may be the copy this tool was writing there
// when it was killed: a plain file of one name, no larger than the copy.
// The record named it before it was made, and it was made only where
// nothing was.
static bool maybe_cut_short(const std::string &name, std::uint64_t size)
{
    file_state state;
    return look_up(name, state, false) && state.regular && state.links == 1 && state.size <= size;
}

// Removes the staged copy and the second name of each entry, where they
// are what this tool made; false when one stays.  `killed`: a run killed
// while it wrote may have left a copy cut short.
static bool remove_own_files(const std::vector<record_entry> &entries, bool killed)
{
    bool ok = true;
    for (const record_entry &e : entries) {
        std::string staged = e.path + staged_suffix;
        std::string backup = e.path + backup_suffix;
        if (!e.remove && !is_missing(staged)) {
            bool own = holds(staged, e.new_size, e.new_hash) ||
                       (killed && maybe_cut_short(staged, e.new_size));
            if (!own || !remove_file(staged)) {
                say("trelm-adopt: %s: not the copy it made, or cannot remove it; it stays\n",
                    staged.c_str());
                ok = false;
            }
        }
        // The second name it made of the old file: the old bytes, or the
        // file itself still at its name, whatever another program wrote
        // into it meanwhile.
        if (!is_missing(backup)) {
            file_state a;
            file_state b;
            bool same = look_up(backup, a, false) && look_up(e.path, b, false) && a.regular &&
                        b.exists && a.device == b.device && a.inode == b.inode;
            if (!(same || holds(backup, e.old_size, e.old_hash)) || !remove_file(backup)) {
                say("trelm-adopt: %s: not the old file, or cannot remove it; it stays\n",
                    backup.c_str());
                ok = false;
            }
        }
    }
    return ok;
}

static bool sync_folders(const std::vector<record_entry> &entries)
{
    bool ok = true;
    for (const record_entry &e : entries)
        ok = sync_folder(folder_part(e.path)) && ok;
    return ok;
}

static bool drop_record()
{
    if (!remove_file(record_name) || !sync_folder("")) {
        say("trelm-adopt: %s: cannot remove it\n", record_name);
        return false;
    }
    return true;
}

// Whether the file is still as the plan read it: the same file, the same bytes.
static bool unchanged(const tree_file &f)
{
    std::string bytes;
    file_state state;
    return read_regular(f.path, bytes, state) && state.device == f.state.device &&
           state.inode == f.state.inode && state.mtime_ns == f.state.mtime_ns && bytes == f.bytes;
}

// Puts the old files back where `done` of them were replaced or removed.
static void roll_back(const std::vector<record_entry> &entries, std::size_t done)
{
    for (std::size_t i = 0; i < done; ++i) {
        const std::string &path = entries[i].path;
        if (!rename_file(path + backup_suffix, path))
            say("trelm-adopt: %s: cannot put the old file back; it is %s%s\n", path.c_str(),
                path.c_str(), backup_suffix);
    }
}

// The record's entries for the plan's changes; false, having said why,
// when a name the run needs is taken.
static bool plan_entries(const adopt_run &run, std::vector<record_entry> &entries)
{
    for (const file_change &c : run.changes) {
        const tree_file &f = run.files[c.file];
        record_entry e;
        e.remove = c.remove;
        e.old_size = f.bytes.size();
        e.old_hash = content_hash(f.bytes);
        e.new_size = c.new_bytes.size();
        e.new_hash = content_hash(c.new_bytes);
        e.mode = f.state.mode;
        e.path = f.path;
        const char *const suffixes[] = {staged_suffix, backup_suffix};
        const auto *taken =
            std::find_if(std::begin(suffixes), std::end(suffixes),
                         [&](const char *suffix) { return !is_missing(f.path + suffix); });
        if (taken != std::end(suffixes)) {
            say("trelm-adopt: %s%s is there already; nothing changed\n", f.path.c_str(), *taken);
            return false;
        }
        entries.push_back(e);
    }
    if (!is_missing(std::string(record_name) + ".new")) {
        say("trelm-adopt: %s.new is there already; nothing changed\n", record_name);
        return false;
    }
    return true;
}

// Every new file written and every old one given a second name; false,
// having said why, at the first that fails or changed since it was read.
static bool stage_changes(const adopt_run &run)
{
    for (const file_change &c : run.changes) {
        const tree_file &f = run.files[c.file];
        if (!c.remove && !write_new_file(f.path + staged_suffix, c.new_bytes, f.state.mode)) {
            say("trelm-adopt: %s%s: cannot write it; nothing changed\n", f.path.c_str(),
                staged_suffix);
            return false;
        }
        if (!link_file(f.path, f.path + backup_suffix)) {
            say("trelm-adopt: %s%s: cannot make it; nothing changed\n", f.path.c_str(),
                backup_suffix);
            return false;
        }
        if (!unchanged(f)) {
            say("trelm-adopt: %s changed after it was read; nothing changed\n", f.path.c_str());
            return false;
        }
    }
    return true;
}

// Each file replaced or removed in turn; at the first that changed since
// it was read, or cannot be replaced, those done are put back, and false.
static bool replace_files(const adopt_run &run, const std::vector<record_entry> &entries)
{
    for (std::size_t i = 0; i < run.changes.size(); ++i) {
        const file_change &c = run.changes[i];
        const tree_file &f = run.files[c.file];
        bool ok = unchanged(f);
        if (!ok)
            say("trelm-adopt: %s changed after it was read; nothing changed\n", f.path.c_str());
        else if (c.remove ? !remove_file(f.path) : !rename_file(f.path + staged_suffix, f.path)) {
            say("trelm-adopt: %s: cannot replace it; nothing changed\n", f.path.c_str());
            ok = false;
        }
        if (!ok) {
            roll_back(entries, i);
            if (sync_folders(entries) && write_record(entries, false) &&
                remove_own_files(entries, false))
                (void)drop_record();
            return false;
        }
    }
    return true;
}

int apply_plan(const adopt_run &run)
{
    if (run.changes.empty())
        return run.status;
    std::vector<record_entry> entries;
    if (!plan_entries(run, entries) || !write_record(entries, false))
        return adopt_failed;

    // Everything new is on disk, and every old file has a second name,
    // before the first file is replaced.
    if (!stage_changes(run)) {
        if (remove_own_files(entries, false) && sync_folders(entries))
            (void)drop_record();
        return adopt_failed;
    }
    if (!write_record(entries, true)) {
        if (remove_own_files(entries, false))
            (void)drop_record();
        return adopt_failed;
    }
    if (!replace_files(run, entries))
        return adopt_failed;
    if (!sync_folders(entries)) {
        say("trelm-adopt: cannot sync the folders of the files it changed; %s stays\n",
            record_name);
        return adopt_failed;
    }
    if (!remove_own_files(entries, false) || !sync_folders(entries) || !drop_record())
        return adopt_failed;
    say("trelm-adopt: %zu files changed\n", entries.size());
    return run.status;
}

// Killed while the first record was written: nothing else was made.
// What it wrote may stop anywhere, even before its first line.
static int take_up_first_record(const std::string &fresh)
{
    std::string text;
    file_state state;
    bool own = read_regular(fresh, text, state) &&
               (text.compare(0, std::strlen(record_head), record_head) == 0 ||
                std::string(record_head).compare(0, text.size(), text) == 0);
    if (!own || !remove_file(fresh)) {
        say("trelm-adopt: %s: not a record of this tool's, or cannot remove it\n", fresh.c_str());
        return adopt_failed;
    }
    say("trelm-adopt: %s: the record of a run that changed nothing; removed\n", fresh.c_str());
    return adopt_done;
}

// Each file of a committed record not done yet is finished; false when
// one cannot be.
static bool finish_entries(const std::vector<record_entry> &entries)
{
    bool ok = true;
    for (const record_entry &e : entries) {
        bool done = e.remove ? is_missing(e.path) : holds(e.path, e.new_size, e.new_hash);
        if (done)
            continue;
        if (!holds(e.path, e.old_size, e.old_hash)) {
            say("trelm-adopt: %s: neither its old bytes nor its new; left as it is\n",
                e.path.c_str());
            ok = false;
        } else if (e.remove ? !remove_file(e.path)
                            : !holds(e.path + staged_suffix, e.new_size, e.new_hash) ||
                                  !rename_file(e.path + staged_suffix, e.path)) {
            say("trelm-adopt: %s: cannot finish it; left as it is\n", e.path.c_str());
            ok = false;
        }
    }
    return ok;
}

int take_up_record()
{
    std::string fresh = std::string(record_name) + ".new";
    if (is_missing(record_name))
        return take_up_first_record(fresh);
    std::string text;
    file_state state;
    std::vector<record_entry> entries;
    bool committed = false;
    if (!read_regular(record_name, text, state) || !parse_record(text, entries, committed)) {
        say("trelm-adopt: %s: cannot read it as a record\n", record_name);
        return adopt_failed;
    }
    if (!is_missing(fresh) && !remove_file(fresh)) {
        say("trelm-adopt: %s: cannot remove it\n", fresh.c_str());
        return adopt_failed;
    }
    if (!committed) {
        // Nothing was replaced yet: the change is undone.
        if (!remove_own_files(entries, true) || !sync_folders(entries) || !drop_record())
            return adopt_failed;
        say("trelm-adopt: %s: a run that had replaced nothing; undone\n", record_name);
        return adopt_done;
    }
    if (!finish_entries(entries)) {
        say("trelm-adopt: %s stays, with the old files beside theirs as NAME%s\n", record_name,
            backup_suffix);
        return adopt_failed;
    }
    if (!sync_folders(entries) || !remove_own_files(entries, false) || !sync_folders(entries) ||
        !drop_record())
        return adopt_failed;
    say("trelm-adopt: %s: finished the change a run had begun (%zu files)\n", record_name,
        entries.size());
    return adopt_done;
}
