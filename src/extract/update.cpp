// The header update: replaces the header file with the scratch file unless
// the two already hold the same lines.  Two files hold the same lines exactly
// when they hold the same bytes, so the section is compared with the header a
// block at a time as it is copied, and the scratch file is never read back.
#include "extract.hpp"
#include "os.hpp"

#include <algorithm>
#include <cstring>

std::string header_name_for(const std::string &path)
{
#ifdef _WIN32
    const char *separators = "/\\:";
#else
    const char *separators = "/";
#endif
    std::size_t name = path.find_last_of(separators);
    name = name == std::string::npos ? 0 : name + 1;
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < name)
        dot = path.size();
    return path.substr(0, dot) + ".HPP";
}

bool header_continues_with(int header, const char *data, std::size_t size)
{
    char chunk[128 * 1024];
    while (size > 0) {
        std::size_t want = std::min(size, sizeof chunk);
        std::size_t got = 0;
        while (got < want) {
            long n = read_file(header, chunk + got, want - got);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        if (std::memcmp(chunk, data, want) != 0)
            return false;
        data += want;
        size -= want;
    }
    return true;
}

bool header_ends_here(int header)
{
    char byte;
    return read_file(header, &byte, 1) == 0;
}

void update_header(int scratch, const char *path, const std::string &header, bool same)
{
    if (!close_file(scratch)) {
        remove_file(scratch_name);
        report_failure("Can't write temp file\n", path);
        return;
    }
    if (same) {
        remove_file(scratch_name);
    } else if (!replace_file(scratch_name, header.c_str())) {
        remove_file(scratch_name);
        report_failure("Can't update header file for \"%s\"\n", path);
    }
}
