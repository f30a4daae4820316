// Operating-system specifics: how files are opened, locked and replaced.
#include "os.hpp"

#include <cerrno>
#include <string>

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

// MinGW's start-up code expands wildcards in the arguments unless told not
// to; trelm takes every argument as a file name.
extern "C" {
int _dowildcard = 0;
}

static const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// UTF-8 to UTF-16; an empty result names no file.
static std::wstring wide_from(const char *text)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 1)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], n) != n)
        return std::wstring();
    wide.resize(static_cast<std::size_t>(n) - 1);
    return wide;
}

// The name for the wide API.  A name whose full form reaches MAX_PATH only
// works as an absolute \\?\ name; shorter names keep their ordinary meaning,
// device names such as NUL included.
static std::wstring windows_path(const char *path)
{
    std::wstring name = wide_from(path);
    DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (size < MAX_PATH || name.compare(0, 4, L"\\\\?\\") == 0)
        return name;
    std::wstring full(size, L'\0');
    DWORD got = GetFullPathNameW(name.c_str(), size, &full[0], nullptr);
    if (got == 0 || got >= size)
        return name;
    full.resize(got);
    if (full.compare(0, 4, L"\\\\.\\") == 0)
        return full;
    if (full.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Gives an open handle to the C runtime in text mode, which turns CR LF into
// LF and ends a file at Ctrl-Z when reading, and writes LF as CR LF; closes
// the handle on failure.
static int text_handle(HANDLE h, int flags)
{
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_TEXT);
    if (fd < 0)
        CloseHandle(h);
    return fd;
}

// Directories do not open without FILE_FLAG_BACKUP_SEMANTICS; consoles,
// pipes and devices such as NUL are not disk files.
static HANDLE open_disk_file(const std::wstring &path)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    return h;
}

// Names are no help here: the file system ignores case, and one file has many
// names (8.3 names, links), so files are compared by volume and file index.
static bool same_file(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

int open_source(const char *path, const char *header_path, int &header, bool &is_source)
{
    header = -1;
    is_source = false;
    HANDLE source = open_disk_file(windows_path(path));
    BY_HANDLE_FILE_INFORMATION source_info, header_info;
    if (source == INVALID_HANDLE_VALUE)
        return -1;
    if (!GetFileInformationByHandle(source, &source_info)) {
        CloseHandle(source);
        return -1;
    }
    // A header that cannot be read may still be the source: it is opened
    // without access then, only to be identified.
    std::wstring name = windows_path(header_path);
    HANDLE h = open_disk_file(name);
    bool readable = h != INVALID_HANDLE_VALUE;
    if (!readable)
        h = CreateFileW(name.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        bool known = GetFileInformationByHandle(h, &header_info) != 0;
        is_source = known && same_file(source_info, header_info);
        if (readable && known && !is_source &&
            (header_info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            header = text_handle(h, _O_RDONLY);
        else
            CloseHandle(h);
    }
    int fd = text_handle(source, _O_RDONLY);
    if (fd < 0 && header >= 0) {
        _close(header);
        header = -1;
    }
    return fd;
}

int create_scratch(const char *name)
{
    std::wstring path = windows_path(name);
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link in the scratch's place itself
    // instead of its target, and the check below refuses it.
    HANDLE h = CreateFileW(path.c_str(), access, share_all, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_EXISTS)
            return -1;
        h = CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return -1;
        BY_HANDLE_FILE_INFORMATION info;
        DWORD refused = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
        if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
            (info.dwFileAttributes & refused) != 0 || !SetEndOfFile(h)) {
            CloseHandle(h);
            return -1;
        }
    }
    return text_handle(h, _O_WRONLY);
}

long read_file(int handle, char *buffer, std::size_t size)
{
    unsigned count = size < 0x40000000 ? static_cast<unsigned>(size) : 0x40000000u;
    return _read(handle, buffer, count);
}

static long write_some(int handle, const char *data, std::size_t size)
{
    unsigned count = size < 0x40000000 ? static_cast<unsigned>(size) : 0x40000000u;
    return _write(handle, data, count);
}

bool close_file(int handle)
{
    return _close(handle) == 0;
}

// Windows cannot lock a directory, so the lock is a mutex named after the
// current directory's volume and file index: every run in that directory, in
// any session, meets the same one, and it is released even when its owner is
// killed.  Kernel handles fit in an int.
int lock_directory()
{
    HANDLE dir = CreateFileW(L".", 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr);
    if (dir == INVALID_HANDLE_VALUE)
        return -1;
    BY_HANDLE_FILE_INFORMATION info;
    bool known = GetFileInformationByHandle(dir, &info) != 0;
    CloseHandle(dir);
    if (!known)
        return -1;
    wchar_t name[64];
    std::swprintf(name, sizeof name / sizeof name[0], L"Global\\trelm-%08lx-%08lx%08lx",
                  info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (!mutex)
        return -1;
    DWORD rc = WaitForSingleObject(mutex, INFINITE);
    // WAIT_ABANDONED: a run was killed holding the lock; it passes to us.
    if (rc != WAIT_OBJECT_0 && rc != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return -1;
    }
    return static_cast<int>(reinterpret_cast<intptr_t>(mutex));
}

void unlock_directory(int handle)
{
    if (handle < 0)
        return;
    HANDLE mutex = reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

// MoveFileExW cannot cross volumes: copy `from` into a new file beside `to`
// and move that over `to`, so `to` still changes in one step.
static bool copy_into_place(const std::wstring &from, const char *to)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char suffix[40];
        std::snprintf(suffix, sizeof suffix, ".trelm-%lu-%u",
                      static_cast<unsigned long>(GetCurrentProcessId()), attempt);
        std::wstring temp = windows_path((std::string(to) + suffix).c_str());
        if (!CopyFileW(from.c_str(), temp.c_str(), TRUE)) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            DeleteFileW(temp.c_str());
            return false;
        }
        if (!MoveFileExW(temp.c_str(), windows_path(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
            DeleteFileW(temp.c_str());
            return false;
        }
        DeleteFileW(from.c_str());
        return true;
    }
    return false;
}

// Windows refuses a plain rename onto an existing file; MoveFileExW replaces
// it in one step, so the old header is never removed first.  No
// MOVEFILE_COPY_ALLOWED: its copy would leave a half-written header behind
// when it fails.
bool replace_file(const char *from, const char *to)
{
    std::wstring source = windows_path(from);
    if (MoveFileExW(source.c_str(), windows_path(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    return GetLastError() == ERROR_NOT_SAME_DEVICE && copy_into_place(source, to);
}

void remove_file(const char *path)
{
    DeleteFileW(windows_path(path).c_str());
}

// Converted once at start-up and kept for the whole run.
static char *utf8_from(const wchar_t *text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    char *utf8 = n > 0 ? static_cast<char *>(std::malloc(static_cast<std::size_t>(n))) : nullptr;
    if (utf8 && WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, n, nullptr, nullptr) != n) {
        std::free(utf8);
        return nullptr;
    }
    return utf8;
}

char **program_arguments(int &argc, char **argv)
{
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return argv;
    char **args =
        static_cast<char **>(std::calloc(static_cast<std::size_t>(count) + 1, sizeof *args));
    for (int i = 0; args && i < count; ++i) {
        args[i] = utf8_from(wide[i]);
        if (!args[i]) {
            for (int j = 0; j < i; ++j)
                std::free(args[j]);
            std::free(args);
            args = nullptr;
        }
    }
    LocalFree(wide);
    if (!args)
        return argv;
    argc = count;
    return args;
}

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

static long write_some(int handle, const char *data, std::size_t size)
{
    ssize_t n;
    do
        n = write(handle, data, size);
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

bool close_file(int handle)
{
    return close(handle) == 0;
}

// Waits for an exclusive flock; false where the file system cannot lock.
static bool lock_exclusive(int fd)
{
    int rc;
    do
        rc = flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

int lock_directory()
{
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!lock_exclusive(fd)) {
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

// Opens the file the copy beside a header is made in, locked against another
// run copying to the same header.  Its name is fixed, so that a run killed
// half way leaves nothing the next run will not use and rename away.  The
// file a waiting run finally locks may have been renamed or removed by then:
// it must still be the one the name leads to.
static int open_copy(const std::string &name)
{
    for (;;) {
        // Private until it gets the scratch file's mode.
        const mode_t mode = 0600;
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0)
            return -1;
        // Where the file system cannot lock, the copy goes on without it.
        lock_exclusive(fd);
        struct stat held;
        struct stat named;
        if (fstat(fd, &held) != 0) {
            unlink(name.c_str());
            close(fd);
            return -1;
        }
        if (lstat(name.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            return fd;
        close(fd);
    }
}

// A rename cannot cross file systems: copy `from` into a file beside `to` and
// rename that over `to`, so `to` still changes in one step.
static bool copy_into_place(const char *from, const char *to)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    std::string temp = std::string(to) + ".trelm-new";
    int out = fstat(in, &st) == 0 ? open_copy(temp) : -1;
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok =
        ftruncate(out, 0) == 0 && fchmod(out, st.st_mode & ~S_IFMT) == 0 && copy_bytes(in, out);
    close(in);
    // The lock is held until the copy is in place or removed.
    ok = ok && rename(temp.c_str(), to) == 0;
    if (!ok)
        unlink(temp.c_str());
    ok = close(out) == 0 && ok;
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

void remove_file(const char *path)
{
    unlink(path);
}

char **program_arguments(int & /*argc*/, char **argv)
{
    return argv;
}

#endif

bool write_file(int handle, const char *data, std::size_t size)
{
    while (size > 0) {
        long n = write_some(handle, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
