// The section scanner: finds the lines between the marker lines of a source
// file and copies them into the scratch file.
#include "extract.hpp"
#include "os.hpp"

#include <cstring>

int failure_count = 0;
char line_buffer[piece_max + block_size];

const char scratch_name[] = "KWEBO.$$$";

static const char start_marker[] = "$HPP:Start";
static const char end_marker[] = "$HPP:End";

enum scan_state { before_section, in_section, section_closed };

enum scan_result { scan_done, scan_read_error, scan_write_error };

void report_failure(const char *format, const char *path)
{
    ++failure_count;
    std::fprintf(stderr, format, path);
}

int line_contains(const char *line, std::size_t length, const char *marker)
{
    std::size_t n = std::strlen(marker);
    if (length == 0 || length < n)
        return 0;
    if (n == 0)
        return -1;
    const char *last = line + (length - n);
    for (const char *p = line; p <= last; ++p) {
        p = static_cast<const char *>(std::memchr(p, marker[0], static_cast<std::size_t>(last - p) + 1));
        if (!p)
            return 0;
        if (std::memcmp(p, marker, n) == 0)
            return -1;
    }
    return 0;
}

// Reads `source` block by block and cuts each block into pieces: a line, or
// 511 bytes of a longer one.  A piece left unfinished at the end of a block
// is moved to the front of the buffer and completed by the next read.
static scan_result scan_source(std::FILE *source, std::FILE *scratch, scan_state &state)
{
    std::size_t kept = 0;
    for (;;) {
        std::size_t got = std::fread(line_buffer + kept, 1, block_size, source);
        bool at_end = got < block_size;
        if (at_end && std::ferror(source))
            return scan_read_error;
        std::size_t end = kept + got;
        std::size_t start = 0;
        std::size_t copy_from = 0; // the run of section pieces not yet written
        while (start < end) {
            const char *piece = line_buffer + start;
            std::size_t limit = end - start < piece_max ? end - start : piece_max;
            const char *eol = static_cast<const char *>(std::memchr(piece, '\n', limit));
            std::size_t length;
            if (eol)
                length = static_cast<std::size_t>(eol - piece) + 1;
            else if (limit == piece_max || at_end)
                length = limit;
            else
                break;
            if (state == before_section) {
                if (line_contains(piece, length, start_marker)) {
                    state = in_section;
                    copy_from = start + length;
                }
            } else if (line_contains(piece, length, end_marker)) {
                state = section_closed;
                break;
            }
            start += length;
        }
        if (state != before_section && start > copy_from &&
            std::fwrite(line_buffer + copy_from, 1, start - copy_from, scratch) != start - copy_from)
            return scan_write_error;
        if (at_end || state == section_closed)
            break;
        kept = end - start;
        std::memmove(line_buffer, line_buffer + start, kept);
    }
    return scan_done;
}

void extract_section(const char *path)
{
    std::FILE *source = open_source(path);
    if (!source) {
        report_failure("Can't open file \"%s\"\n", path);
        return;
    }
    std::string header = header_name_for(path);
    if (is_same_file(source, header.c_str())) {
        std::fclose(source);
        report_failure("Header would overwrite source file \"%s\"\n", path);
        return;
    }
    int lock = lock_directory();
    std::FILE *scratch = create_scratch(scratch_name);
    if (!scratch) {
        std::fclose(source);
        unlock_directory(lock);
        report_failure("Can't create temp file\n", path);
        return;
    }
    scan_state state = before_section;
    scan_result result = scan_source(source, scratch, state);
    std::fclose(source);
    if (result == scan_done && state == section_closed) {
        update_header(scratch, path, header);
    } else {
        std::fclose(scratch);
        remove_file(scratch_name);
        if (result == scan_read_error)
            report_failure("Can't read file \"%s\"\n", path);
        else if (result == scan_write_error)
            report_failure("Can't write temp file\n", path);
        else if (state == before_section)
            std::fprintf(stderr, "No HPP section found in file \"%s\"\n", path);
        else
            std::fprintf(stderr, "No $HPP:End section found in file \"%s\"\n", path);
    }
    unlock_directory(lock);
}
