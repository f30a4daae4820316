// Operating-system specifics for POSIX systems: how files are opened, locked
// and replaced.
#include "os.hpp"

#include <cerrno>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Every file trelm makes gets the mode of any new file: 0666 less the umask.
static const mode_t new_file_mode = 0666;

const char path_separators[] = "/";

void prepare_process()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

char **program_arguments(int & /*argc*/, char **argv)
{
    return argv;
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; regular
// files ignore it.
static int open_regular(const char *name, struct stat &st)
{
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

int open_source(const char *name)
{
    struct stat st;
    return open_regular(name, st);
}

bool names_file(const char *name, int file)
{
    struct stat named;
    struct stat open;
    return stat(name, &named) == 0 && fstat(file, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

int open_header(const char *name, long long &size)
{
    struct stat st;
    int fd = open_regular(name, st);
    size = fd >= 0 ? st.st_size : -1;
    return fd;
}

// Waits for an exclusive flock; false where it cannot be had.
static bool lock_exclusive(int fd)
{
    int rc;
    do
        rc = flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// The current directory is the same for the whole run: it is opened once.
static int current_directory()
{
    static const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

// A directory that cannot be opened for reading (mode 0333) cannot be
// locked: runs there would mix their sections, so they stop instead.
bool lock_directory()
{
    int fd = current_directory();
    return fd >= 0 && (lock_exclusive(fd) || errno == ENOLCK || errno == EOPNOTSUPP);
}

void unlock_directory()
{
    int fd = current_directory();
    if (fd >= 0)
        flock(fd, LOCK_UN);
}

// A regular file at `name` is removed; false for anything else there, or
// when it cannot be removed.
static bool remove_leftover(const char *name)
{
    struct stat st;
    if (lstat(name, &st) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode) && unlink(name) == 0;
}

// O_EXCL: the file is always this run's own, and never a FIFO that would
// block or a link that leads elsewhere.
static int create_new(const char *name, int access)
{
    return open(name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode);
}

// Most runs find nothing there, so the name is looked at only when it is
// taken.
int create_scratch(const char *name, int source)
{
    int fd = create_new(name, O_WRONLY);
    if (fd >= 0 || errno != EEXIST || names_file(name, source) || !remove_leftover(name))
        return fd;
    return create_new(name, O_WRONLY);
}

long read_file(int file, char *buffer, std::size_t size)
{
    ssize_t n;
    do
        n = read(file, buffer, size);
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

bool write_file(int file, const char *data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = write(file, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool rewind_file(int file)
{
    return lseek(file, 0, SEEK_SET) == 0;
}

bool close_file(int file)
{
    return close(file) == 0;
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

// The lock belongs to the file, not to the name: a run that gets it must
// check that the name still leads to that file.
static bool still_named(int fd, const std::string &name)
{
    struct stat held;
    struct stat named;
    return fstat(fd, &held) == 0 && lstat(name.c_str(), &named) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Waits while another run copies into the file at `name`, then removes it
// when it is still there, a leftover of a killed run.  False when it is not
// a regular file, or cannot be opened to wait on, or cannot be removed.
static bool remove_copy_leftover(const std::string &name)
{
    int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        // Where the file system cannot lock, the copy goes on without it.
        lock_exclusive(fd);
        ok = !still_named(fd, name) || unlink(name.c_str()) == 0 || errno == ENOENT;
    }
    close(fd);
    return ok;
}

// Creates the copy beside a header, locked against another run copying to
// the same header from another directory.  Its name is fixed, so that a run
// killed half way leaves nothing the next run will not find and remove.
static int create_copy(const std::string &name)
{
    for (;;) {
        int fd = create_new(name.c_str(), O_WRONLY);
        if (fd < 0) {
            if (errno != EEXIST || !remove_copy_leftover(name))
                return -1;
            continue;
        }
        lock_exclusive(fd);
        if (still_named(fd, name))
            return fd;
        close(fd);
    }
}

// A rename cannot cross file systems: copy `from` into a file beside `to` and
// rename that over `to`, so `to` still changes in one step.  The copy is on
// disk and closed before the rename, so a failure reported here always means
// that `to` kept its old content.
static bool copy_into_place(const char *from, const char *to)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    std::string copy = std::string(to) + ".trelm-new";
    int out = create_copy(copy);
    if (out < 0) {
        close(in);
        return false;
    }
    // The duplicate holds the lock while the copy itself is closed.
    int lock = dup(out);
    bool ok = lock >= 0 && copy_bytes(in, out) && fsync(out) == 0;
    close(in);
    ok = close(out) == 0 && ok;
    ok = ok && rename(copy.c_str(), to) == 0;
    if (!ok)
        unlink(copy.c_str());
    if (lock >= 0)
        close(lock);
    if (ok)
        unlink(from);
    return ok;
}

bool replace_file(const char *from, const char *to)
{
    if (rename(from, to) == 0)
        return true;
    return errno == EXDEV && copy_into_place(from, to);
}

void remove_file(const char *name)
{
    unlink(name);
}
