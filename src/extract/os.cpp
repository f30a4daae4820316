// Operating-system specifics: how files are opened, locked and replaced.
#include "os.hpp"

#include <cerrno>
#include <string>

#ifdef _WIN32
#error "the Windows build is not written yet"
#else

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int open_source(const char *path, const char *header_path, int &header, bool &is_source)
{
    header = -1;
    is_source = false;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; regular
    // files ignore it.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    // The header is opened with the source, for the comparison and to tell
    // whether it is the source itself; one that exists but cannot be read may
    // still be.  Only a regular file is compared: a FIFO or a device in its
    // place counts as different and is replaced.
    header = open(header_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat header_st;
    bool known = header >= 0 ? fstat(header, &header_st) == 0
                             : errno != ENOENT && stat(header_path, &header_st) == 0;
    is_source = known && header_st.st_dev == st.st_dev && header_st.st_ino == st.st_ino;
    if (header >= 0 && (!known || is_source || !S_ISREG(header_st.st_mode))) {
        close(header);
        header = -1;
    }
    return fd;
}

int create_scratch(const char *name)
{
    // The scratch file becomes the header: it gets the mode of any new file.
    const mode_t mode = 0666;
    return open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
}

long read_file(int handle, char *buffer, std::size_t size)
{
    ssize_t n;
    do
        n = read(handle, buffer, size);
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

bool write_file(int handle, const char *data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = write(handle, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool close_file(int handle)
{
    return close(handle) == 0;
}

int lock_directory()
{
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc;
    do
        rc = flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void unlock_directory(int handle)
{
    if (handle >= 0)
        close(handle);
}

static bool copy_bytes(int from, int to)
{
    char buffer[64 * 1024];
    for (;;) {
        long n = read_file(from, buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!write_file(to, buffer, static_cast<std::size_t>(n)))
            return false;
    }
}

// A rename cannot cross file systems: copy `from` into a new file beside `to`
// and rename that over `to`, so `to` still changes in one step.
static bool copy_into_place(const char *from, const char *to)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    std::string temp = std::string(to) + ".trelm-XXXXXX";
    int out = fstat(in, &st) == 0 ? mkstemp(temp.data()) : -1;
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = fchmod(out, st.st_mode & ~S_IFMT) == 0 && copy_bytes(in, out);
    close(in);
    ok = close(out) == 0 && ok;
    ok = ok && rename(temp.c_str(), to) == 0;
    if (!ok)
        unlink(temp.c_str());
    else
        unlink(from);
    return ok;
}

bool replace_file(const char *from, const char *to)
{
    if (rename(from, to) == 0)
        return true;
    return errno == EXDEV && copy_into_place(from, to);
}

void remove_file(const char *path)
{
    unlink(path);
}

#endif
