// trelm: copy the section between the "$HPP:Start" and "$HPP:End" lines of a
// source file into its header file, leaving an equal header untouched.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// A text line longer than this arrives as several pieces, and every piece is
// a line of its own for the marker tests, copying and comparison.
constexpr std::size_t piece_max = 511;

// Files are read in blocks of this size; the buffer keeps room in front for
// the unfinished piece carried over from the previous block.
constexpr std::size_t block_size = 64 * 1024;

// Source files that could not be processed; it becomes the exit status.
extern int failure_count;

// The block of the source being scanned; the header update reuses it for the
// existing header file.
extern char line_buffer[piece_max + block_size];

// Processes one command-line argument, reporting on stderr what goes wrong.
void extract_section(const char *path);

// Makes `header` hold the section written to the open `scratch` stream,
// leaving it untouched when its content is already equal.  Closes `scratch`
// and removes or renames the scratch file.
void update_header(std::FILE *scratch, const char *path, const std::string &header);

// Returns -1 when `marker` occurs in the `length` bytes at `line`, 0 otherwise.
int line_contains(const char *line, std::size_t length, const char *marker);

// The argument's name with its extension replaced by ".HPP", or ".HPP"
// appended when the file name has none.
std::string header_name_for(const std::string &path);

// Adds one to the failure count and writes `format` to stderr.
void report_failure(const char *format, const char *path);

extern const char scratch_name[];
