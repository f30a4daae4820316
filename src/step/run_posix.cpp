// Running trelm, and the few file questions whose form depends on the
// operating system: POSIX.
#include "step.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The child tells the parent why it could not start trelm through a pipe
// that closes by itself when the exec succeeds.
trelm_run run_trelm(const std::string &trelm, const std::string &folder,
                    const std::vector<std::string> &files)
{
    trelm_run run;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(trelm.c_str()));
    for (const std::string &f : files)
        argv.push_back(const_cast<char *>(f.c_str()));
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
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        int e = 0;
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(errors[1], STDERR_FILENO) < 0)
            e = errno;
        else if (chdir(folder.c_str()) != 0)
            e = errno;
        else
            execvp(argv[0], argv.data());
        if (e == 0)
            e = errno;
        ssize_t written = write(failure[1], &e, sizeof e);
        (void)written;
        _exit(127);
    }
    close(errors[1]);
    close(failure[1]);
    if (child < 0) {
        run.errors = std::strerror(errno);
        close(errors[0]);
        close(failure[0]);
        return run;
    }
    char block[4096];
    for (;;) {
        ssize_t got = read(errors[0], block, sizeof block);
        if (got > 0)
            run.errors.append(block, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    close(errors[0]);
    int e = 0;
    ssize_t got;
    while ((got = read(failure[0], &e, sizeof e)) < 0 && errno == EINTR)
        ;
    close(failure[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) {
            run.errors = std::strerror(errno);
            return run;
        }
    if (got == static_cast<ssize_t>(sizeof e)) {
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

bool folder_writable(const std::string &folder)
{
    return access(folder.empty() ? "." : folder.c_str(), W_OK) == 0;
}
