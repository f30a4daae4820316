// The plan as a unified diff in git's form, which `git apply` and
// `patch -p1` take.
#include "adopt.hpp"

#include <algorithm>
#include <cstdio>

static const std::size_t context_lines = 3;
// The modes git writes for a file, executable or not.
static const unsigned any_execute = 0111;
static const unsigned git_executable = 0100755;
static const unsigned git_plain = 0100644;

static bool put(const std::string &text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

static std::string range(std::size_t start, std::size_t count)
{
    // An empty range names the line before it, as diff writes it.
    return std::to_string(count == 0 ? start : start + 1) + "," + std::to_string(count);
}

// Where the hunk whose first change is at `change` ends: it runs on while
// two changes are at most twice the context apart.
static std::size_t hunk_end(const std::vector<diff_line> &lines, std::size_t change)
{
    std::size_t end = change;
    for (;;) {
        while (end < lines.size() && lines[end].kind != ' ')
            ++end;
        std::size_t next = end;
        while (next < lines.size() && lines[next].kind == ' ')
            ++next;
        if (next == lines.size() || next - end > 2 * context_lines)
            return std::min(lines.size(), end + context_lines);
        end = next;
    }
}

static bool write_hunk(const std::vector<diff_line> &lines, std::size_t start, std::size_t end,
                       std::size_t &old_line, std::size_t &new_line)
{
    std::size_t old_count = 0;
    std::size_t new_count = 0;
    for (std::size_t k = start; k < end; ++k) {
        if (lines[k].kind != '+')
            ++old_count;
        if (lines[k].kind != '-')
            ++new_count;
    }
    bool ok =
        put("@@ -" + range(old_line, old_count) + " +" + range(new_line, new_count) + " @@\n");
    for (std::size_t k = start; k < end; ++k) {
        const std::string &text = lines[k].text;
        ok = put(std::string(1, lines[k].kind) + text) && ok;
        if (text.empty() || text.back() != '\n')
            ok = put("\n\\ No newline at end of file\n") && ok;
    }
    old_line += old_count;
    new_line += new_count;
    return ok;
}

static bool write_hunks(const std::vector<diff_line> &lines)
{
    bool ok = true;
    std::size_t i = 0;
    std::size_t old_line = 0; // before lines[i]
    std::size_t new_line = 0;
    while (i < lines.size()) {
        // The next change, and the context before it.
        std::size_t change = i;
        while (change < lines.size() && lines[change].kind == ' ')
            ++change;
        if (change == lines.size())
            break;
        std::size_t start = change >= i + context_lines ? change - context_lines : i;
        old_line += start - i;
        new_line += start - i;
        std::size_t end = hunk_end(lines, change);
        ok = write_hunk(lines, start, end, old_line, new_line) && ok;
        i = end;
    }
    return ok;
}

// A name with a space ends in a tab, as git writes it, so that patch
// reads it whole.
static std::string diff_name(const std::string &name)
{
    return name.find(' ') == std::string::npos ? name : name + "\t";
}

bool write_diff(const adopt_run &run)
{
    bool ok = true;
    for (const file_change &c : run.changes) {
        const tree_file &f = run.files[c.file];
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o",
                      (f.state.mode & any_execute) != 0 ? git_executable : git_plain);
        ok = put("diff --git a/" + f.path + " b/" + f.path + "\n") && ok;
        if (c.remove)
            ok = put(std::string("deleted file mode ") + mode + "\n--- a/" + diff_name(f.path) +
                     "\n+++ /dev/null\n") &&
                 ok;
        else
            ok = put("--- a/" + diff_name(f.path) + "\n+++ b/" + diff_name(f.path) + "\n") && ok;
        ok = write_hunks(c.lines) && ok;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        ok = false;
    return ok;
}
