// One argument from start to end: the source read into the scratch file,
// the header compared on the way and then left alone or replaced, and the
// report of what went wrong.  It is the one place that reports on a file.
#include "extract.hpp"
#include "os.hpp"
#include "reports.hpp"
#include "scratch.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

int failure_count = 0;
char line_buffer[piece_max + block_size];

// An empty scratch file goes from file to file of a run, so that a header
// found unchanged costs no directory entry made and removed.
static scratch_file kept_scratch;

// Says on stderr what went wrong with the file `path`, and counts it when
// it is a failure.
static void report(report_kind kind, const char *path)
{
    if (report_counts(kind))
        ++failure_count;
    std::fprintf(stderr, report_texts[kind], path);
}

// The scratch file kept from the file before, which `kept` says, or a new
// one; false when none can be had.  The kept one's name is not looked at
// again here: it matters only where something is written to it (see
// scratch_still_named).
static bool take_scratch(scratch_file &scratch, bool &kept)
{
    kept = static_cast<bool>(kept_scratch);
    if (kept) {
        scratch = std::move(kept_scratch);
        return true;
    }
    return create_scratch(scratch);
}

// Whether the name of a kept scratch file still leads to it.  One removed
// by hand meanwhile, and perhaps another run's now, is given up: only its
// handles go where the name leads elsewhere.
static bool scratch_still_named(scratch_file &scratch)
{
    file_identity named = still_named(scratch.lock(), scratch_name);
    if (named == file_identity::same)
        return true;
    if (named == file_identity::other) {
        std::pair<int, int> handles = scratch.release();
        (void)close_file(handles.first); // what it holds is not wanted
        (void)close_file(handles.second);
    } else {
        // Whatever comes of it, a new scratch file is made next.
        (void)discard_scratch(std::move(scratch));
    }
    return false;
}

// Done with a scratch file that was not committed: one with nothing written
// to it is kept for the next file.  False when it could not be removed.
static bool put_scratch_away(scratch_file &&scratch, bool written)
{
    if (scratch && !written) {
        kept_scratch = std::move(scratch);
        return true;
    }
    return discard_scratch(std::move(scratch));
}

// The header is read in blocks as large as the source's.
static char header_block[block_size];

// Reads the next `size` bytes of the existing header and tells whether they
// are `data`; a read error or an early end counts as a difference.  The
// header is trelm's output: it is compared with, never copied from.
static bool header_continues_with(int header, const char *data, std::size_t size)
{
    while (size > 0) {
        std::size_t want = std::min(size, sizeof header_block);
        std::size_t got = 0;
        while (got < want) {
            long n = read_file(header, header_block + got, want - got);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        if (std::memcmp(header_block, data, want) != 0)
            return false;
        data += want;
        size -= want;
    }
    return true;
}

// Tells whether the existing header has nothing left to read.  Its size is
// not asked: files such as those of /proc say 0 and hold more.
static bool header_ends_here(int header)
{
    char byte;
    return read_file(header, &byte, 1) == 0;
}

enum class scan_result { done, read_error, write_error };

// Reads `source` block by block and writes the section to `scratch`,
// comparing it on the way with the existing header (-1 for none); `same`
// tells at the end whether the header holds exactly the section.  As long
// as the section equals the header nothing is written: an unchanged header
// costs the reading alone.  At the first difference the part found equal is
// read from the source again, at the offsets it came from: the header may
// have been changed in place since it was compared.
static scan_result copy_section(int source, int scratch, int header, scan_state &state, bool &same,
                                bool &written)
{
    same = header >= 0;
    block_scan scan(line_buffer, block_size);
    long long section_start = -1; // of the section's first byte in the source
    long long matched = 0;
    for (;;) {
        long got = read_file(source, scan.refill(), scan.room());
        if (got < 0)
            return scan_result::read_error;
        bool more = scan.scan(static_cast<std::size_t>(got));
        if (section_start < 0 && scan.state() != before_section)
            section_start = scan.section_offset();
        const char *section = scan.section();
        std::size_t size = scan.section_size();
        bool was_same = same;
        same = same && header_continues_with(header, section, size);
        if (scan.state() == section_closed)
            same = same && header_ends_here(header);
        if (same) {
            matched += static_cast<long long>(size);
        } else {
            written = written || matched > 0 || size > 0;
            if (was_same && matched > 0 && !copy_part(source, section_start, matched, scratch))
                return scan_result::write_error;
            if (size > 0 && !write_file(scratch, section, size))
                return scan_result::write_error;
        }
        if (!more)
            break;
    }
    state = scan.state();
    same = same && state == section_closed;
    return scan_result::done;
}

// Puts the scratch file holding the section in the place of the header
// `header_name`, which takes it from `scratch`, unless `same` says that the
// header already holds the section: then it stays there.  Gives the report
// a failure needs, or report_none; on failure the header keeps its old
// content.  Two files hold the same lines exactly when they hold the same
// bytes, so the scratch file is never read back.
static report_kind update_header(scratch_file &scratch, const std::string &header_name, bool same)
{
    if (same)
        return report_none;
    switch (commit_scratch(std::move(scratch), header_name.c_str())) {
    case commit_outcome::committed:
        return report_none;
    case commit_outcome::scratch_unwritten:
        return report_cannot_write_scratch;
    case commit_outcome::header_kept:
        break;
    }
    return report_cannot_update_header;
}

// How the header stands to the source and the scratch file, as the files
// they are, whatever their names.  `header` is the header `name` opened for
// the comparison, or none; one that is the scratch file (a link to its
// name) is closed and counts as none.
static file_identity header_is_source(read_handle &header, const char *name, const file_id &source,
                                      const file_id &scratch)
{
    if (!header)
        return compare_named(name, source);
    if (!header.identified())
        return file_identity::unknown;
    if (header.id() == scratch) {
        header = read_handle();
        return file_identity::other;
    }
    return header.id() == source ? file_identity::same : file_identity::other;
}

// What became of one pass over a file.
struct pass {
    report_kind problem = report_cannot_open;
    bool written = false; // to the scratch file
    bool lost = false;    // the kept scratch file had lost its name: try again
};

// The open `source` into the scratch file and, for a closed section, into
// the header.  The header is opened only now, so that a run that waited
// compares with what the run before it wrote.  A kept scratch file's name
// is looked at before it takes the header's place.
static void scan_source(const read_handle &source, scratch_file &scratch, bool kept,
                        const std::string &header_name, pass &done)
{
    // A source that is the scratch file was no file before it was made.
    if (!source.identified() || source.id() == scratch.id())
        return;
    read_handle header = open_header(header_name.c_str());
    file_identity is_source =
        header_is_source(header, header_name.c_str(), source.id(), scratch.id());
    if (is_source != file_identity::other) {
        done.problem = is_source == file_identity::same ? report_overwrites_source
                                                        : report_cannot_update_header;
        return;
    }
    scan_state state = before_section;
    bool same;
    scan_result result =
        copy_section(source.get(), scratch.file(), header.get(), state, same, done.written);
    header = read_handle();
    if (result == scan_result::read_error)
        done.problem = report_cannot_read;
    else if (result == scan_result::write_error)
        done.problem = report_cannot_write_scratch;
    else if (state != section_closed)
        done.problem = state == before_section ? report_no_section : report_unclosed_section;
    else if (!same && kept && !scratch_still_named(scratch))
        done.lost = true;
    else
        done.problem = update_header(scratch, header_name, same);
}

// When the scratch file cannot be had, the report is still the one the
// file's first problem gives.
static report_kind problem_without_scratch(const char *path, const std::string &header_name)
{
    read_handle source = open_source(path);
    if (!source)
        return report_cannot_open;
    file_identity is_source = source.identified() ? compare_named(header_name.c_str(), source.id())
                                                  : file_identity::unknown;
    return is_source == file_identity::same ? report_overwrites_source
                                            : report_cannot_create_scratch;
}

// Handles the argument `path` and gives its first problem, or report_none.
// Each problem is looked for here, in this order.
static report_kind handle_file(const char *path, const std::string &header_name)
{
    if (same_name(header_name.c_str(), path))
        return report_overwrites_source;
    for (;;) {
        // The scratch file is taken before the source is opened: a run that
        // waits for another reads the source as it is when its turn comes.
        scratch_file scratch;
        bool kept;
        if (!take_scratch(scratch, kept))
            return problem_without_scratch(path, header_name);
        // A copy beside the header is waited for before the header is
        // opened: a run that gave up its scratch file to rename its copy
        // over the header finishes first.  Whatever becomes of the header,
        // a copy that a killed run left there lasts no longer than this.
        remove_leftover_copy(header_name.c_str());
        pass done;
        if (read_handle source = open_source(path))
            scan_source(source, scratch, kept, header_name, done);
        if (done.lost)
            continue; // with a new scratch file, after any run that took the name
        // A scratch file that stays behind is a failure, whatever was said.
        if (!put_scratch_away(std::move(scratch), done.written) && !report_counts(done.problem))
            done.problem = report_cannot_write_scratch;
        return done.problem;
    }
}

void extract_section(const char *path)
{
    report_kind problem = handle_file(path, header_name_for(path));
    if (problem != report_none)
        report(problem, path);
}

void start_run(int count, char *const *arguments)
{
    protect_arguments(count, arguments);
}

void finish_run()
{
    if (!discard_scratch(std::move(kept_scratch)))
        report(report_cannot_write_scratch, "");
}
