// Operating-system specifics for Windows: how files are opened, locked and
// replaced.
#include "names.hpp"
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
static std::wstring windows_path(const std::wstring &wide)
{
    if (GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr) < MAX_PATH)
        return wide;
    return long_path(wide);
}

static std::wstring windows_path(const char *name)
{
    return windows_path(wide_from(name));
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

// The extension is all that a header's name changes, and the file system
// ignores its case.
bool same_name(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b) {
        char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 'a' + 'A') : *a;
        char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 'a' + 'A') : *b;
        if (x != y)
            return false;
    }
    return *a == *b;
}

// Names are no help here: the file system ignores case, and one file has
// many names (8.3 names, links), so files are told apart by volume and file
// index.
static bool identify_handle(HANDLE h, file_id &id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return false;
    id = file_id(info.dwVolumeSerialNumber,
                 (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
    return true;
}

bool identify_file(int file, file_id &id)
{
    return identify_handle(reinterpret_cast<HANDLE>(_get_osfhandle(file)), id);
}

// A file is opened without access, only to be known: even one that cannot
// be read.  `flags` may ask for the link itself instead of its target.
static file_identity compare_path(const std::wstring &path, const file_id &id, DWORD flags)
{
    HANDLE named = CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                       error == ERROR_CANT_RESOLVE_FILENAME
                   ? other_file
                   : identity_unknown;
    }
    file_id found;
    file_identity identity = !identify_handle(named, found) ? identity_unknown
                             : found == id                  ? same_file
                                                            : other_file;
    CloseHandle(named);
    return identity;
}

file_identity compare_named(const char *name, const file_id &id)
{
    return compare_path(windows_path(name), id, 0);
}

// Text mode reads fewer bytes than the file holds, so no size is taken.
int open_header(const char *name)
{
    HANDLE h = open_disk_file(windows_path(name));
    return h == INVALID_HANDLE_VALUE ? -1 : text_handle(h, _O_RDONLY);
}

// Windows cannot lock a file that others may still open and remove, so the
// lock is a mutex named after the current directory's volume and file
// index: every run in that directory, in any session, meets the same one,
// and it is released even when its owner is killed.  The current directory
// is the same for the whole run, so the mutex is made once.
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

// The handle of the lock is 1 while the mutex is held, -1 when there is
// none to hold.
static int lock_directory()
{
    HANDLE mutex = directory_mutex();
    if (!mutex)
        return -1;
    DWORD rc = WaitForSingleObject(mutex, INFINITE);
    // WAIT_ABANDONED: a run was killed holding the lock; it passes to us.
    return rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED ? 1 : -2;
}

static void unlock_directory(int lock)
{
    if (lock >= 0)
        ReleaseMutex(directory_mutex());
}

// A plain file at `path` is a killed run's leftover and is removed, but
// only under the lock; false for a directory or a link there, for another
// name of the source `source_name`, or when it cannot be removed.  The
// attributes come first, so that nothing is opened when the name is free.
static bool remove_leftover(const std::wstring &path, const char *source_name, int lock)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    if (lock < 0 || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return false;
    HANDLE source = CreateFileW(windows_path(source_name).c_str(), 0, share_all, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (source != INVALID_HANDLE_VALUE) {
        file_id id;
        bool known = identify_handle(source, id);
        CloseHandle(source);
        if (!known || compare_path(path, id, FILE_FLAG_OPEN_REPARSE_POINT) != other_file)
            return false;
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND) {
        return false;
    }
    return DeleteFileW(path.c_str()) != 0;
}

// CREATE_NEW: the file is always this run's own.
static HANDLE create_new(const std::wstring &name)
{
    return CreateFileW(name.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// An empty scratch file goes from file to file of a run, so that a header
// found unchanged costs no directory entry made and removed; -1 for none.
static int kept_scratch = -1;
static int kept_lock = -1;

// Without the mutex, CREATE_NEW alone keeps the name this run's, and
// nothing found there is removed.
int create_scratch(const char *name, const char *source_name, int &lock)
{
    if (kept_scratch >= 0) {
        lock = kept_lock;
        int fd = kept_scratch;
        kept_scratch = kept_lock = -1;
        return fd;
    }
    lock = lock_directory();
    if (lock == -2)
        return -1;
    std::wstring path = windows_path(name);
    HANDLE h = INVALID_HANDLE_VALUE;
    if (remove_leftover(path, source_name, lock))
        h = create_new(path);
    int fd = h == INVALID_HANDLE_VALUE ? -1 : text_handle(h, _O_WRONLY);
    if (fd < 0)
        unlock_directory(lock);
    return fd;
}

void discard_scratch(const char *name, int scratch, int lock)
{
    if (_lseeki64(scratch, 0, SEEK_CUR) == 0) {
        kept_scratch = scratch;
        kept_lock = lock;
        return;
    }
    _close(scratch);
    DeleteFileW(windows_path(name).c_str());
    unlock_directory(lock);
}

void release_scratch(const char *name)
{
    if (kept_scratch < 0)
        return;
    _close(kept_scratch);
    DeleteFileW(windows_path(name).c_str());
    unlock_directory(kept_lock);
    kept_scratch = kept_lock = -1;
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

// The name of the copy beside `to`: `suffix` after the header's own name,
// which is cut short where the two would not fit in a directory entry of
// that volume.
static std::wstring copy_name_for(const std::wstring &to, const wchar_t *suffix)
{
    std::wstring name = to;
    std::size_t base = name.find_last_of(L"/\\:");
    base = base == std::wstring::npos ? 0 : base + 1;
    std::size_t suffix_length = std::wcslen(suffix);
    wchar_t volume[MAX_PATH + 1];
    DWORD name_max = 0;
    std::wstring full = full_path(name);
    if (GetVolumePathNameW(full.c_str(), volume, MAX_PATH + 1) &&
        GetVolumeInformationW(volume, nullptr, 0, nullptr, &name_max, nullptr, nullptr, 0) &&
        name_max > suffix_length && name.size() - base + suffix_length > name_max) {
        std::size_t keep = base + name_max - suffix_length;
        // Half of a surrogate pair is no character.
        if (keep > base && name[keep - 1] >= 0xD800 && name[keep - 1] <= 0xDBFF)
            --keep;
        name.resize(keep);
    }
    return name + suffix;
}

// A rename cannot cross volumes: copy `from` into a new file beside `to` and
// move that over `to`, so `to` still changes in one step.  The copy's name is
// this run's own.
static bool copy_into_place(const std::wstring &from, const char *to)
{
    std::wstring wide_to = wide_from(to);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        wchar_t suffix[40];
        std::swprintf(suffix, sizeof suffix / sizeof suffix[0], L".trelm-%lu-%u",
                      static_cast<unsigned long>(GetCurrentProcessId()), attempt);
        std::wstring copy = windows_path(copy_name_for(wide_to, suffix));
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
commit_result commit_scratch(const char *name, int scratch, int lock, const char *to)
{
    std::wstring path = windows_path(name);
    commit_result result = commit_done;
    if (_close(scratch) != 0)
        result = commit_unwritten;
    else if (!rename_over_retrying(path, windows_path(to)) &&
             (GetLastError() != ERROR_NOT_SAME_DEVICE || !copy_into_place(path, to)))
        result = commit_kept;
    if (result != commit_done)
        DeleteFileW(path.c_str());
    unlock_directory(lock);
    return result;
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

bool close_file(int file)
{
    return _close(file) == 0;
}

// Text mode reads fewer bytes than the file holds, so the part is found by
// reading from the start; the position the next read continues from is a
// position in the file, and is kept.
bool copy_part(int from, long long offset, long long size, int to)
{
    long long resume = _lseeki64(from, 0, SEEK_CUR);
    if (resume < 0 || _lseeki64(from, 0, SEEK_SET) != 0)
        return false;
    char buffer[64 * 1024];
    bool ok = true;
    while (ok && offset > 0) {
        long n = read_file(from, buffer,
                           offset < static_cast<long long>(sizeof buffer)
                               ? static_cast<std::size_t>(offset)
                               : sizeof buffer);
        ok = n > 0;
        offset -= n;
    }
    while (ok && size > 0) {
        long n =
            read_file(from, buffer,
                      size < static_cast<long long>(sizeof buffer) ? static_cast<std::size_t>(size)
                                                                   : sizeof buffer);
        ok = n > 0 && write_file(to, buffer, static_cast<std::size_t>(n));
        size -= n;
    }
    return _lseeki64(from, resume, SEEK_SET) == resume && ok;
}
