// Operating-system specifics for Windows: how files are named, opened,
// told apart, locked and replaced.  The names layer at the top is
// trelm-step's too.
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

// The files trelm makes are shared with the runs that wait for their lock,
// which read them, but with nobody who would remove them: as long as their
// maker has them open, no other run can open them for removal, and so none
// takes a file that is being made for a killed run's leftover.
static const DWORD share_with_waiters = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Windows has neither SIGPIPE nor SIGXFSZ: a failing write just fails.  A
// standard stream that is closed (`2>&-` in a POSIX shell, a service
// without a console) is opened on NUL, so that the first file trelm opens
// does not get its number and take its writes.
void prepare_process()
{
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int fd = 0; fd <= 2; ++fd) {
        intptr_t open_handle = _get_osfhandle(fd);
        if (open_handle != -1 && open_handle != -2) // -2: no console
            continue;
        int null_fd = _wopen(L"NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null_fd < 0)
            continue;
        if (null_fd != fd) {
            int moved = _dup2(null_fd, fd);
            (void)_close(null_fd);
            if (moved != 0)
                continue;
        }
        SetStdHandle(which[fd], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
    }
}

bool utf8_name(const wchar_t *text, std::size_t length, std::string &utf8)
{
    utf8.clear();
    if (length == 0)
        return true;
    if (length > 0x7fffffff)
        return false;
    int units = static_cast<int>(length);
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, nullptr, 0, nullptr,
                                nullptr);
    if (n <= 0)
        return false;
    utf8.assign(static_cast<std::size_t>(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, &utf8[0], n, nullptr,
                            nullptr) != n) {
        utf8.clear();
        return false;
    }
    return true;
}

// Converted once at start-up and kept for the whole run.
static char *utf8_copy(const wchar_t *text)
{
    std::string utf8;
    if (!utf8_name(text, std::wcslen(text), utf8))
        return nullptr;
    char *copy = static_cast<char *>(std::malloc(utf8.size() + 1));
    if (copy)
        std::memcpy(copy, utf8.c_str(), utf8.size() + 1);
    return copy;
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
        args[i] = utf8_copy(wide[i]);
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

// UTF-8 to UTF-16; empty for a name that is empty or no UTF-8, which names
// no file.
static std::wstring wide_from(const char *text)
{
    std::size_t bytes = std::strlen(text);
    if (bytes == 0 || bytes > 0x7fffffff)
        return std::wstring();
    int size = static_cast<int>(bytes);
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, size, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, size, &wide[0], n) != n)
        return std::wstring();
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

// A name whose full form reaches MAX_PATH only works in its absolute
// \\?\ form; shorter names keep their ordinary meaning, device names such
// as NUL included.
std::wstring windows_name(const char *name)
{
    std::wstring wide = wide_from(name);
    if (wide.empty() || GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr) < MAX_PATH)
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

static HANDLE os_handle(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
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

// The name of the file that `h` has open, from its volume's root, as the
// system resolves it: links followed, the case as stored.  Asked of the
// handle itself: Wine's GetFinalPathNameByHandleW fails on a name of 255
// characters.
static bool name_on_volume(HANDLE h, std::wstring &path)
{
    const std::size_t units_max = 32768; // the longest name Windows knows
    std::string buffer(offsetof(FILE_NAME_INFO, FileName) + units_max * sizeof(wchar_t), '\0');
    auto *info = reinterpret_cast<FILE_NAME_INFO *>(&buffer[0]);
    if (!GetFileInformationByHandleEx(h, FileNameInfo, info, static_cast<DWORD>(buffer.size())))
        return false;
    path.assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
    return true;
}

// Names are no help here: the file system ignores case, and one file has
// many names (8.3 names, links), so files are told apart by volume and file
// index.  A volume without a serial number (Wine gives none for a Unix
// mount, whose first files share their index with every other such mount's)
// is told by the file's name from the root in its place: one file reached
// by a link or in another case has one such name, and two files on two
// mounts have two.  Its hash is kept above the 32 bits of any serial number.
static bool identify_handle(HANDLE h, file_id &id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info))
        return false;
    unsigned long long volume = info.dwVolumeSerialNumber;
    if (volume == 0) {
        std::wstring path;
        if (!name_on_volume(h, path))
            return false;
        unsigned long long hash = 14695981039346656037ull; // FNV-1a
        for (wchar_t c : path) {
            hash ^= static_cast<unsigned long long>(c);
            hash *= 1099511628211ull;
        }
        volume = hash | 1ull << 63;
    }
    id = file_id(volume,
                 (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
    return true;
}

bool identify_file(int file, file_id &id)
{
    return identify_handle(os_handle(file), id);
}

// A disk file opened for reading in text mode, with its identity.
static read_handle open_identified(const char *name)
{
    std::wstring path = windows_name(name);
    HANDLE h = path.empty() ? INVALID_HANDLE_VALUE : open_disk_file(path);
    if (h == INVALID_HANDLE_VALUE)
        return read_handle();
    file_id id;
    bool identified = identify_handle(h, id);
    int fd = text_handle(h, _O_RDONLY);
    return fd < 0 ? read_handle() : read_handle(fd, id, identified);
}

read_handle open_source(const char *name)
{
    return open_identified(name);
}

// Whether the open that just failed found a file whose removal is pending:
// Windows says only "access denied", and the status beneath tells.
static bool removal_pending()
{
    if (GetLastError() != ERROR_ACCESS_DENIED)
        return false;
    using status_call = LONG(WINAPI *)();
    static const status_call last_status =
        reinterpret_cast<status_call>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus")));
    const unsigned long status_delete_pending = 0xC0000056;
    return last_status && static_cast<unsigned long>(last_status()) == status_delete_pending;
}

// A file opened without access, only to be known: even one that cannot be
// read.  `flags` may ask for the link itself instead of its target.  A name
// whose file is being removed leads to none that lasts: `pending` says what
// it counts as.
static file_identity compare_path(const std::wstring &path, const file_id &id, DWORD flags,
                                  file_identity pending)
{
    HANDLE named = path.empty() ? INVALID_HANDLE_VALUE
                                : CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        if (removal_pending())
            return pending;
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                       error == ERROR_CANT_RESOLVE_FILENAME
                   ? file_identity::other
                   : file_identity::unknown;
    }
    file_id found;
    file_identity identity = !identify_handle(named, found) ? file_identity::unknown
                             : found == id                  ? file_identity::same
                                                            : file_identity::other;
    CloseHandle(named);
    return identity;
}

bool identify_named(const char *name, file_id &id)
{
    std::wstring path = windows_name(name);
    HANDLE named = path.empty() ? INVALID_HANDLE_VALUE
                                : CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    bool known = identify_handle(named, id);
    CloseHandle(named);
    return known;
}

// Whether `name` can be told from a file being removed is unknown here.
file_identity compare_named(const char *name, const file_id &id)
{
    return compare_path(windows_name(name), id, 0, file_identity::unknown);
}

// Text mode reads fewer bytes than the file holds, so no size is taken.
read_handle open_header(const char *name)
{
    return open_identified(name);
}

// What trelm marks the files it makes with, so that a run can tell its
// own leftover from a user's file at one of its names: no user's file
// carries both.  Wine keeps them in an extended attribute of the Unix file,
// which it sets only after it has made the file: a file just made may not
// carry them yet, and its maker's open handle (share_with_waiters) is what
// tells it from a user's file then.  Wine shows the attributes of what a
// Unix link leads to.
static const DWORD trelm_mark = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// An exclusive lock on the whole file, waited for.  The lock belongs to the
// file object, which duplicated handles share, and the system releases it
// when its owner is killed.  Wine turns it into a Unix record lock, so runs
// in other Wine prefixes see it too.
static bool lock_exclusive(HANDLE h)
{
    OVERLAPPED whole = {};
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
}

// MinGW declares these only for a newer _WIN32_WINNT than it defaults to.
static const FILE_INFO_BY_HANDLE_CLASS file_rename_info_ex =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
static const FILE_INFO_BY_HANDLE_CLASS file_disposition_info_ex =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
static const DWORD rename_replace_if_exists = 0x1;
static const DWORD rename_posix_semantics = 0x2;
static const DWORD disposition_delete = 0x1;
static const DWORD disposition_posix_semantics = 0x2;

// Renames the file that `h` has open to `to`; with `flags` of
// FileRenameInfoEx, or with FileRenameInfo, replacing what is there when
// `replace`.
static bool rename_handle(HANDLE h, const std::wstring &to, DWORD flags, bool replace)
{
    std::wstring target = long_path(to);
    std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::string buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t), '\0');
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(&buffer[0]);
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, target.c_str(), name_bytes);
    if (flags == 0) {
        info->ReplaceIfExists = replace ? TRUE : FALSE;
        return SetFileInformationByHandle(h, FileRenameInfo, info,
                                          static_cast<DWORD>(buffer.size())) != 0;
    }
    info->Flags = flags;
    return SetFileInformationByHandle(h, file_rename_info_ex, info,
                                      static_cast<DWORD>(buffer.size())) != 0;
}

// Renames the file that `h` has open to a name of this run's own in its
// folder, "KWEBO-<pid>-<n>.$$$", which no other run ever takes.
static bool rename_away(HANDLE h, const std::wstring &path)
{
    std::wstring full = full_path(path);
    std::size_t base = full.find_last_of(L"\\/");
    std::wstring folder = base == std::wstring::npos ? std::wstring() : full.substr(0, base + 1);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        wchar_t away[48];
        std::swprintf(away, sizeof away / sizeof away[0], L"KWEBO-%lu-%u.$$$",
                      static_cast<unsigned long>(GetCurrentProcessId()), attempt);
        if (rename_handle(h, folder + away, 0, false))
            return true;
        DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
            return false;
    }
    return false;
}

static bool mark_for_removal(HANDLE h, bool remove)
{
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) !=
           0;
}

// The test builds trelm-posix-delete.exe and trelm-two-marks.exe (see
// tests/CMakeLists.txt) take the removal paths that Wine never takes: a
// deletion with POSIX semantics, done here as Wine can (marked and renamed
// away: the same name freed at once, the same file gone with its last
// handle), and a file system that refuses to rename a file whose removal is
// pending.  The shipped trelm.exe has neither switch.

// A deletion with POSIX semantics: the name goes at once, the file with its
// last handle.
static bool delete_posix(HANDLE h, const std::wstring &path)
{
#ifdef TRELM_REMOVAL_SEAM_POSIX_DELETE
    return mark_for_removal(h, true) && rename_away(h, path);
#else
    (void)path;
    DWORD posix = disposition_delete | disposition_posix_semantics;
    return SetFileInformationByHandle(h, file_disposition_info_ex, &posix, sizeof posix) != 0;
#endif
}

// Removes the file that `h` has open (with DELETE access), which `path`
// names, so that the name is free at once.  A file removed the plain way
// keeps its name until its last handle closes, and runs that wait for its
// lock hold it open: each would find it still there, remove it once more and
// queue again behind the others, for good.  Windows 10 frees the name at
// once with POSIX semantics; elsewhere (older systems, FAT, Wine) the file,
// once marked for removal, is renamed out of the way in its own folder, to a
// name nobody uses, where it goes when its last handle closes, the run's own
// included when the run is killed.  Where even that rename is refused, the
// name stays until the last handle closes, and a run that finds it then
// waits for it to go (see wait_for_found).
static bool remove_open_file(HANDLE h, const std::wstring &path)
{
    if (delete_posix(h, path))
        return true;
    // Marked first, so that a run killed from here on leaves nothing.
    if (!mark_for_removal(h, true))
        return false;
#ifndef TRELM_REMOVAL_SEAM_TWO_MARKS
    if (rename_away(h, path))
        return true;
#endif
    // A file system that refuses to rename a file whose removal is pending
    // gets the rename between two marks; renamed or not, the name goes with
    // the last handle.
    if (mark_for_removal(h, false)) {
        (void)rename_away(h, path);
        return mark_for_removal(h, true);
    }
    return true;
}

// Whether `path` itself, not what a link there leads to, is the file `id`.
// A file whose removal is pending is on its way out: another file.
static file_identity named_file(const std::wstring &path, const file_id &id)
{
    return compare_path(path, id, FILE_FLAG_OPEN_REPARSE_POINT, file_identity::other);
}

// CREATE_NEW: the file is always this run's own, and it is marked from its
// creation on.  DELETE access lets the run remove and rename it through its
// handle, and it is the one handle that may: see share_with_waiters.
create_outcome create_locked(const char *name, int &file, int &lock, file_id &id)
{
    file = lock = -1;
    std::wstring path = windows_name(name);
    if (path.empty())
        return create_outcome::failed;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, share_with_waiters,
                           nullptr, CREATE_NEW, trelm_mark, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? create_outcome::taken
               : error == ERROR_FILENAME_EXCED_RANGE ? create_outcome::too_long
                                                     : create_outcome::failed;
    }
    HANDLE held = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &held, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        held = nullptr;
    int held_fd =
        held ? _open_osfhandle(reinterpret_cast<intptr_t>(held), _O_RDONLY | _O_BINARY) : -1;
    if (held && held_fd < 0)
        CloseHandle(held);
    if (held_fd >= 0 && lock_exclusive(held)) {
        file_identity named =
            identify_handle(held, id) ? named_file(path, id) : file_identity::unknown;
        if (named == file_identity::same) {
            file = text_handle(h, _O_WRONLY);
            if (file >= 0) {
                lock = held_fd;
                return create_outcome::created;
            }
            (void)remove_open_file(held, path);
            _close(held_fd);
            return create_outcome::failed;
        }
        CloseHandle(h);
        // Another run took the new file for a leftover before it was locked,
        // and the name is its file now.
        if (named == file_identity::other) {
            _close(held_fd);
            return create_outcome::taken;
        }
        // Nothing can be told: the file is this run's own since CREATE_NEW,
        // and it goes through its handle, whatever the name leads to.
        (void)remove_open_file(held, path);
        _close(held_fd);
        return create_outcome::failed;
    }
    (void)remove_open_file(h, path);
    CloseHandle(h);
    if (held_fd >= 0)
        _close(held_fd);
    return create_outcome::failed;
}

file_identity still_named(int lock, const char *name)
{
    file_id held;
    if (!identify_file(lock, held))
        return file_identity::unknown;
    return named_file(windows_name(name), held);
}

// Whether `path`, which no open could reach, holds something that no open
// ever will: Wine shows no Unix link that leads nowhere, and only its
// folder's listing, which finds an entry there and shows none, tells that
// the name is taken all the same.  An entry that it does show is a file
// made there since: the run tries again.
static bool unseen_entry(const std::wstring &path)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
        return false;
    }
    DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

// Whether the open `h` reached the file by `path` itself, not through a
// link that Wine does not show as one: its name on the volume is that of
// the folder, followed by the name.
static bool reached_by_name(HANDLE h, const std::wstring &path)
{
    std::wstring full = long_path(path);
    std::size_t base = full.find_last_of(L"\\/");
    if (base == std::wstring::npos)
        return false;
    HANDLE folder = CreateFileW(full.substr(0, base + 1).c_str(), 0, share_all, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return false;
    std::wstring folder_path;
    std::wstring file_path;
    bool known = name_on_volume(folder, folder_path) && name_on_volume(h, file_path);
    CloseHandle(folder);
    if (!known)
        return false;
    if (folder_path.empty() || folder_path.back() != L'\\')
        folder_path += L'\\';
    folder_path += full.substr(base + 1);
    return CompareStringOrdinal(file_path.c_str(), static_cast<int>(file_path.size()),
                                folder_path.c_str(), static_cast<int>(folder_path.size()),
                                TRUE) == CSTR_EQUAL;
}

// Whether a file found at one of trelm's names is one that trelm made: it
// carries the mark, or it is empty and has no other name.  Wine sets the
// mark only after it has made the file, and a run killed in between leaves
// it empty and unmarked; an empty file holds nothing to lose, but a second
// name makes it a user's link, as on POSIX.
static bool made_by_trelm(const BY_HANDLE_FILE_INFORMATION &info)
{
    bool marked = (info.dwFileAttributes & trelm_mark) == trelm_mark;
    bool empty = info.nFileSizeHigh == 0 && info.nFileSizeLow == 0;
    bool one_name = info.nNumberOfLinks == 1;
    return marked || (empty && one_name);
}

// A name that a file whose removal is pending still holds is free once that
// file's last handle closes: the run gives the others a moment and tries
// again.
static found_outcome going_away()
{
    Sleep(1);
    return found_outcome::gone;
}

// Removes the leftover at `path`, which `id` is and which the lock `h`
// holds, through a handle of its own with DELETE access; none can be had
// while the file's maker holds it open (share_with_waiters), so a file
// being made is never taken for a leftover, marked yet or not: the run
// tries again after its maker's turn.
static found_outcome remove_leftover(HANDLE h, const std::wstring &path, const file_id &id,
                                     bool (*is_protected)(const file_id &))
{
    HANDLE removable = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, share_all, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (removable == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION || removal_pending())
            return going_away();
        return found_outcome::kept;
    }
    file_id found;
    BY_HANDLE_FILE_INFORMATION info;
    bool leftover =
        identify_handle(removable, found) && found == id && GetFileInformationByHandle(h, &info) &&
        made_by_trelm(info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        reached_by_name(h, path) && !is_protected(id);
    bool removed = leftover && remove_open_file(removable, path);
    CloseHandle(removable);
    return removed ? found_outcome::gone : found_outcome::kept;
}

// The owner removes or renames its file before its lock goes, so a file
// still named after that is a killed run's leftover, or one whose maker has
// not locked it yet.  A leftover is removed when it has trelm's mark.
found_outcome wait_for_found(const char *name, bool (*is_protected)(const file_id &))
{
    std::wstring path = windows_name(name);
    if (path.empty())
        return found_outcome::kept;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED && !removal_pending())
        h = CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (removal_pending())
            return going_away();
        DWORD error = GetLastError();
        if (error == ERROR_FILENAME_EXCED_RANGE)
            return found_outcome::gone;
        return error == ERROR_FILE_NOT_FOUND && !unseen_entry(path) ? found_outcome::gone
                                                                    : found_outcome::kept;
    }
    found_outcome outcome = found_outcome::kept;
    file_id id;
    if (GetFileType(h) == FILE_TYPE_DISK && lock_exclusive(h) && identify_handle(h, id)) {
        file_identity named = named_file(path, id);
        if (named == file_identity::other)
            outcome = found_outcome::gone;
        else if (named == file_identity::same)
            outcome = remove_leftover(h, path, id, is_protected);
    }
    CloseHandle(h);
    return outcome;
}

bool remove_held(const char *name, int lock)
{
    return still_named(lock, name) == file_identity::other ||
           remove_open_file(os_handle(lock), windows_name(name));
}

bool unmark_file(int lock)
{
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(os_handle(lock), FileBasicInfo, &basic, sizeof basic) != 0;
}

// How long a file name may be on the volume that holds `name`: at most
// `units` UTF-16 units, and, where `bytes_too`, at most 255 bytes of UTF-8.
// Only a local volume of a Windows file system measures names in UTF-16
// alone.  Wine calls every drive NTFS, those that map to Unix folders
// included, where the limit is 255 bytes; a network share may lie on any
// system.  Where the volume does not say, 255 of each, which fits NTFS,
// FAT's long names and the Unix file systems alike.
struct name_limit {
    std::size_t units;
    bool bytes_too;
};

static bool under_wine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

static name_limit longest_name(const std::wstring &name)
{
    wchar_t volume[MAX_PATH + 1];
    wchar_t system[MAX_PATH + 1];
    DWORD name_max = 0;
    std::wstring full = full_path(name);
    if (!GetVolumePathNameW(full.c_str(), volume, MAX_PATH + 1) ||
        !GetVolumeInformationW(volume, nullptr, 0, nullptr, &name_max, nullptr, system,
                               MAX_PATH + 1) ||
        name_max == 0)
        return {255, true};
    UINT kind = GetDriveTypeW(volume);
    bool windows_system = std::wcscmp(system, L"NTFS") == 0 || std::wcscmp(system, L"ReFS") == 0 ||
                          std::wcscmp(system, L"exFAT") == 0 ||
                          std::wcsncmp(system, L"FAT", 3) == 0;
    bool local = kind == DRIVE_FIXED || kind == DRIVE_REMOVABLE;
    return {name_max, !(windows_system && local) || under_wine()};
}

// The length of `name` in bytes of UTF-8.
static std::size_t utf8_length(const std::wstring &name)
{
    int bytes = WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr,
                                    0, nullptr, nullptr);
    return bytes > 0 ? static_cast<std::size_t>(bytes) : name.size() * 3;
}

static bool fits(const std::wstring &file_name, const name_limit &limit)
{
    const std::size_t bytes_max = 255;
    return file_name.size() <= limit.units &&
           (!limit.bytes_too || utf8_length(file_name) <= bytes_max);
}

std::string copy_name_for(const char *to, unsigned attempt, bool &shortened)
{
    std::wstring name = wide_from(to);
    std::wstring suffix = wide_from(copy_suffix);
    std::string copy;
    std::size_t base = name.find_last_of(L"/\\:");
    base = base == std::wstring::npos ? 0 : base + 1;
    name_limit limit = longest_name(name);
    shortened = !fits(name.substr(base) + suffix, limit);
    if (shortened) {
        wchar_t fresh[40];
        std::swprintf(fresh, sizeof fresh / sizeof fresh[0], L".trelm-%lu-%u",
                      static_cast<unsigned long>(GetCurrentProcessId()), attempt);
        suffix = fresh;
        std::size_t keep = name.size();
        while (keep > base && !fits(name.substr(base, keep - base) + suffix, limit))
            --keep;
        // Half of a surrogate pair is no character.
        if (keep > base && name[keep - 1] >= 0xD800 && name[keep - 1] <= 0xDBFF)
            --keep;
        name.resize(keep);
    }
    name += suffix;
    // A name that cannot be converted names no file, and fails to be made.
    (void)utf8_name(name.data(), name.size(), copy);
    return copy;
}

// Since Windows 10 1607 a rename with POSIX semantics replaces a file that
// another program holds open (a virus scanner, an indexer, a trelm comparing
// it from another directory), which a plain rename refuses.  Older systems
// and Wine do not know it, and a plain rename that replaces does the same in
// one step but for that.  The file is renamed through the handle that holds
// it: no other can remove or rename it while it is open (share_with_waiters).
// No copying: a copy would leave a half-written file behind when it fails.
static bool rename_once(HANDLE h, const std::wstring &to)
{
    if (rename_handle(h, to, rename_replace_if_exists | rename_posix_semantics, true))
        return true;
    if (GetLastError() == ERROR_NOT_SAME_DEVICE)
        return false;
    return rename_handle(h, to, 0, true);
}

// A header that another program holds open for a moment is refused; like
// git, trelm tries again for a short while before it gives up.
static bool rename_over_retrying(HANDLE h, const std::wstring &to)
{
    DWORD delay = 1;
    const DWORD delay_max = 256; // about half a second in all
    for (;;) {
        if (rename_once(h, to))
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

bool rename_over(int lock, const char * /*from*/, const char *to, bool &other_volume)
{
    std::wstring target = windows_name(to);
    bool renamed = !target.empty() && rename_over_retrying(os_handle(lock), target);
    other_volume = !renamed && GetLastError() == ERROR_NOT_SAME_DEVICE;
    return renamed;
}

// The bytes as they are on disk, line ends included: from the lock's handle
// at its offsets, to the handle under `to`'s text mode.
bool copy_all(int from, int to)
{
    HANDLE in = os_handle(from);
    HANDLE out = os_handle(to);
    char buffer[64 * 1024];
    for (unsigned long long offset = 0;;) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        DWORD put = 0;
        if (!ReadFile(in, buffer, sizeof buffer, &got, &at))
            return GetLastError() == ERROR_HANDLE_EOF;
        if (got == 0)
            return true;
        if (!WriteFile(out, buffer, got, &put, nullptr) || put != got)
            return false;
        offset += got;
    }
}

bool sync_file(int file)
{
    return FlushFileBuffers(os_handle(file)) != 0;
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

long long file_position(int file)
{
    return _lseeki64(file, 0, SEEK_CUR);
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
