// The verdict on a run of trelm: what it said, read back by the texts of its
// reports, the rule that judges the run, and the lines that tell the user
// where and why.
#include "verdict.hpp"
#include "files.hpp"
#include "names.hpp"
#include "warn.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;

// The files a run was given, looked up by name: the first index of each,
// and the longest name.
struct file_names {
    std::unordered_map<std::string, int> index;
    std::size_t longest = 0;
};

static file_names names_of(const std::vector<std::string> &files)
{
    file_names names;
    for (std::size_t i = 0; i < files.size(); ++i) {
        names.index.emplace(files[i], static_cast<int>(i));
        names.longest = std::max(names.longest, files[i].size());
    }
    return names;
}

// The longest of trelm's reports that `errors` holds at `at`, with the file
// it names; of kind report_kinds when there is none.  A report that names a
// file is its text before the %s, a name, and its text after: each end of
// that text within the longest name's reach is tried, and the name before
// it looked up, so that thousands of files cost no more than one.
static report_piece report_at(const std::string &errors, std::string::size_type at,
                              const file_names &names)
{
    report_piece found{report_kinds, -1, std::string(), -1};
    for (int k = 0; k < report_kinds; ++k) {
        const report_kind kind = static_cast<report_kind>(k);
        const std::string text = report_texts[kind];
        const std::string::size_type hole = text.find("%s");
        if (hole == std::string::npos) {
            if (text.size() > found.text.size() && errors.compare(at, text.size(), text) == 0)
                found = {kind, -1, text, -1};
            continue;
        }
        const std::string before = text.substr(0, hole);
        const std::string after = text.substr(hole + 2);
        if (errors.compare(at, before.size(), before) != 0)
            continue;
        const std::string::size_type name = at + before.size();
        for (std::string::size_type end = errors.find(after, name);
             end != std::string::npos && end - name <= names.longest;
             end = errors.find(after, end + 1)) {
            auto file = names.index.find(errors.substr(name, end - name));
            std::size_t size = end + after.size() - at;
            if (file != names.index.end() && size > found.text.size())
                found = {kind, file->second, errors.substr(at, size), file->second};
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
    const file_names names = names_of(files);
    std::string::size_type at = 0;
    while (at < errors.size()) {
        report_piece found = report_at(errors, at, names);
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

// The source is scanned as trelm scans it, block by block with block_scan,
// counting the line ends before the piece that opens the section.
scan_state find_section(const std::string &source, long &start_line)
{
    start_line = 0;
    std::unique_ptr<FILE, file_closer> in(open_file(source, true));
    if (!in)
        return before_section;
    std::vector<char> buffer(piece_max + block_size);
    block_scan scan(buffer.data(), block_size);
    long lines_before = 0; // line ends before the block
    for (;;) {
        std::size_t got = std::fread(scan.refill(), 1, scan.room(), in.get());
        if (std::ferror(in.get()) != 0)
            return before_section;
        scan_state was = scan.state();
        bool more = scan.scan(got);
        if (was == before_section && scan.state() != before_section) {
            // The start marker's piece ends just before the section's first byte.
            const char *piece_end = scan.section() - 1;
            start_line =
                lines_before + 1 + static_cast<long>(std::count(scan.block(), piece_end, '\n'));
        }
        if (!more)
            return scan.state();
        lines_before +=
            static_cast<long>(std::count(scan.block(), scan.block() + scan.done(), '\n'));
    }
}

long unclosed_start_line(const std::string &source)
{
    long line = 0;
    return find_section(source, line) == in_section ? line : 0;
}

// A folder as a message names it.
static std::string shown_folder(const std::string &folder)
{
    return folder.empty() ? "." : folder;
}

// Why trelm could not make or keep its scratch file in `folder`, as far as
// can be told: "" when nothing more can.
static std::string scratch_trouble(const std::string &folder)
{
    if (!folder_writable(folder))
        return ": the build may not write to that folder";
    std::string scratch = name_of(path_of(folder.empty() ? "." : folder) / scratch_name);
    std::error_code error;
    if (fs::exists(fs::symlink_status(path_of(scratch), error)))
        return ": " + scratch + " is there, and it is no scratch file trelm can tell it made";
    return "";
}

// The line an editor follows for a report about `source` (line 1), or the
// step's own when which source is unknown.
static void say_about(const std::string *source, const std::string &text)
{
    if (source)
        std::fprintf(stderr, "%s:1: error: %s\n", source->c_str(), text.c_str());
    else
        step_warn("%s\n", text.c_str());
}

// Why trelm could not put the header `header` in place, from the state of
// its folder and of what stands at its name.
static std::string header_trouble(const std::string &header)
{
    std::error_code error;
    bool there = fs::exists(fs::symlink_status(path_of(header), error));
    const char *odd = odd_file(header);
    if (there && *odd != '\0')
        return "trelm cannot replace its header " + header + ", which is " + odd + ": remove it";
    if (!folder_writable(folder_of(header)))
        return header + (there ? " is out of date" : " is missing") +
               ", and the build cannot write to its folder. " +
               (there ? "Build from a writable copy, or ship headers that match the sources."
                      : "A read-only source tree needs its headers shipped with it (as in a "
                        "release tarball); or build from a writable copy.");
    return "trelm could not " + std::string(there ? "replace" : "write") + " its header " + header;
}

// After a report of trelm's that names no file, about `source` (nullptr when
// which one is unknown): the line that says where, and why.
static void explain_unnamed(const report_piece &piece, const step_source *source,
                            const step_plan &plan)
{
    std::string in = " in " + shown_folder(plan.folder);
    // A missing header beside its source that the build cannot write says
    // more than the scratch file does (as trelm.mk runs trelm in the
    // source's folder).
    std::string header = source && plan.in_place ? source->header : "";
    const std::string *name = source ? &source->name : nullptr;
    std::error_code error;
    if (piece.kind == report_cannot_create_scratch && !header.empty() &&
        !fs::exists(fs::symlink_status(path_of(header), error)) &&
        !folder_writable(folder_of(header)))
        say_about(name, header_trouble(header));
    else if (piece.kind == report_cannot_create_scratch)
        say_about(name, "trelm cannot make its scratch file KWEBO.$$$" + in +
                            scratch_trouble(plan.folder));
    else if (piece.kind == report_cannot_write_scratch)
        say_about(name, "trelm could not write its scratch file KWEBO.$$$" + in + ", or remove it" +
                            scratch_trouble(plan.folder));
}

// After a report of trelm's that names `source`: the `file:line: error:`
// line for a section that needs the user, or for a header trelm could not
// write.
static void explain_named(const report_piece &piece, const step_source &named)
{
    const std::string &source = named.name;
    const std::string &read = named.read;
    if (piece.kind == report_no_section) {
        std::fprintf(stderr,
                     "%s:1: error: no line holds $HPP:Start, so there is no section to make its "
                     "header from\n",
                     source.c_str());
    } else if (piece.kind == report_unclosed_section) {
        long line = unclosed_start_line(read);
        std::fprintf(stderr, "%s:%ld: error: the section that starts here has no $HPP:End line\n",
                     source.c_str(), line > 0 ? line : 1);
    } else if (piece.kind == report_cannot_update_header) {
        say_about(&source, header_trouble(named.made));
    }
}

// What one run of trelm said, over the sources from `first` to `end`, with
// each file named as the user wrote it, each report followed by the line
// that says where and why.
static void tell(const trelm_run &run, const std::vector<report_piece> &reports,
                 const step_plan &plan, std::size_t first)
{
    bool said = false;
    for (const report_piece &piece : reports) {
        if (plan.sections_optional && piece.kind == report_no_section)
            continue;
        said = true;
        if (piece.file < 0) {
            std::fwrite(piece.text.data(), 1, piece.text.size(), stderr);
            if (piece.text.empty() || piece.text.back() != '\n')
                std::fputc('\n', stderr);
            explain_unnamed(piece,
                            piece.about < 0
                                ? nullptr
                                : &plan.sources[first + static_cast<std::size_t>(piece.about)],
                            plan);
            continue;
        }
        const step_source &source = plan.sources[first + static_cast<std::size_t>(piece.file)];
        std::fprintf(stderr, report_texts[piece.kind], source.name.c_str());
        explain_named(piece, source);
    }
    if (!run.exited)
        step_warn("trelm was killed by signal %d\n", run.signal);
    else if (run.status != 0 && !said)
        step_warn("trelm exited with status %d and no report\n", run.status);
}

// Each run takes as many sources as fit, and at least one: a name too long
// for any command line is the system's to refuse.
std::vector<std::size_t> split_runs(const std::string &trelm,
                                    const std::vector<step_source> &sources)
{
    const std::size_t room = command_line_room(trelm);
    std::vector<std::size_t> ends;
    std::size_t used = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::size_t size = argument_size(sources[i].given);
        if (used > 0 && used + size > room) {
            ends.push_back(i);
            used = 0;
        }
        used += size;
    }
    if (!sources.empty())
        ends.push_back(sources.size());
    return ends;
}

// Every run goes ahead whatever the one before said, as one run of trelm
// would have taken every file; the step passes when each run passed.
bool trelm_over(const std::string &trelm, const step_plan &plan)
{
    bool passed = true;
    std::size_t first = 0;
    for (std::size_t end : split_runs(trelm, plan.sources)) {
        std::vector<std::string> given;
        for (std::size_t i = first; i < end; ++i)
            given.push_back(plan.sources[i].given);
        trelm_run run = run_trelm(trelm, plan.folder, given);
        if (!run.started) {
            if (run.missing && trelm.find_first_of(path_separators) == std::string::npos)
                step_warn("no %s on PATH: install trelm, whose packages ship it beside "
                          "trelm-step, or name it with --trelm\n",
                          trelm.c_str());
            else
                step_warn("cannot run %s: %s\n", trelm.c_str(), run.errors.c_str());
            return false;
        }
        std::vector<report_piece> reports = read_reports(run.errors, given);
        if (!trelm_passed(run, reports, plan.sections_optional)) {
            tell(run, reports, plan, first);
            passed = false;
        }
        first = end;
    }
    return passed;
}
