/* The header greeting.HPP lives in this file, between the markers below;
   make runs trelm on this file whenever it changes. */
#include "greeting.HPP"

#if 0 /* $HPP:Start */
#ifndef GREETING_HPP
#define GREETING_HPP
/* What the program says. */
const char *greeting(void);
#endif
#endif /* $HPP:End */

const char *greeting(void) { return "hello"; }
