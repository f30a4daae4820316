// The section scanner: where the markers are, and which bytes of a block
// belong to the section.  It reads no file and reports nothing.
#include "section.hpp"

#include <cassert>
#include <cstring>

static const char start_marker[] = "$HPP:Start";
static const char end_marker[] = "$HPP:End";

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

bool line_contains(const char *line, std::size_t length, const char *marker)
{
    return find_marker(line, length, marker) != nullptr;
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
        if (!line_contains(block + piece, piece_end - piece, marker)) {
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

char *block_scan::refill()
{
    std::size_t kept = size_ - done_;
    assert(kept < piece_max && "carried more than a piece");
    offset_ += static_cast<long long>(done_);
    std::memmove(buffer_, buffer_ + done_, kept);
    size_ = kept;
    done_ = 0;
    begin_ = end_ = 0;
    return buffer_ + kept;
}

bool block_scan::scan(std::size_t got)
{
    assert(got <= block_ && "read more than a block");
    bool at_end = got == 0;
    size_ += got;
    done_ = scan_block(buffer_, size_, at_end, state_, begin_, end_);
    return !at_end && state_ != section_closed;
}
