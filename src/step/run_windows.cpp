// Running trelm, and the few file questions whose form depends on the
// operating system: Windows.  Names arrive in UTF-8 and go to Windows in
// UTF-16, long ones in their \\?\ form, by trelm's own names layer
// (windows_name in os_windows.cpp).
#include "files.hpp"
#include "run.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>

// A file's name for the wide API; empty (no file) for one that is no UTF-8.
static std::wstring wide_from(const std::string &name)
{
    return windows_name(name.c_str());
}

// A command-line argument or a part of a name, UTF-8 to UTF-16 as it is:
// no \\?\ form; false when it is no UTF-8.
static bool wide_text(const std::string &text, std::wstring &wide)
{
    wide.clear();
    if (text.empty())
        return true;
    if (text.size() > 0x7fffffff)
        return false;
    int size = static_cast<int>(text.size());
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (n <= 0)
        return false;
    wide.assign(static_cast<std::size_t>(n), L'\0');
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, &wide[0], n) == n;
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

// Closes a handle that was only read from, or handed to the child: a close
// that fails there loses nothing.
static void close_handle(HANDLE h)
{
    if (h && h != INVALID_HANDLE_VALUE)
        (void)CloseHandle(h);
}

trelm_run run_trelm(const std::string &trelm, const std::string &folder,
                    const std::vector<std::string> &files)
{
    trelm_run run;
    std::wstring line;
    std::wstring arg;
    // A name that is no UTF-8 gets the system's own words for it.
    if (!wide_text(trelm, arg)) {
        run.errors = last_error();
        return run;
    }
    append_quoted(line, arg);
    for (const std::string &f : files) {
        if (!wide_text(f, arg)) {
            run.errors = last_error();
            return run;
        }
        append_quoted(line, arg);
    }
    // The current folder is named as it is: CreateProcessW takes no \\?\ form.
    std::wstring dir;
    if (!wide_text(folder, dir)) {
        run.errors = last_error();
        return run;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        run.errors = last_error();
        return run;
    }
    if (!SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) {
        run.errors = last_error();
        close_handle(read_end);
        close_handle(write_end);
        return run;
    }
    HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    if (null == INVALID_HANDLE_VALUE) {
        run.errors = last_error();
        close_handle(read_end);
        close_handle(write_end);
        return run;
    }
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = null;
    start.hStdError = write_end;
    PROCESS_INFORMATION child{};
    BOOL made = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                               dir.empty() ? nullptr : dir.c_str(), &start, &child);
    if (!made) {
        DWORD e = GetLastError();
        run.missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
        run.errors = last_error();
    }
    close_handle(write_end);
    close_handle(null);
    if (made) {
        char block[4096];
        DWORD read_error = ERROR_SUCCESS;
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(read_end, block, sizeof block, &got, nullptr)) {
                read_error = GetLastError();
                break;
            }
            if (got == 0)
                break;
            run.errors.append(block, got);
        }
        // trelm writes its reports in text mode: each line ends in CR LF.
        std::string::size_type cr = 0;
        while ((cr = run.errors.find("\r\n", cr)) != std::string::npos)
            run.errors.erase(cr, 1);
        DWORD status = 0;
        // A run whose end or status cannot be had is no run that passed.
        if (WaitForSingleObject(child.hProcess, INFINITE) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(child.hProcess, &status)) {
            run.errors = last_error();
        } else if (read_error != ERROR_BROKEN_PIPE && read_error != ERROR_SUCCESS) {
            SetLastError(read_error);
            run.errors = last_error();
        } else {
            run.started = true;
            run.exited = true;
            run.status = static_cast<int>(status);
        }
        close_handle(child.hThread);
        close_handle(child.hProcess);
    }
    close_handle(read_end);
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

// Upper case by the rules the file system compares names with (not a
// language's): names equal here are equal to CompareStringOrdinal when it
// ignores case.
std::string folded_name(const std::string &name)
{
    std::wstring wide;
    if (!wide_text(name, wide) || wide.empty())
        return name;
    std::wstring upper(wide.size(), L'\0');
    int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                          static_cast<int>(wide.size()), &upper[0], static_cast<int>(upper.size()),
                          nullptr, nullptr, 0);
    if (n <= 0)
        return name;
    upper.resize(static_cast<std::size_t>(n));
    std::string folded;
    return utf8_name(upper.data(), upper.size(), folded) ? folded : name;
}

bool identify_name(const std::string &name, file_id &id)
{
    return identify_named(name.c_str(), id);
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
