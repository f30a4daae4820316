// The action of trelm_header (trelm_header.bzl):
//
//     run_trelm TRELM SOURCE HEADER
//
// trelm writes the header beside its source and its scratch file in the
// current directory, so SOURCE is copied into a folder of its own beside
// HEADER and TRELM runs there, on the copy; the scratch file and the lock stay
// in that folder, which is removed again, leaving HEADER alone behind.  The
// banner is thrown away.  trelm reports a section it cannot use on stderr and
// still exits with 0, so any report fails the action, as a non-zero status
// does; the report then names SOURCE, the user's file, not the copy.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

// trelm's own rule: the file name's extension replaced by .HPP, or .HPP
// appended when it has none.
static std::string header_name_for(const std::string &file_name)
{
    const std::string::size_type dot = file_name.rfind('.');
    return (dot == std::string::npos ? file_name : file_name.substr(0, dot)) + ".HPP";
}

// Replaces every quoted `from` in text by the quoted `to`: trelm quotes the
// file names it reports.
static std::string renamed(std::string text, const std::string &from, const std::string &to)
{
    const std::string quoted_from = '"' + from + '"';
    const std::string quoted_to = '"' + to + '"';
    for (std::string::size_type at = text.find(quoted_from); at != std::string::npos;
         at = text.find(quoted_from, at + quoted_to.size()))
        text.replace(at, quoted_from.size(), quoted_to);
    return text;
}

// Runs trelm on `file` with `folder` as the current directory, its standard
// output thrown away and its standard error read into `report`.  Returns
// its wait status, or -1 when it could not be run.
static int run_in(const fs::path &trelm, const fs::path &folder, const std::string &file,
                  std::string &report)
{
    int ends[2];
    if (pipe(ends) != 0)
        return -1;
    const pid_t child = fork();
    if (child < 0) {
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0 && dup2(null, STDOUT_FILENO) >= 0 && dup2(ends[1], STDERR_FILENO) >= 0) {
            for (const int fd : {null, ends[0], ends[1]})
                if (fd > STDERR_FILENO)
                    close(fd);
            if (chdir(folder.c_str()) == 0)
                execl(trelm.c_str(), trelm.c_str(), file.c_str(), static_cast<char *>(nullptr));
        }
        // The message goes into the pipe, and so into the report; the status
        // is the one a shell gives for a command it cannot run.
        std::fprintf(stderr, "run_trelm: cannot run %s: %s\n", trelm.c_str(), std::strerror(errno));
        const int cannot_run = 127;
        _exit(cannot_run);
    }
    close(ends[1]);
    char block[4096];
    for (;;) {
        const ssize_t got = read(ends[0], block, sizeof block);
        if (got > 0)
            report.append(block, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    close(ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

// The action itself; returns the exit status.  Leaves `folder` to the caller.
static int make_header(const fs::path &trelm, const std::string &source, const fs::path &header,
                       const fs::path &folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    const std::string copy_name = fs::path(source).filename().string();
    if (!error)
        fs::copy_file(source, folder / copy_name, error);
    if (error) {
        std::fprintf(stderr, "run_trelm: cannot copy \"%s\" into %s: %s\n", source.c_str(),
                     folder.c_str(), error.message().c_str());
        return 1;
    }
    std::string report;
    const int status = run_in(trelm, folder, copy_name, report);
    if (status == -1) {
        std::fprintf(stderr, "run_trelm: cannot run %s: %s\n", trelm.c_str(), std::strerror(errno));
        return 1;
    }
    if (!report.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        report = renamed(report, copy_name, source);
        if (!report.empty() && report.back() != '\n')
            report += '\n';
        if (WIFSIGNALED(status))
            report += "trelm: killed by signal " + std::to_string(WTERMSIG(status)) + '\n';
        else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            report += "trelm: exit status " + std::to_string(WEXITSTATUS(status)) + '\n';
        std::fwrite(report.data(), 1, report.size(), stderr);
        return 1;
    }
    fs::rename(folder / header_name_for(copy_name), header, error);
    if (error) {
        std::fprintf(stderr, "run_trelm: no header from \"%s\": %s\n", source.c_str(),
                     error.message().c_str());
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fputs("usage: run_trelm TRELM SOURCE HEADER\n", stderr);
        return 2;
    }
    // The child changes directory before it starts trelm.
    std::error_code error;
    const fs::path trelm = fs::absolute(argv[1], error);
    if (error) {
        std::fprintf(stderr, "run_trelm: %s: %s\n", argv[1], error.message().c_str());
        return 1;
    }
    const fs::path header = argv[3];
    fs::path folder = header;
    folder += ".trelm";
    // What a killed local run left there.
    fs::remove_all(folder, error);
    const int status = make_header(trelm, argv[2], header, folder);
    fs::remove_all(folder, error);
    if (error && status == 0) {
        std::fprintf(stderr, "run_trelm: cannot remove %s: %s\n", folder.c_str(),
                     error.message().c_str());
        return 1;
    }
    return status;
}
