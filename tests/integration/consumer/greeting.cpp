// The header greeting.HPP lives in this file, between the markers below;
// the build runs trelm on this file whenever it changes.  The section sits in
// #if 0, not in a comment, so the header may hold comments of its own.
#include "greeting.HPP"

#if 0 // $HPP:Start
#pragma once
/* What the program says; greeting_count() says how often. */
const char *greeting();
int greeting_count();
#endif // $HPP:End

const char *greeting() { return "hello"; }
int greeting_count() { return 1; }
