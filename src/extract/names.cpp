// The names trelm gives files.
#include "names.hpp"

#ifdef _WIN32
const char path_separators[] = "/\\:";
#else
const char path_separators[] = "/";
#endif

const char scratch_name[] = "KWEBO.$$$";
const char copy_suffix[] = ".trelm-new";

std::string header_name_for(const std::string &path)
{
    std::size_t name = path.find_last_of(path_separators);
    name = name == std::string::npos ? 0 : name + 1;
    std::size_t dot = path.rfind('.');
    // A dot before `name` belongs to a directory: in "a.b/c" dot is 1 and name 4, so the suffix
    // goes at the end, giving "a.b/c.HPP".
    if (dot == std::string::npos || dot < name)
        dot = path.size();
    return path.substr(0, dot) + ".HPP";
}
