// The header update: replaces the header file with the scratch file unless
// the two already hold the same lines.
#include "extract.hpp"
#include "os.hpp"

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

// Reads up to `size` bytes; false on a read error.
static bool read_block(std::FILE *f, char *buffer, std::size_t size, std::size_t &got)
{
    got = std::fread(buffer, 1, size, f);
    return got == size || !std::ferror(f);
}

// Two streams hold the same lines exactly when they hold the same bytes, so
// they are compared a block at a time.  A read error counts as a difference.
static bool same_content(std::FILE *header, std::FILE *scratch)
{
    char scratch_block[block_size];
    for (;;) {
        std::size_t a, b;
        if (!read_block(header, line_buffer, block_size, a) ||
            !read_block(scratch, scratch_block, block_size, b))
            return false;
        if (a != b || std::memcmp(line_buffer, scratch_block, a) != 0)
            return false;
        if (a < block_size)
            return true;
    }
}

void update_header(std::FILE *scratch, const char *path, const std::string &header)
{
    if (std::fflush(scratch) != 0 || std::fseek(scratch, 0, SEEK_SET) != 0) {
        std::fclose(scratch);
        remove_file(scratch_name);
        report_failure("Can't write temp file\n", path);
        return;
    }
    bool same = false;
    // Only a regular file is read back: opening a FIFO would wait for a
    // writer.  Anything else counts as different and is replaced.
    std::FILE *old = open_source(header.c_str());
    if (old) {
        same = same_content(old, scratch);
        std::fclose(old);
    }
    if (std::fclose(scratch) != 0) {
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
