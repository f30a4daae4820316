// trelm-step's messages and exit statuses.
#pragma once

// Exit statuses.
const int step_passed = 0;
const int step_failed = 1;
const int step_misused = 2; // a wrong command line, two roles of one file included

// The program's name in its own messages.
inline constexpr char step_name[] = "trelm-step";

// The compiler checks the calls of step_warn as it checks printf's, by the
// rules of the printf that MinGW builds with.
#ifdef __MINGW_PRINTF_FORMAT
#define STEP_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define STEP_PRINTF_FORMAT printf
#endif

// Says `format`, filled in as printf fills it, on stderr after "trelm-step: ",
// in one write, as OpenBSD's warnx does; `format` ends in its line end.
void step_warn(const char *format, ...) __attribute__((format(STEP_PRINTF_FORMAT, 1, 2)));
