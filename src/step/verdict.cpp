// What trelm said, read back by the texts of its reports, and the rule that
// judges a run.
#include "extract.hpp"
#include "step.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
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
    report_piece found{report_kinds, -1, std::string()};
    for (int k = 0; k < report_kinds; ++k) {
        const report_kind kind = static_cast<report_kind>(k);
        const bool names_file = std::strstr(report_texts[kind], "%s") != nullptr;
        const int count = names_file ? static_cast<int>(files.size()) : 1;
        for (int i = 0; i < count; ++i) {
            std::string text = report_text(kind, names_file ? files[i] : std::string());
            if (text.size() > found.text.size() && errors.compare(at, text.size(), text) == 0)
                found = {kind, names_file ? i : -1, text};
        }
    }
    return found;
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

std::string path_key(const std::string &path)
{
    std::string key = fs::u8path(path).lexically_normal().u8string();
#ifdef _WIN32
    for (char &c : key)
        c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
    return key;
}
