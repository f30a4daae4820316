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

file_identity compare_named(const char *name, const file_id &id)
{
    struct stat named;
    if (stat(name, &named) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? other_file
                                                                     : identity_unknown;
    return id_of(named) == id ? same_file : other_file;
}

int open_header(const char *name)
{
    struct stat st;
    return open_regular(name, st);
}

// Waits for an exclusive flock; false where it cannot be had, with errno.
static bool lock_exclusive(int fd)
{
    int rc;
    do
        rc = flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// A file system that cannot lock at all says so; any other failure is a
// lock that was refused.
static bool cannot_lock()
{
    return errno == ENOLCK || errno == EOPNOTSUPP;
}

// The lock belongs to the file, not to the name: a run that gets it must
// check that the name still leads to that file.
static bool still_named(int fd, const char *name, file_id &held)
{
    struct stat named;
    return identify_file(fd, held) && lstat(name, &named) == 0 && id_of(named) == held;
}

static bool still_named(int fd, const char *name)
{
    file_id held;
    return still_named(fd, name, held);
}

// O_EXCL: the file is always this run's own, and never a FIFO that would
// block or a link that leads elsewhere.
static int create_new(const char *name, int access)
{
    return open(name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode);
}

// Opens what another run left at `name` to wait on its lock.  A lock on
// NFS needs a descriptor open for writing; another user's file may only be
// read, which a local file system accepts.  Nothing but a regular file is
// opened, and no link is followed.
static int open_found(const char *name)
{
    struct stat st;
    if (lstat(name, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    int fd = open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

enum found_result { found_gone, found_kept };

// Waits for the owner of the file at `name` to finish.  The owner removes
// or renames it before its lock goes, so a file still named after that is
// a killed run's leftover, and it is removed, unless `keep` says it must
// stay.  found_kept when it cannot be opened, locked or removed.
static found_result wait_for_found(const char *name, const char *keep)
{
    int fd = open_found(name);
    if (fd < 0)
        return errno == ENOENT ? found_gone : found_kept;
    file_id found;
    bool gone =
        lock_exclusive(fd) && (!still_named(fd, name, found) ||
                               ((keep == nullptr || compare_named(keep, found) == other_file) &&
                                (unlink(name) == 0 || errno == ENOENT)));
    close(fd);
    return gone ? found_gone : found_kept;
}

// Creates `name` afresh and locks it; `lock` gets a second handle of it
// that holds the lock while the first is closed.  A file found there is
// waited for, then removed when it is a leftover.
static int create_locked(const char *name, const char *keep, int &lock)
{
    for (;;) {
        int fd = create_new(name, O_RDWR);
        if (fd < 0) {
            if (errno != EEXIST || wait_for_found(name, keep) != found_gone)
                return -1;
            continue;
        }
        lock = dup(fd);
        if (lock >= 0 && lock_exclusive(lock)) {
            if (still_named(lock, name))
                return fd;
            // Another run took the new file for a leftover before it was
            // locked: start again.
            close(fd);
            close(lock);
            continue;
        }
        // Without locks O_EXCL alone keeps the name this run's: nobody
        // removes a file found there.
        if (lock >= 0 && cannot_lock())
            return fd;
        if (still_named(fd, name))
            unlink(name);
        close(fd);
        if (lock >= 0)
            close(lock);
        lock = -1;
        return -1;
    }
}

// An empty scratch file goes from file to file of a run, so that a header
// found unchanged costs no directory entry made and removed; -1 for none.
static int kept_scratch = -1;
static int kept_lock = -1;

int create_scratch(const char *name, const char *source_name, int &lock)
{
    if (kept_scratch >= 0) {
        int fd = kept_scratch;
        lock = kept_lock;
        kept_scratch = kept_lock = -1;
        if (still_named(lock, name))
            return fd;
        // Removed by hand meanwhile: this run starts afresh.
        close(fd);
        close(lock);
    }
    return create_locked(name, source_name, lock);
}

// The name goes before the lock: a run that gets the lock and still finds
// the name takes the file for a leftover.
void discard_scratch(const char *name, int scratch, int lock)
{
    if (lseek(scratch, 0, SEEK_CUR) == 0) {
        kept_scratch = scratch;
        kept_lock = lock;
        return;
    }
    close(scratch);
    unlink(name);
    close(lock);
}

void release_scratch(const char *name)
{
    if (kept_scratch < 0)
        return;
    close(kept_scratch);
    unlink(name);
    close(kept_lock);
    kept_scratch = kept_lock = -1;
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

// The name of the copy beside `to`: ".trelm-new" after the header's own
// name, which is cut short where the two would not fit in a directory entry
// of that file system.  Headers whose names share a long start share the
// copy's name too; its lock makes them take turns.
static std::string copy_name_for(const char *to)
{
    std::string name(to);
    static const char suffix[] = ".trelm-new";
    std::size_t suffix_length = sizeof suffix - 1;
    std::size_t base = name.find_last_of(path_separators);
    base = base == std::string::npos ? 0 : base + 1;
    std::string dir = base == 0 ? std::string(".") : name.substr(0, base);
    long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
    if (name_max > static_cast<long>(suffix_length) &&
        name.size() - base + suffix_length > static_cast<std::size_t>(name_max))
        name.resize(base + static_cast<std::size_t>(name_max) - suffix_length);
    return name + suffix;
}

// A rename cannot cross file systems: copy the scratch file into a file
// beside `to` and rename that over `to`, so `to` still changes in one step.
// The copy is locked like the scratch file, against runs from other
// directories copying to the same header, and it is on disk and closed
// before the rename, so a failure reported here always means that `to`
// kept its old content.
static bool copy_into_place(const char *from, int scratch, const char *to)
{
    std::string copy = copy_name_for(to);
    int lock;
    int out = create_locked(copy.c_str(), nullptr, lock);
    if (out < 0)
        return false;
    bool ok = copy_at(scratch, 0, -1, out) && fsync(out) == 0;
    ok = close(out) == 0 && ok;
    ok = ok && rename(copy.c_str(), to) == 0;
    if (!ok)
        unlink(copy.c_str());
    close(lock);
    if (ok)
        unlink(from);
    return ok;
}

commit_result commit_scratch(const char *name, int scratch, int lock, const char *to)
{
    // The lock's handle keeps the file open: the close that reports a lost
    // write is that of the handle written through.
    if (close(scratch) != 0) {
        unlink(name);
        close(lock);
        return commit_unwritten;
    }
    bool ok = rename(name, to) == 0 || (errno == EXDEV && copy_into_place(name, lock, to));
    if (!ok)
        unlink(name);
    close(lock);
    return ok ? commit_done : commit_kept;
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

bool close_file(int file)
{
    return close(file) == 0;
}

bool copy_part(int from, long long offset, long long size, int to)
{
    return copy_at(from, static_cast<off_t>(offset), size, to);
}
