// A source file that keeps the text of its own header.  The section sits in
// an #if 0 block, which the compiler skips whatever it holds, so the header
// may have comments of its own (a /* ... */ around it would end at the
// header's first */).
#include "io.HPP"

#if 0 // $HPP:Start
#pragma once

/* Reads the configuration file at path; 0 on success. */
int read_config(const char *path);
#endif // $HPP:End

int read_config(const char *path)
{
    return path ? 0 : -1;
}
