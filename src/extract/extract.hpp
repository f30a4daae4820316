// trelm: copy the section between the "$HPP:Start" and "$HPP:End" lines of a
// source file into its header file, leaving an equal header untouched.
#pragma once

#include <cstddef>
#include <string>

#include "names.hpp"
#include "os.hpp"
#include "reports.hpp"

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

// Source files that could not be processed; it becomes the exit status.
extern int failure_count;

// Holds the block of the source being scanned, after room for the
// unfinished piece carried over from the block before.
extern char line_buffer[piece_max + block_size];

enum scan_state { before_section, in_section, section_closed };

// Called once before the first argument with all of them: trelm never
// removes a file that one of them names.
void start_run(int count, char *const *arguments);

// Processes one command-line argument, reporting on stderr what goes wrong.
void extract_section(const char *path);

// Called once after the last argument: removes the scratch file that goes
// from one argument to the next.
void finish_run();

// Scans the `size` bytes at `block`, which begin at a piece boundary, going
// on from `state`.  Sets [section_begin, section_end) to the bytes of the
// section that the block holds, and returns how many bytes are done with:
// the rest is an unfinished piece, to be scanned again together with the
// bytes that follow it.  `at_end` says that none follow.
std::size_t scan_block(const char *block, std::size_t size, bool at_end, scan_state &state,
                       std::size_t &section_begin, std::size_t &section_end);

// Reads the next `size` bytes of the existing header and tells whether they
// are `data`; a read error or an early end counts as a difference.
bool header_continues_with(int header, const char *data, std::size_t size);

// Tells whether the existing header has nothing left to read.  Its size is
// not asked: files such as those of /proc say 0 and hold more.
bool header_ends_here(int header);

// Puts the scratch file holding the section in the place of the header
// `header_name`, which takes it from `scratch`, unless `same` says that the
// header already holds the section: then it stays there.  Gives the report
// a failure needs, or report_none; on failure the header keeps its old
// content.
report_kind update_header(scratch_file &scratch, const std::string &header_name, bool same);

// The first place where `marker` occurs in the `length` bytes at `text`, or
// nullptr.
const char *find_marker(const char *text, std::size_t length, const char *marker);

// Whether `marker` occurs in the `length` bytes at `line`.
bool line_contains(const char *line, std::size_t length, const char *marker);
