// The section scanner: where the "$HPP:Start" and "$HPP:End" lines of a
// source are, and which bytes between them are its section.  It reads no
// file and reports nothing; every reader of sections (trelm, trelm-step,
// the benchmark, the unit tests) goes through block_scan.
#pragma once

#include <cstddef>

// Both sizes come from the build (CMakeLists.txt), which gives the tests the same.
#if !defined(TRELM_PIECE_MAX) || !defined(TRELM_BLOCK_SIZE)
#error "TRELM_PIECE_MAX and TRELM_BLOCK_SIZE are set by the build: see CMakeLists.txt"
#endif

// A text line longer than this arrives as several pieces, and every piece is
// a line of its own for the marker tests, copying and comparison.
constexpr std::size_t piece_max = TRELM_PIECE_MAX;

// Files are read in blocks of this size; the buffer keeps room in front for
// the unfinished piece carried over from the previous block.  The fuzz build
// makes it small, so that its short inputs cross block boundaries.
constexpr std::size_t block_size = TRELM_BLOCK_SIZE;

enum scan_state { before_section, in_section, section_closed };

// Scans the `size` bytes at `block`, which begin at a piece boundary, going
// on from `state`.  Sets [section_begin, section_end) to the bytes of the
// section that the block holds, and returns how many bytes are done with:
// the rest is an unfinished piece, to be scanned again together with the
// bytes that follow it.  `at_end` says that none follow.
std::size_t scan_block(const char *block, std::size_t size, bool at_end, scan_state &state,
                       std::size_t &section_begin, std::size_t &section_end);

// One file's section, block by block.  It owns the carry-over: the
// unfinished piece at a block's end is moved to the buffer's front before
// the next read, so that a reader is a plain loop:
//
//   block_scan scan(buffer, block_size);   // buffer: piece_max + block_size bytes
//   for (;;) {
//       long got = read_file(file, scan.refill(), scan.room());
//       if (got < 0) ...read error...
//       bool more = scan.scan(static_cast<std::size_t>(got));
//       ...use section(), section_size()...
//       if (!more) break;
//   }
class block_scan
{
  public:
    // `buffer` holds piece_max + `block` bytes; each read brings at most `block`.
    block_scan(char *buffer, std::size_t block) : buffer_(buffer), block_(block)
    {
    }

    // Where the next read goes, after the piece carried over, and how many
    // bytes it may bring.
    char *refill();
    std::size_t room() const
    {
        return block_;
    }

    // Scans the `got` bytes read to refill()'s place, 0 at the end of the
    // file.  False when nothing more is to be read: the file ended, or the
    // section closed.
    bool scan(std::size_t got);

    scan_state state() const
    {
        return state_;
    }
    // The bytes of the section that the last block holds.
    const char *section() const
    {
        return buffer_ + begin_;
    }
    std::size_t section_size() const
    {
        return end_ - begin_;
    }
    // Where section() begins, counted from the start of the file.
    long long section_offset() const
    {
        return offset_ + static_cast<long long>(begin_);
    }
    // The last block, and how many of its bytes are done with: the rest
    // comes again at the front of the next one.
    const char *block() const
    {
        return buffer_;
    }
    std::size_t size() const
    {
        return size_;
    }
    std::size_t done() const
    {
        return done_;
    }

  private:
    char *buffer_;
    std::size_t block_;
    scan_state state_ = before_section;
    long long offset_ = 0; // of buffer_[0] in the file
    std::size_t size_ = 0;
    std::size_t done_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The first place where `marker` occurs in the `length` bytes at `text`, or
// nullptr.
const char *find_marker(const char *text, std::size_t length, const char *marker);

// Whether `marker` occurs in the `length` bytes at `line`.
bool line_contains(const char *line, std::size_t length, const char *marker);
