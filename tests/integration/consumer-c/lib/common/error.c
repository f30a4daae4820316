#include "error.HPP"

#if 0 /* $HPP:Start */
#ifndef ERROR_HPP
#define ERROR_HPP
/* The name of an error code. */
const char *error_name(int code);
#endif
#endif /* $HPP:End */

const char *error_name(int code) { return code ? "failed" : "none"; }
