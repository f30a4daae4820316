// What trelm said, read back by the texts of its reports, and the rule that
// judges a run.
#include "extract.hpp"
#include "step.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// The report of `kind` about `file`, as trelm writes it.
static std::string report_text(report_kind kind, const std::string &file)
{
    std::string text = report_texts[kind];
    std::string::size_type at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, file);
    return text;
}

// The longest of trelm's reports that `errors` holds at `at`, with the file
// it names; of kind report_kinds when there is none.
static report_piece report_at(const std::string &errors, std::string::size_type at,
                              const std::vector<std::string> &files)
{
    report_piece found{report_kinds, -1, std::string(), -1};
    for (int k = 0; k < report_kinds; ++k) {
        const report_kind kind = static_cast<report_kind>(k);
        const bool names_file = std::strstr(report_texts[kind], "%s") != nullptr;
        const int count = names_file ? static_cast<int>(files.size()) : 1;
        for (int i = 0; i < count; ++i) {
            std::string text = report_text(kind, names_file ? files[i] : std::string());
            if (text.size() > found.text.size() && errors.compare(at, text.size(), text) == 0)
                found = {kind, names_file ? i : -1, text, names_file ? i : -1};
        }
    }
    return found;
}

// trelm gives each file one report at most, in the order of its arguments,
// and one more "Can't write temp file" at the end when its last scratch file
// stays.  So the reports that name no file, from `at` to `end`, are about the
// files between those named just before and after them, one each, when there
// are as many of them as of those files.
static void find_what_run_is_about(std::vector<report_piece> &pieces, std::size_t at,
                                   std::size_t end, int file_count)
{
    int before = at == 0 ? -1 : pieces[at - 1].file;
    if (at > 0 && before < 0)
        return; // after text trelm never writes
    int after = end == pieces.size() ? file_count : pieces[end].file;
    if (after < 0)
        return;
    std::size_t count = end - at;
    std::size_t files = after > before ? static_cast<std::size_t>(after - before - 1) : 0;
    if (end == pieces.size() && count == files + 1 &&
        pieces[end - 1].kind == report_cannot_write_scratch)
        --count;
    if (count != files || count == 0)
        return;
    for (std::size_t k = 0; k < count; ++k)
        pieces[at + k].about = before + 1 + static_cast<int>(k);
}

static void find_what_reports_are_about(std::vector<report_piece> &pieces, int file_count)
{
    std::size_t at = 0;
    while (at < pieces.size()) {
        if (pieces[at].file >= 0 || pieces[at].kind == report_kinds) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < pieces.size() && pieces[end].file < 0 && pieces[end].kind != report_kinds)
            ++end;
        find_what_run_is_about(pieces, at, end, file_count);
        at = end;
    }
}

// A name may hold a line end or a quote, so a report is found by its whole
// text at the place it must start; the longest one found there wins, as a
// file's name may begin with another's.
std::vector<report_piece> read_reports(const std::string &errors,
                                       const std::vector<std::string> &files)
{
    std::vector<report_piece> pieces;
    std::string::size_type at = 0;
    while (at < errors.size()) {
        report_piece found = report_at(errors, at, files);
        if (found.kind == report_kinds) {
            std::string::size_type end = errors.find('\n', at);
            end = end == std::string::npos ? errors.size() : end + 1;
            found.text = errors.substr(at, end - at);
        }
        at += found.text.size();
        pieces.push_back(found);
    }
    find_what_reports_are_about(pieces, static_cast<int>(files.size()));
    return pieces;
}

bool trelm_passed(const trelm_run &run, const std::vector<report_piece> &reports,
                  bool sections_optional)
{
    if (!run.started || !run.exited || run.status != 0)
        return false;
    return std::all_of(reports.begin(), reports.end(), [&](const report_piece &piece) {
        return sections_optional && piece.kind == report_no_section;
    });
}

// The source is scanned as trelm scans it, block by block with scan_block,
// counting the line ends before the piece that opens the section.
scan_state scan_source(const std::string &source, long &start_line)
{
    start_line = 0;
    std::unique_ptr<FILE, file_closer> in(open_file(source, true));
    if (!in)
        return before_section;
    std::vector<char> buffer(piece_max + block_size);
    scan_state state = before_section;
    long lines_before = 0; // line ends before buffer[0]
    std::size_t kept = 0;
    for (;;) {
        std::size_t got = std::fread(buffer.data() + kept, 1, block_size, in.get());
        if (std::ferror(in.get()) != 0)
            return before_section;
        bool at_end = got == 0;
        std::size_t size = kept + got;
        std::size_t begin = 0;
        std::size_t end = 0;
        scan_state was = state;
        std::size_t done = scan_block(buffer.data(), size, at_end, state, begin, end);
        if (was == before_section && state != before_section) {
            // The start marker's piece ends just before the section's first byte.
            char *piece_end = buffer.data() + begin - 1;
            start_line =
                lines_before + 1 + static_cast<long>(std::count(buffer.data(), piece_end, '\n'));
        }
        if (at_end || state == section_closed)
            return state;
        lines_before += static_cast<long>(std::count(buffer.data(), buffer.data() + done, '\n'));
        kept = size - done;
        std::memmove(buffer.data(), buffer.data() + done, kept);
    }
}

long unclosed_start_line(const std::string &source)
{
    long line = 0;
    return scan_source(source, line) == in_section ? line : 0;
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
