// The section scanner: finds the lines between the marker lines of a source
// file and copies them into the scratch file.  It is the one place that
// reports on a file.
#include "extract.hpp"
#include "os.hpp"
#include "reports.hpp"

#include <cstdio>
#include <cstring>

int failure_count = 0;
char line_buffer[piece_max + block_size];

static const char start_marker[] = "$HPP:Start";
static const char end_marker[] = "$HPP:End";

enum scan_result { scan_done, scan_read_error, scan_write_error };

// Says on stderr what went wrong with the file `path`, and counts it when
// it is a failure.
static void report(report_kind kind, const char *path)
{
    if (report_counts(kind))
        ++failure_count;
    std::fprintf(stderr, report_texts[kind], path);
}

const char *find_marker(const char *text, std::size_t length, const char *marker)
{
    std::size_t n = std::strlen(marker);
    if (length < n)
        return nullptr;
    const char *last = text + (length - n);
    for (const char *p = text; p <= last; ++p) {
        p = static_cast<const char *>(
            std::memchr(p, marker[0], static_cast<std::size_t>(last - p) + 1));
        if (!p)
            return nullptr;
        if (std::memcmp(p, marker, n) == 0)
            return p;
    }
    return nullptr;
}

int line_contains(const char *line, std::size_t length, const char *marker)
{
    return find_marker(line, length, marker) ? -1 : 0;
}

// Where the line holding `at` begins, or `from` when it began before.  Most
// lines are short, so the bytes of one piece before `at` are looked at one by
// one; a longer line is left to memchr, going forward.
static std::size_t line_start(const char *block, std::size_t from, std::size_t at)
{
    std::size_t near = at - from > piece_max ? at - piece_max : from;
    for (std::size_t p = at; p > near; --p)
        if (block[p - 1] == '\n')
            return p;
    std::size_t start = from;
    while (const void *eol = std::memchr(block + start, '\n', near - start))
        start = static_cast<std::size_t>(static_cast<const char *>(eol) - block) + 1;
    return start;
}

// Pieces are not cut one by one: the marker is searched across the block, and
// only the piece around an occurrence is worked out, from the line start
// before it.  `pos` is always a piece boundary.
std::size_t scan_block(const char *block, std::size_t size, bool at_end, scan_state &state,
                       std::size_t &section_begin, std::size_t &section_end)
{
    std::size_t pos = 0;
    section_begin = 0;
    section_end = 0;
    while (state != section_closed) {
        const char *marker = state == before_section ? start_marker : end_marker;
        const char *hit = find_marker(block + pos, size - pos, marker);
        if (!hit)
            break;
        std::size_t at = static_cast<std::size_t>(hit - block);
        std::size_t first = line_start(block, pos, at);
        std::size_t piece = first + (at - first) / piece_max * piece_max;
        std::size_t limit = piece + piece_max < size ? piece + piece_max : size;
        const char *eol = static_cast<const char *>(std::memchr(hit, '\n', limit - at));
        std::size_t piece_end = eol ? static_cast<std::size_t>(eol - block) + 1 : limit;
        if (line_contains(block + piece, piece_end - piece, marker) == 0) {
            pos = piece_end; // the occurrence straddles a piece boundary
            continue;
        }
        if (state == in_section) {
            section_end = piece;
            state = section_closed;
            return size;
        }
        if (!eol && piece + piece_max > size && !at_end)
            return piece; // the start marker's piece goes on in the next block
        state = in_section;
        section_begin = pos = piece_end;
    }
    std::size_t done = size;
    if (!at_end) {
        std::size_t first = line_start(block, pos, size);
        done = first + (size - first) / piece_max * piece_max;
    }
    if (state == in_section)
        section_end = done;
    return done;
}

// Reads `source` block by block and writes the section to `scratch`,
// comparing it on the way with the existing header (-1 for none); `same`
// tells at the end whether the header holds exactly the section.  As long
// as the section equals the header nothing is written: an unchanged header
// costs the reading alone.  At the first difference the part found equal is
// read from the source again, at the offsets it came from: the header may
// have been changed in place since it was compared.
static scan_result copy_section(int source, int scratch, int header, scan_state &state, bool &same)
{
    same = header >= 0;
    long long offset = 0;         // of line_buffer[0] in the source
    long long section_start = -1; // of the section's first byte in the source
    long long matched = 0;
    std::size_t kept = 0;
    for (;;) {
        long got = read_file(source, line_buffer + kept, block_size);
        if (got < 0)
            return scan_read_error;
        bool at_end = got == 0;
        std::size_t size = kept + static_cast<std::size_t>(got);
        std::size_t begin;
        std::size_t end;
        std::size_t done = scan_block(line_buffer, size, at_end, state, begin, end);
        if (section_start < 0 && state != before_section)
            section_start = offset + static_cast<long long>(begin);
        bool was_same = same;
        same = same && header_continues_with(header, line_buffer + begin, end - begin);
        if (state == section_closed)
            same = same && header_ends_here(header);
        if (same) {
            matched += static_cast<long long>(end - begin);
        } else {
            if (was_same && matched > 0 && !copy_part(source, section_start, matched, scratch))
                return scan_write_error;
            if (end > begin && !write_file(scratch, line_buffer + begin, end - begin))
                return scan_write_error;
        }
        if (at_end || state == section_closed)
            break;
        kept = size - done;
        offset += static_cast<long long>(done);
        std::memmove(line_buffer, line_buffer + done, kept);
    }
    same = same && state == section_closed;
    return scan_done;
}

// How the header `name` stands to the source and the scratch file, as the
// files they are, whatever their names.  `header` is the header opened for
// the comparison, or -1; one that is the scratch file (a link to its name)
// is closed and counts as none.
static file_identity header_is_source(int &header, const char *name, const file_id &source,
                                      const file_id &scratch)
{
    if (header < 0)
        return compare_named(name, source);
    file_id id;
    if (!identify_file(header, id))
        return identity_unknown;
    if (id == scratch) {
        close_file(header);
        header = -1;
        return other_file;
    }
    return id == source ? same_file : other_file;
}

// Scans the open `source` into the scratch file, which this run owns, and
// hands a closed section to the header update.  The header is opened only
// now, so that a run that waited compares with what the run before it
// wrote.
static void scan_source(int source, int scratch, int lock, const char *path,
                        const std::string &header_name)
{
    // A source that is the scratch file was no file before it was made.
    file_id source_id;
    file_id scratch_id;
    if (!identify_file(source, source_id) || !identify_file(scratch, scratch_id) ||
        source_id == scratch_id) {
        discard_scratch(scratch_name, scratch, lock);
        report(report_cannot_open, path);
        return;
    }
    int header = open_header(header_name.c_str());
    file_identity is_source = header_is_source(header, header_name.c_str(), source_id, scratch_id);
    if (is_source != other_file) {
        if (header >= 0)
            close_file(header);
        discard_scratch(scratch_name, scratch, lock);
        if (is_source == same_file)
            report(report_overwrites_source, path);
        else
            report(report_cannot_update_header, path);
        return;
    }
    scan_state state = before_section;
    bool same;
    scan_result result = copy_section(source, scratch, header, state, same);
    if (header >= 0)
        close_file(header);
    if (result != scan_done || state != section_closed)
        discard_scratch(scratch_name, scratch, lock);
    if (result == scan_read_error)
        report(report_cannot_read, path);
    else if (result == scan_write_error)
        report(report_cannot_write_scratch, path);
    else if (state == before_section)
        report(report_no_section, path);
    else if (state == in_section)
        report(report_unclosed_section, path);
    else {
        update_result update = update_header(scratch, lock, header_name, same);
        if (update == scratch_unwritten)
            report(report_cannot_write_scratch, path);
        else if (update == header_kept)
            report(report_cannot_update_header, path);
    }
}

// When the scratch file cannot be had, the report is still the one the
// file's first problem gives.
static void report_without_scratch(const char *path, const std::string &header_name)
{
    int source = open_source(path);
    if (source < 0) {
        report(report_cannot_open, path);
        return;
    }
    file_id id;
    file_identity is_source =
        identify_file(source, id) ? compare_named(header_name.c_str(), id) : identity_unknown;
    close_file(source);
    if (is_source == same_file)
        report(report_overwrites_source, path);
    else
        report(report_cannot_create_scratch, path);
}

// The scratch file is taken before the source is opened: a run that waits
// for another reads the source as it is when its turn comes.
void extract_section(const char *path)
{
    std::string header_name = header_name_for(path);
    if (same_name(header_name.c_str(), path)) {
        report(report_overwrites_source, path);
        return;
    }
    int lock;
    int scratch = create_scratch(scratch_name, path, lock);
    if (scratch < 0) {
        report_without_scratch(path, header_name);
        return;
    }
    int source = open_source(path);
    if (source < 0) {
        discard_scratch(scratch_name, scratch, lock);
        report(report_cannot_open, path);
        return;
    }
    scan_source(source, scratch, lock, path, header_name);
    close_file(source);
}

void finish_run()
{
    release_scratch(scratch_name);
}
