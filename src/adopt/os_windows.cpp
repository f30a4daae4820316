// trelm-adopt's file calls on Windows, for names in UTF-8.
#include "adopt.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <windows.h>

// Does the file calls through the Win32 API, with names turned from UTF-8 to UTF-16 on the way in
// and back on the way out. Looking up and reading share open_name and fill_state, so a state is
// taken from an open handle and not from the name. The volume's serial number and the file index
// serve as device and inode, by which two names of one file are known as the same. An empty name
// becomes "." here, since MultiByteToWideChar fails on a length of zero.
static std::wstring wide(const std::string &name)
{
    std::string n = name.empty() ? "." : name;
    int size = MultiByteToWideChar(CP_UTF8, 0, n.data(), static_cast<int>(n.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, n.data(), static_cast<int>(n.size()), &out[0], size);
    return out;
}

static std::string narrow(const wchar_t *name)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
    // The length -1 makes the size count the closing null: "src" gives 4, cut to 3 below. So 1 is
    // an empty name and 0 a failure.
    if (size <= 1)
        return "";
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, -1, &out[0], size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

static void fill_state(HANDLE h, file_state &state)
{
    BY_HANDLE_FILE_INFORMATION info;
    // On failure `state` stays as the caller reset it, with exists false.
    if (!GetFileInformationByHandle(h, &info))
        return;
    state.exists = true;
    state.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Any reparse point counts as a link, a junction too, and so is never regular.
    state.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    state.regular = !state.folder && !state.link;
    state.device = info.dwVolumeSerialNumber;
    // Two 32-bit halves make one number: high 1 and low 2 give 4294967298.
    state.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    state.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    state.links = info.nNumberOfLinks;
    state.mtime_ns = static_cast<std::int64_t>(
        ((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
         info.ftLastWriteTime.dwLowDateTime) *
        100);
    // Only the read-only attribute is looked at, so no file here has an execute bit.
    state.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
}

static HANDLE open_name(const std::string &name, DWORD access, bool follow)
{
    // A folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT
    // opens the link itself, not its target.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileW(wide(name).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

bool look_up(const std::string &name, file_state &state, bool follow)
{
    state = file_state();
    HANDLE h = open_name(name, FILE_READ_ATTRIBUTES, follow);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        // As on POSIX, a missing file or folder on the way is an answer, with exists false; any
        // other error is not.
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    }
    fill_state(h, state);
    CloseHandle(h);
    return state.exists;
}

bool read_regular(const std::string &name, std::string &bytes, file_state &state)
{
    HANDLE h = open_name(name, GENERIC_READ, false);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    state = file_state();
    fill_state(h, state);
    // A link was opened as itself, so it is refused here along with folders.
    bool ok = state.regular;
    bytes.clear();
    char block[65536];
    while (ok) {
        DWORD n = 0;
        if (!ReadFile(h, block, sizeof block, &n, nullptr))
            ok = false;
        else if (n == 0)
            break;
        else
            bytes.append(block, n);
    }
    return CloseHandle(h) && ok;
}

bool write_new_file(const std::string &name, const std::string &bytes, unsigned mode)
{
    // CREATE_NEW fails if the name is taken, so no file is overwritten. Mode 0644 has the owner's
    // write bit and gives a normal file, 0444 a read-only one, which this handle can still write.
    HANDLE h =
        CreateFileW(wide(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        DWORD n = 0;
        // The cap keeps the count within a DWORD: 2500000 bytes go as 1048576, 1048576 and 402848
        // when each write takes all it is given.
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        if (!WriteFile(h, bytes.data() + done, want, &n, nullptr) || n == 0)
            ok = false;
        done += n;
    }
    if (ok && !FlushFileBuffers(h))
        ok = false;
    if (!CloseHandle(h))
        ok = false;
    if (!ok)
        DeleteFileW(wide(name).c_str());
    return ok;
}

bool link_file(const std::string &from, const std::string &to)
{
    // CreateHardLinkW takes the new name first, and fails if it exists.
    return CreateHardLinkW(wide(to).c_str(), wide(from).c_str(), nullptr) != 0;
}

bool rename_file(const std::string &from, const std::string &to)
{
    // Without MOVEFILE_REPLACE_EXISTING a taken name would make this fail, where POSIX rename
    // replaces the file.
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool remove_file(const std::string &name)
{
    return DeleteFileW(wide(name).c_str()) != 0;
}

// Windows writes a folder's entries through with MOVEFILE_WRITE_THROUGH.
bool sync_folder(const std::string &)
{
    return true;
}

std::vector<std::string> folder_entries(const std::string &folder, bool &ok)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(wide((folder.empty() ? "." : folder) + "/*").c_str(), &data);
    ok = h != INVALID_HANDLE_VALUE;
    if (!ok)
        return names;
    do {
        std::string name = narrow(data.cFileName);
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileW(h, &data));
    // FindNextFileW returns false at the end and on an error alike. The code is read before
    // FindClose, which could change it.
    ok = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(h);
    return names;
}

// A drive's root ("C:/", "C:\\") or the current drive's ("/", "\\"); "C:x"
// is relative to the drive's current folder, which a compile command never
// means, and is taken for relative.
std::size_t root_length(const std::string &name)
{
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    // The cast matters for UTF-8 names: isalpha is undefined for a negative char.
    if (name.size() >= 3 && std::isalpha(static_cast<unsigned char>(name[0])) != 0 &&
        name[1] == ':' && slash(name[2]))
        return 3;
    return !name.empty() && slash(name[0]) ? 1 : 0;
}

std::string current_folder()
{
    // With no buffer the call returns the size needed, closing null included; narrow then stops at
    // that null.
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::wstring name(size, L'\0');
    if (size == 0 || GetCurrentDirectoryW(size, &name[0]) == 0)
        return "";
    std::string out = narrow(name.c_str());
    // The plan joins and compares names with "/", so backslashes would keep a path from matching
    // the top folder.
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}
