// The header update: replaces the header file with the scratch file unless
// the two already hold the same lines.  Two files hold the same lines exactly
// when they hold the same bytes, so the scanner compares the section with the
// header a block at a time as it copies it, and the scratch file is never
// read back.
#include "extract.hpp"
#include "os.hpp"
#include "reports.hpp"

#include <algorithm>
#include <cstring>

// The header is read in blocks as large as the source's.
static char header_block[block_size];

bool header_continues_with(int header, const char *data, std::size_t size)
{
    while (size > 0) {
        std::size_t want = std::min(size, sizeof header_block);
        std::size_t got = 0;
        while (got < want) {
            long n = read_file(header, header_block + got, want - got);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        if (std::memcmp(header_block, data, want) != 0)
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

report_kind update_header(scratch_file &scratch, const std::string &header_name, bool same)
{
    if (same)
        return report_none;
    switch (commit_scratch(std::move(scratch), header_name.c_str())) {
    case committed:
        return report_none;
    case scratch_unwritten:
        return report_cannot_write_scratch;
    case header_kept:
        break;
    }
    return report_cannot_update_header;
}
