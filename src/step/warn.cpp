// trelm-step's own messages.
#include "warn.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

// A C variadic, so that the compiler checks each call's arguments against
// its format; its name joins the format so that one call writes it all.
// NOLINTNEXTLINE(cert-dcl50-cpp): a parameter pack would go unchecked.
void step_warn(const char *format, ...)
{
    std::string text = std::string(step_name) + ": " + format;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, text.c_str(), args);
    va_end(args);
}
