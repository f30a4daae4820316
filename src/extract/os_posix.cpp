// Operating-system specifics for POSIX systems: how files are opened, locked
// and replaced.
#include "names.hpp"
#include "os.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Every file trelm makes gets the mode of any new file: 0666 less the umask.
static const mode_t new_file_mode = 0666;

void prepare_process()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // A run started with stderr closed (`2>&-`) would give that number to
    // the scratch file, and its reports would end up in a header.  Each
    // closed standard descriptor is taken by /dev/null first.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) // a lower one was open after all
            close(null_fd);
    }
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

bool same_name(const char *a, const char *b)
{
    return std::strcmp(a, b) == 0;
}

static file_id id_of(const struct stat &st)
{
    return file_id(st.st_dev, st.st_ino);
}

bool identify_file(int file, file_id &id)
{
    struct stat st;
    if (fstat(file, &st) != 0)
        return false;
    id = id_of(st);
    return true;
}

// The one fstat of an open file tells both what it is and which it is.
static read_handle open_identified(const char *name)
{
    struct stat st;
    int fd = open_regular(name, st);
    return fd < 0 ? read_handle() : read_handle(fd, id_of(st), true);
}

read_handle open_source(const char *name)
{
    return open_identified(name);
}

bool identify_named(const char *name, file_id &id)
{
    struct stat named;
    if (stat(name, &named) != 0)
        return false;
    id = id_of(named);
    return true;
}

file_identity compare_named(const char *name, const file_id &id)
{
    file_id named;
    if (!identify_named(name, named))
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? file_identity::other
                                                                     : file_identity::unknown;
    return named == id ? file_identity::same : file_identity::other;
}

read_handle open_header(const char *name)
{
    return open_identified(name);
}

// Waits for a record lock on the whole file: the lock that Wine makes of
// the LockFileEx of a trelm.exe, so that a Windows build run under Wine in
// the same folder takes turns with this one.  It is the open file's own
// (F_OFD_SETLKW) where the system has such locks: a process's plain record
// locks on a file go with the first close of any of its descriptors.  An
// exclusive record lock needs a descriptor open for writing; through one
// open only for reading a shared one is taken, as Wine does, which still
// keeps out the other's exclusive lock.  A file system without record
// locks (or a system without open file locks) leaves the flock alone.
static bool lock_record(int fd)
{
#ifdef F_OFD_SETLKW
    const int wait_for_lock = F_OFD_SETLKW;
#else
    const int wait_for_lock = F_SETLKW;
#endif
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int rc;
    for (;;) {
        rc = fcntl(fd, wait_for_lock, &whole);
        if (rc != 0 && errno == EBADF && whole.l_type == F_WRLCK)
            whole.l_type = F_RDLCK;
        else if (rc == 0 || errno != EINTR)
            break;
    }
    return rc == 0 || errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
}

// Waits for an exclusive flock, then for the record lock; false where
// either cannot be had, with errno.
static bool lock_exclusive(int fd)
{
    int rc;
    do
        rc = flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    return rc == 0 && lock_record(fd);
}

// A file system that cannot lock at all says so; any other failure is a
// lock that was refused.
static bool cannot_lock()
{
    return errno == ENOLCK || errno == EOPNOTSUPP;
}

// Whether `name` itself, not what a link there leads to, is the file `id`.
static file_identity named_file(const char *name, const file_id &id)
{
    struct stat named;
    if (lstat(name, &named) != 0)
        return errno == ENOENT ? file_identity::other : file_identity::unknown;
    return id_of(named) == id ? file_identity::same : file_identity::other;
}

// O_EXCL: the file is always this run's own, and never a FIFO that would
// block or a link that leads elsewhere.  The mark of a file trelm made is
// that it is a regular file with one name; nothing more is needed here.
create_outcome create_locked(const char *name, int &file, int &lock, file_id &id)
{
    file = lock = -1;
    int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode);
    if (fd < 0)
        return errno == EEXIST         ? create_outcome::taken
               : errno == ENAMETOOLONG ? create_outcome::too_long
                                       : create_outcome::failed;
    int held = dup(fd);
    if (held >= 0 && lock_exclusive(held)) {
        file_identity named =
            identify_file(held, id) ? named_file(name, id) : file_identity::unknown;
        if (named == file_identity::same) {
            file = fd;
            lock = held;
            return create_outcome::created;
        }
        close(fd);
        // Another run took the new file for a leftover before it was locked,
        // and the name is its file now.
        if (named == file_identity::other) {
            close(held);
            return create_outcome::taken;
        }
        // Nothing can be told: the file is this run's own since O_EXCL, and
        // it must not stay behind.
        unlink(name);
        close(held);
        return create_outcome::failed;
    }
    // Without locks O_EXCL alone keeps the name this run's: nobody removes a
    // file found there.  The second handle still serves to read the file.
    if (held >= 0 && cannot_lock() && identify_file(held, id)) {
        file = fd;
        lock = held;
        return create_outcome::created;
    }
    if (still_named(fd, name) != file_identity::other)
        unlink(name);
    close(fd);
    if (held >= 0)
        close(held);
    return create_outcome::failed;
}

file_identity still_named(int lock, const char *name)
{
    file_id held;
    return identify_file(lock, held) ? named_file(name, held) : file_identity::unknown;
}

// Opens what another run left at `name` to wait on its lock.  A lock on
// NFS needs a descriptor open for writing; another user's file may only be
// read, which a local file system accepts.  Nothing but a regular file is
// opened, and no link is followed.
static int open_found(const char *name, struct stat &st)
{
    if (lstat(name, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    int fd = open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The owner removes or renames its file before its lock goes, so a file
// still named after that is a killed run's leftover: trelm's names are its
// own, and only a regular file is ever opened there.
found_outcome wait_for_found(const char *name, bool (*is_protected)(const file_id &))
{
    struct stat st;
    int fd = open_found(name, st);
    if (fd < 0)
        return errno == ENOENT || errno == ENAMETOOLONG ? found_outcome::gone : found_outcome::kept;
    bool gone = false;
    if (lock_exclusive(fd)) {
        file_identity named = still_named(fd, name);
        gone = named == file_identity::other ||
               (named == file_identity::same && !is_protected(id_of(st)) &&
                (unlink(name) == 0 || errno == ENOENT));
    }
    close(fd);
    return gone ? found_outcome::gone : found_outcome::kept;
}

bool remove_held(const char *name, int lock)
{
    return still_named(lock, name) == file_identity::other || unlink(name) == 0 || errno == ENOENT;
}

bool unmark_file(int /*lock*/)
{
    return true;
}

std::string copy_name_for(const char *to, unsigned attempt, bool &shortened)
{
    std::string name(to);
    std::size_t base = name.find_last_of(path_separators);
    base = base == std::string::npos ? 0 : base + 1;
    std::string dir = base == 0 ? std::string(".") : name.substr(0, base);
    long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
    shortened = name_max > 0 &&
                name.size() - base + std::strlen(copy_suffix) > static_cast<std::size_t>(name_max);
    if (!shortened)
        return name + copy_suffix;
    std::string fresh = ".trelm-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    if (name_max > static_cast<long>(fresh.size()))
        name.resize(base + static_cast<std::size_t>(name_max) - fresh.size());
    return name + fresh;
}

bool rename_over(int /*lock*/, const char *from, const char *to, bool &other_volume)
{
    bool renamed = rename(from, to) == 0;
    other_volume = !renamed && errno == EXDEV;
    return renamed;
}

// Copies the bytes of `from` from `offset` on to the end of `to`: `size`
// of them, or all to its end when `size` is -1.  pread leaves the position
// of `from` as it was.  False on a read or write error, or an early end.
static bool copy_at(int from, off_t offset, long long size, int to)
{
    char buffer[64 * 1024];
    while (size != 0) {
        std::size_t want = size < 0 || size > static_cast<long long>(sizeof buffer)
                               ? sizeof buffer
                               : static_cast<std::size_t>(size);
        ssize_t n = pread(from, buffer, want, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && size < 0)
            return true;
        if (n <= 0 || !write_file(to, buffer, static_cast<std::size_t>(n)))
            return false;
        offset += n;
        if (size > 0)
            size -= n;
    }
    return true;
}

bool copy_all(int from, int to)
{
    return copy_at(from, 0, -1, to);
}

bool sync_file(int file)
{
    return fsync(file) == 0;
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

long long file_position(int file)
{
    return lseek(file, 0, SEEK_CUR);
}

bool close_file(int file)
{
    return close(file) == 0;
}

bool copy_part(int from, long long offset, long long size, int to)
{
    return copy_at(from, static_cast<off_t>(offset), size, to);
}
