// Running trelm, and the few file questions whose form depends on the
// operating system: Windows.  Names arrive in UTF-8 and go to Windows in
// UTF-16.
#include "files.hpp"
#include "run.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>

static std::wstring wide_from(const std::string &text)
{
    if (text.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wide;
}

// The message of the last failed call, in English where Windows has it.
static std::string last_error()
{
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             GetLastError(), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.'))
        --n;
    return n ? std::string(text, n) : "error " + std::to_string(GetLastError());
}

// One argument as the C runtime of the child splits its command line.
static void append_quoted(std::wstring &line, const std::wstring &arg)
{
    if (!line.empty())
        line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

trelm_run run_trelm(const std::string &trelm, const std::string &folder,
                    const std::vector<std::string> &files)
{
    trelm_run run;
    std::wstring line;
    append_quoted(line, wide_from(trelm));
    for (const std::string &f : files)
        append_quoted(line, wide_from(f));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        run.errors = last_error();
        return run;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = null;
    start.hStdError = write_end;
    PROCESS_INFORMATION child{};
    std::wstring dir = wide_from(folder);
    BOOL made = null != INVALID_HANDLE_VALUE &&
                CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                               dir.empty() ? nullptr : dir.c_str(), &start, &child);
    if (!made) {
        DWORD e = GetLastError();
        run.missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
        run.errors = last_error();
    }
    CloseHandle(write_end);
    if (null != INVALID_HANDLE_VALUE)
        CloseHandle(null);
    if (made) {
        char block[4096];
        DWORD got = 0;
        while (ReadFile(read_end, block, sizeof block, &got, nullptr) && got > 0)
            run.errors.append(block, got);
        // trelm writes its reports in text mode: each line ends in CR LF.
        std::string::size_type cr = 0;
        while ((cr = run.errors.find("\r\n", cr)) != std::string::npos)
            run.errors.erase(cr, 1);
        WaitForSingleObject(child.hProcess, INFINITE);
        DWORD status = 0;
        GetExitCodeProcess(child.hProcess, &status);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        run.started = true;
        run.exited = true;
        run.status = static_cast<int>(status);
    }
    CloseHandle(read_end);
    return run;
}

// Text mode is the one trelm reads in: no CR, and the file ends at Ctrl-Z.
FILE *open_file(const std::string &name, bool text)
{
    return _wfopen(wide_from(name).c_str(), text ? L"r" : L"rb");
}

FILE *create_file(const std::string &name)
{
    int fd = _wopen(wide_from(name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                    _S_IREAD | _S_IWRITE);
    FILE *out = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (fd >= 0 && !out)
        _close(fd);
    return out;
}

// FILETIME counts 100 ns from 1601.
static const long long filetime_1970 = 116444736000000000LL;

static FILETIME file_time_of(const file_time &t)
{
    unsigned long long ticks = static_cast<unsigned long long>(t.seconds * 10000000LL +
                                                               t.nanoseconds / 100 + filetime_1970);
    FILETIME f;
    f.dwLowDateTime = static_cast<DWORD>(ticks);
    f.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return f;
}

static file_time time_of(const FILETIME &f)
{
    long long ticks =
        static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) |
                               f.dwLowDateTime) -
        filetime_1970;
    file_time t;
    t.seconds = ticks / 10000000LL;
    t.nanoseconds = static_cast<long>(ticks % 10000000LL) * 100;
    return t;
}

bool touch_file(const std::string &name, const file_time &when, file_time &kept, int &error)
{
    HANDLE file = CreateFileW(wide_from(name).c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    FILETIME date = file_time_of(when);
    FILETIME got;
    bool done = file != INVALID_HANDLE_VALUE && SetFileTime(file, nullptr, nullptr, &date) &&
                GetFileTime(file, nullptr, nullptr, &got);
    error = done ? 0 : EIO;
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (done)
        kept = time_of(got);
    return done;
}

// Windows says little of a folder's permissions short of its access lists:
// the file operations themselves tell.
bool folder_writable(const std::string &)
{
    return true;
}

static std::string narrow_from(const std::wstring &wide)
{
    if (wide.empty())
        return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0], n,
                        nullptr, nullptr);
    return text;
}

// Upper case by the rules the file system compares names with (not a
// language's): names equal here are equal to CompareStringOrdinal when it
// ignores case.
std::string folded_name(const std::string &name)
{
    std::wstring wide = wide_from(name);
    if (wide.empty())
        return name;
    std::wstring upper(wide.size(), L'\0');
    int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                          static_cast<int>(wide.size()), &upper[0], static_cast<int>(upper.size()),
                          nullptr, nullptr, 0);
    if (n <= 0)
        return name;
    upper.resize(static_cast<std::size_t>(n));
    return narrow_from(upper);
}

// Opened without access, only to be known: a folder too, and a file that
// cannot be read.
bool identify_name(const std::string &name, file_id &id)
{
    HANDLE h = CreateFileW(wide_from(name).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool known = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (known)
        id = file_id(info.dwVolumeSerialNumber,
                     (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) |
                         info.nFileIndexLow);
    return known;
}

// The clock Windows dates files by: the system time as of the last tick.
file_time time_now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return time_of(now);
}

bool file_date(const std::string &name, file_time &date)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide_from(name).c_str(), GetFileExInfoStandard, &data))
        return false;
    date = time_of(data.ftLastWriteTime);
    return true;
}

// CreateProcessW takes 32,767 characters with the NUL that ends them.
std::size_t command_line_room(const std::string &trelm)
{
    const std::size_t limit = 32767 - 1;
    std::wstring line;
    append_quoted(line, wide_from(trelm));
    return limit > line.size() ? limit - line.size() : 0;
}

// The argument quoted as run_trelm quotes it, with the space before it.
std::size_t argument_size(const std::string &argument)
{
    std::wstring line;
    append_quoted(line, wide_from(argument));
    return line.size() + 1;
}
