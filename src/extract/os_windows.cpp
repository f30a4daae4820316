// Operating-system specifics for Windows: how files are opened, locked and
// replaced.
#include "os.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>

// MinGW's start-up code expands wildcards in the arguments unless told not
// to; trelm takes every argument as a file name.
extern "C" {
int _dowildcard = 0;

// The C runtime's own wide parse of the command line, the one wmain gets;
// CommandLineToArgvW would cost loading SHELL32, most of trelm.exe's
// start-up.  Its last parameter, _startupinfo, holds only the new-handler
// mode.
int __wgetmainargs(int *argc, wchar_t ***argv, wchar_t ***env, int expand_wildcards, int *new_mode);
}

static const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

const char path_separators[] = "/\\:";

// Windows has neither SIGPIPE nor SIGXFSZ: a failing write just fails.
void prepare_process()
{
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
    wchar_t **wide = nullptr;
    wchar_t **env = nullptr;
    int new_mode = 0;
    if (__wgetmainargs(&count, &wide, &env, 0, &new_mode) < 0 || !wide)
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
    if (!args)
        return argv;
    argc = count;
    return args;
}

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

// The full form of a name; the name itself when it has none.
static std::wstring full_path(const std::wstring &name)
{
    DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return name;
    std::wstring full(size, L'\0');
    DWORD got = GetFullPathNameW(name.c_str(), size, &full[0], nullptr);
    if (got == 0 || got >= size)
        return name;
    full.resize(got);
    return full;
}

// The absolute \\?\ form of a name, which has no length limit.
static std::wstring long_path(const std::wstring &name)
{
    if (name.compare(0, 4, L"\\\\?\\") == 0)
        return name;
    std::wstring full = full_path(name);
    if (full.compare(0, 4, L"\\\\.\\") == 0 || full.compare(0, 4, L"\\\\?\\") == 0)
        return full;
    if (full.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The name for the wide API.  A name whose full form reaches MAX_PATH only
// works as an absolute \\?\ name; shorter names keep their ordinary meaning,
// device names such as NUL included.
static std::wstring windows_path(const char *name)
{
    std::wstring wide = wide_from(name);
    if (GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr) < MAX_PATH)
        return wide;
    return long_path(wide);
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
static HANDLE open_disk_file(const std::wstring &name)
{
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    return h;
}

int open_source(const char *name)
{
    HANDLE h = open_disk_file(windows_path(name));
    return h == INVALID_HANDLE_VALUE ? -1 : text_handle(h, _O_RDONLY);
}

// Names are no help here: the file system ignores case, and one file has many
// names (8.3 names, links), so files are compared by volume and file index.
// A file that cannot be read is opened without access, only to be known.
bool names_file(const char *name, int file)
{
    HANDLE named = CreateFileW(windows_path(name).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    HANDLE open = reinterpret_cast<HANDLE>(_get_osfhandle(file));
    bool same = GetFileInformationByHandle(named, &a) && GetFileInformationByHandle(open, &b) &&
                a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(named);
    return same;
}

// Text mode reads fewer bytes than the file holds: the size stays unknown.
int open_header(const char *name, long long &size)
{
    size = -1;
    HANDLE h = open_disk_file(windows_path(name));
    return h == INVALID_HANDLE_VALUE ? -1 : text_handle(h, _O_RDONLY);
}

// Windows cannot lock a directory, so the lock is a mutex named after the
// current directory's volume and file index: every run in that directory, in
// any session, meets the same one, and it is released even when its owner is
// killed.  The current directory is the same for the whole run, so the mutex
// is made once.
static HANDLE directory_mutex()
{
    static HANDLE mutex = []() -> HANDLE {
        HANDLE dir = CreateFileW(L".", 0, share_all, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (dir == INVALID_HANDLE_VALUE)
            return nullptr;
        BY_HANDLE_FILE_INFORMATION info;
        bool known = GetFileInformationByHandle(dir, &info) != 0;
        CloseHandle(dir);
        if (!known)
            return nullptr;
        wchar_t name[64];
        std::swprintf(name, sizeof name / sizeof name[0], L"Global\\trelm-%08lx-%08lx%08lx",
                      info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
        return CreateMutexW(nullptr, FALSE, name);
    }();
    return mutex;
}

// When the mutex cannot be made, runs go on without it, as on a file system
// that cannot lock.
bool lock_directory()
{
    HANDLE mutex = directory_mutex();
    if (!mutex)
        return true;
    DWORD rc = WaitForSingleObject(mutex, INFINITE);
    // WAIT_ABANDONED: a run was killed holding the lock; it passes to us.
    return rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED;
}

void unlock_directory()
{
    HANDLE mutex = directory_mutex();
    if (mutex)
        ReleaseMutex(mutex);
}

// A plain file at `name` is removed; false for a directory or a link there,
// for another name of the open `source`, or when it cannot be removed.  The
// attributes come first, so that nothing is opened when the name is free.
static bool remove_leftover(const char *name, const std::wstring &path, int source)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return false;
    return !names_file(name, source) && DeleteFileW(path.c_str()) != 0;
}

// CREATE_NEW: the file is always this run's own.
static HANDLE create_new(const std::wstring &name)
{
    return CreateFileW(name.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

int create_scratch(const char *name, int source)
{
    std::wstring path = windows_path(name);
    if (!remove_leftover(name, path, source))
        return -1;
    HANDLE h = create_new(path);
    return h == INVALID_HANDLE_VALUE ? -1 : text_handle(h, _O_WRONLY);
}

long read_file(int file, char *buffer, std::size_t size)
{
    unsigned count = size < 0x40000000 ? static_cast<unsigned>(size) : 0x40000000u;
    return _read(file, buffer, count);
}

bool write_file(int file, const char *data, std::size_t size)
{
    while (size > 0) {
        unsigned count = size < 0x40000000 ? static_cast<unsigned>(size) : 0x40000000u;
        int n = _write(file, data, count);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool rewind_file(int file)
{
    return _lseek(file, 0, SEEK_SET) == 0;
}

bool close_file(int file)
{
    return _close(file) == 0;
}

// MinGW declares these only for a newer _WIN32_WINNT than it defaults to.
static const FILE_INFO_BY_HANDLE_CLASS file_rename_info_ex =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
static const DWORD rename_replace_if_exists = 0x1;
static const DWORD rename_posix_semantics = 0x2;

// Since Windows 10 1607 a rename with POSIX semantics replaces a file that
// another program holds open (a virus scanner, an indexer, a trelm comparing
// it from another directory), which MoveFileExW refuses.  Older systems and
// Wine do not know it, and MoveFileExW does the same in one step but for
// that.  No MOVEFILE_COPY_ALLOWED: its copy would leave a half-written file
// behind when it fails.
static bool rename_over(const std::wstring &from, const std::wstring &to)
{
    HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        std::wstring target = long_path(to);
        std::size_t name_bytes = target.size() * sizeof(wchar_t);
        std::string buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t),
                           '\0');
        auto *info = reinterpret_cast<FILE_RENAME_INFO *>(&buffer[0]);
        info->Flags = rename_replace_if_exists | rename_posix_semantics;
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(name_bytes);
        std::memcpy(info->FileName, target.c_str(), name_bytes);
        bool renamed = SetFileInformationByHandle(h, file_rename_info_ex, info,
                                                  static_cast<DWORD>(buffer.size())) != 0;
        DWORD error = GetLastError();
        CloseHandle(h);
        if (renamed)
            return true;
        SetLastError(error);
        if (error == ERROR_NOT_SAME_DEVICE)
            return false;
    }
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// A header that another program holds open for a moment is refused; like
// git, trelm tries again for a short while before it gives up.
static bool rename_over_retrying(const std::wstring &from, const std::wstring &to)
{
    DWORD delay = 1;
    const DWORD delay_max = 256; // about half a second in all
    for (;;) {
        if (rename_over(from, to))
            return true;
        DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
             error != ERROR_LOCK_VIOLATION) ||
            delay > delay_max)
            return false;
        Sleep(delay);
        delay *= 2;
        SetLastError(error);
    }
}

// Copies the bytes of `from` into `out` and closes it, with the copy on disk
// when this returns true.
static bool copy_bytes(const std::wstring &from, HANDLE out)
{
    HANDLE in = CreateFileW(from.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    bool ok = in != INVALID_HANDLE_VALUE;
    char buffer[64 * 1024];
    while (ok) {
        DWORD got = 0;
        DWORD put = 0;
        ok = ReadFile(in, buffer, sizeof buffer, &got, nullptr) != 0;
        if (!ok || got == 0)
            break;
        ok = WriteFile(out, buffer, got, &put, nullptr) != 0 && put == got;
    }
    if (in != INVALID_HANDLE_VALUE)
        CloseHandle(in);
    ok = ok && FlushFileBuffers(out) != 0;
    return CloseHandle(out) != 0 && ok;
}

// A rename cannot cross volumes: copy `from` into a new file beside `to` and
// move that over `to`, so `to` still changes in one step.  The copy's name is
// this run's own.
static bool copy_into_place(const std::wstring &from, const char *to)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char suffix[40];
        std::snprintf(suffix, sizeof suffix, ".trelm-%lu-%u",
                      static_cast<unsigned long>(GetCurrentProcessId()), attempt);
        std::wstring copy = windows_path((std::string(to) + suffix).c_str());
        HANDLE out = create_new(copy);
        if (out == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            return false;
        }
        if (!copy_bytes(from, out) || !rename_over_retrying(copy, windows_path(to))) {
            DeleteFileW(copy.c_str());
            return false;
        }
        DeleteFileW(from.c_str());
        return true;
    }
    return false;
}

// The old header is never removed first: it is replaced in one step.
bool replace_file(const char *from, const char *to)
{
    std::wstring source = windows_path(from);
    if (rename_over_retrying(source, windows_path(to)))
        return true;
    return GetLastError() == ERROR_NOT_SAME_DEVICE && copy_into_place(source, to);
}

void remove_file(const char *name)
{
    DeleteFileW(windows_path(name).c_str());
}
