// Running trelm, and the few file questions whose form depends on the
// operating system: POSIX.
#include "files.hpp"
#include "run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

// The status a shell gives for a command it cannot run.
static const int cannot_run = 127;

// In the child: stdout to /dev/null, stderr to `errors`, then trelm in
// `folder`.  Why it could not start goes to `failure`, which closes by
// itself when the exec succeeds.
[[noreturn]] static void start_trelm(char **argv, const std::string &folder, int errors,
                                     int failure)
{
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0 && dup2(null, STDOUT_FILENO) >= 0 && dup2(errors, STDERR_FILENO) >= 0 &&
        chdir(folder.c_str()) == 0)
        execvp(argv[0], argv);
    int e = errno;
    ssize_t written = write(failure, &e, sizeof e);
    (void)written;
    _exit(cannot_run);
}

// Everything the other end of `fd` writes, until it closes.
static void read_all(int fd, std::string &text)
{
    char block[4096];
    for (;;) {
        ssize_t got = read(fd, block, sizeof block);
        if (got > 0)
            text.append(block, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
}

trelm_run run_trelm(const std::string &trelm, const std::string &folder,
                    const std::vector<std::string> &files)
{
    trelm_run run;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(trelm.c_str()));
    std::transform(files.begin(), files.end(), std::back_inserter(argv),
                   [](const std::string &f) { return const_cast<char *>(f.c_str()); });
    argv.push_back(nullptr);
    int errors[2];
    int failure[2];
    if (pipe(errors) != 0) {
        run.errors = std::strerror(errno);
        return run;
    }
    if (pipe(failure) != 0 || fcntl(failure[1], F_SETFD, FD_CLOEXEC) != 0) {
        run.errors = std::strerror(errno);
        close(errors[0]);
        close(errors[1]);
        return run;
    }
    const pid_t child = fork();
    if (child == 0)
        start_trelm(argv.data(), folder, errors[1], failure[1]);
    int fork_error = errno;
    close(errors[1]);
    close(failure[1]);
    if (child < 0) {
        run.errors = std::strerror(fork_error);
        close(errors[0]);
        close(failure[0]);
        return run;
    }
    read_all(errors[0], run.errors);
    close(errors[0]);
    std::string why;
    read_all(failure[0], why);
    close(failure[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) {
            run.errors = std::strerror(errno);
            return run;
        }
    int e = 0;
    if (why.size() == sizeof e) {
        std::memcpy(&e, why.data(), sizeof e);
        run.errors = std::strerror(e);
        run.missing = e == ENOENT;
        return run;
    }
    run.started = true;
    run.exited = WIFEXITED(status);
    run.status = run.exited ? WEXITSTATUS(status) : 0;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return run;
}

FILE *open_file(const std::string &name, bool text)
{
    (void)text;
    return std::fopen(name.c_str(), "rb");
}

FILE *create_file(const std::string &name)
{
    // Read and write for all, less the umask, as for any file a build makes.
    const mode_t readable_and_writable = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, readable_and_writable);
    FILE *out = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (fd >= 0 && !out)
        close(fd);
    return out;
}

// Never through a link, and never waiting on a FIFO for a reader.
bool touch_file(const std::string &name, const file_time &when, file_time &kept, int &error)
{
    const mode_t readable_and_writable = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
                  readable_and_writable);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when.seconds);
    times[0].tv_nsec = times[1].tv_nsec = when.nanoseconds;
    struct stat st;
    bool done = fd >= 0 && futimens(fd, times) == 0 && fstat(fd, &st) == 0;
    error = errno;
    if (fd >= 0 && close(fd) != 0 && done) {
        error = errno;
        done = false;
    }
    if (done) {
        kept.seconds = st.st_mtim.tv_sec;
        kept.nanoseconds = st.st_mtim.tv_nsec;
    }
    return done;
}

bool file_date(const std::string &name, file_time &date)
{
    struct stat st;
    if (stat(name.c_str(), &st) != 0)
        return false;
    date.seconds = st.st_mtim.tv_sec;
    date.nanoseconds = st.st_mtim.tv_nsec;
    return true;
}

// Linux dates a file by its coarse clock, which may lag the fine one by a
// tick: a file saved just after a read of the fine clock could be dated
// before it.
file_time time_now()
{
#ifdef CLOCK_REALTIME_COARSE
    const clockid_t clock = CLOCK_REALTIME_COARSE;
#else
    const clockid_t clock = CLOCK_REALTIME;
#endif
    struct timespec now;
    if (clock_gettime(clock, &now) != 0)
        clock_gettime(CLOCK_REALTIME, &now);
    file_time t;
    t.seconds = now.tv_sec;
    t.nanoseconds = now.tv_nsec;
    return t;
}

bool folder_writable(const std::string &folder)
{
    return access(folder.empty() ? "." : folder.c_str(), W_OK) == 0;
}

std::string folded_name(const std::string &name)
{
    return name;
}

bool identify_name(const std::string &name, file_id &id)
{
    return identify_named(name.c_str(), id);
}

// The kernel takes the arguments and the environment together, each string
// with its NUL and its pointer, up to a quarter of the stack's limit but at
// most 6 MiB (Linux); a margin keeps room for what it adds of its own.
std::size_t command_line_room(const std::string &trelm)
{
    const long most = 6L * 1024 * 1024;
    const long least = 128L * 1024;
    long limit = sysconf(_SC_ARG_MAX);
    if (limit <= 0 || limit > most)
        limit = limit <= 0 ? least : most;
    std::size_t used = argument_size(trelm) + sizeof(char *) + 4096;
    for (char **e = environ; *e; ++e)
        used += argument_size(*e);
    return static_cast<std::size_t>(limit) > used ? static_cast<std::size_t>(limit) - used : 0;
}

std::size_t argument_size(const std::string &argument)
{
    return argument.size() + 1 + sizeof(char *);
}
