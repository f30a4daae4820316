// trelm: copy the section between the "$HPP:Start" and "$HPP:End" lines of a
// source file into its header file, leaving an equal header untouched.
#pragma once

#include "names.hpp"
#include "reports.hpp"
#include "section.hpp"

// Source files that could not be processed; it becomes the exit status.
extern int failure_count;

// Holds the block of the source being scanned, after room for the
// unfinished piece carried over from the block before.
extern char line_buffer[piece_max + block_size];

// Called once before the first argument with all of them: trelm never
// removes a file that one of them names.
void start_run(int count, char *const *arguments);

// Processes one command-line argument, reporting on stderr what goes wrong.
void extract_section(const char *path);

// Called once after the last argument: removes the scratch file that goes
// from one argument to the next.
void finish_run();
