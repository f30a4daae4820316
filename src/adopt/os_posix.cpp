// trelm-adopt's file calls on POSIX systems.
#include "adopt.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Wraps the POSIX calls that examine, read, write, link, rename and remove files, and reports a
// failed call through the result. A name looked up and a file read both pass through fill_state,
// so their states can be compared by device and inode. write_new_file syncs a file's bytes but not
// its folder's entry; sync_folder does that, so it must come after a change of names that has to
// last. An empty folder name stands for the current folder.
static const std::int64_t nanoseconds_a_second = 1000000000;
// A new file's mode until it is given its own.
static const mode_t private_mode = 0600;

static void fill_state(const struct stat &st, file_state &state)
{
    state.exists = true;
    state.regular = S_ISREG(st.st_mode);
    state.link = S_ISLNK(st.st_mode);
    state.folder = S_ISDIR(st.st_mode);
    state.device = st.st_dev;
    state.inode = st.st_ino;
    state.size = static_cast<std::uint64_t>(st.st_size);
    state.links = st.st_nlink;
    // The cast comes before the multiplication, so the product has 64 bits whatever the width of
    // time_t: 2 s and 5 ns give 2000000005.
    state.mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * nanoseconds_a_second + st.st_mtim.tv_nsec;
    state.mode = st.st_mode & mode_bits;
}

// True means the question was answered, not that the file is there: a missing name gives true with
// state.exists false. Without `follow`, a link is described itself, not its target.
bool look_up(const std::string &name, file_state &state, bool follow)
{
    struct stat st;
    state = file_state();
    if ((follow ? stat(name.c_str(), &st) : lstat(name.c_str(), &st)) == 0) {
        fill_state(st, state);
        return true;
    }
    // Only "no such file" is an answer; any other failure is not.
    return errno == ENOENT || errno == ENOTDIR;
}

bool read_regular(const std::string &name, std::string &bytes, file_state &state)
{
    // O_NOFOLLOW refuses a link as the name's last part; O_NONBLOCK keeps a FIFO without a writer
    // from hanging the open before fstat can turn it down.
    int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok)
        fill_state(st, state);
    bytes.clear();
    char block[65536];
    while (ok) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        else if (n == 0)
            break;
        else
            bytes.append(block, static_cast<std::size_t>(n));
    }
    if (close(fd) != 0)
        ok = false;
    return ok;
}

bool write_new_file(const std::string &name, const std::string &bytes, unsigned mode)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_mode);
    if (fd < 0)
        return false;
    // The umask cannot cut the mode set here, as it can the one given to open.
    bool ok = fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    if (ok && fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    // A file made here and left half written would pass for a staged copy.
    if (!ok)
        unlink(name.c_str());
    return ok;
}

bool link_file(const std::string &from, const std::string &to)
{
    return link(from.c_str(), to.c_str()) == 0;
}

bool rename_file(const std::string &from, const std::string &to)
{
    return rename(from.c_str(), to.c_str()) == 0;
}

bool remove_file(const std::string &name)
{
    return unlink(name.c_str()) == 0;
}

bool sync_folder(const std::string &folder)
{
    int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // EINVAL comes from file systems that cannot sync a folder, and counts as success.
    bool ok = fsync(fd) == 0 || errno == EINVAL;
    return close(fd) == 0 && ok;
}

std::vector<std::string> folder_entries(const std::string &folder, bool &ok)
{
    std::vector<std::string> names;
    DIR *d = opendir(folder.empty() ? "." : folder.c_str());
    ok = d != nullptr;
    if (!d)
        return names;
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
    }
    if (errno != 0)
        ok = false;
    closedir(d);
    return names;
}

std::size_t root_length(const std::string &name)
{
    return !name.empty() && name[0] == '/' ? 1 : 0;
}

std::string current_folder()
{
    std::string name(4096, '\0');
    while (!getcwd(name.data(), name.size())) {
        // ERANGE means the buffer is too small: 4096 bytes become 8192, and so on. Any other
        // failure gives "".
        if (errno != ERANGE)
            return "";
        name.resize(name.size() * 2);
    }
    name.resize(std::strlen(name.c_str()));
    return name;
}
