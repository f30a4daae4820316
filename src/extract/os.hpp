// The few operations whose form depends on the operating system: how
// files are opened, told apart, locked, replaced and copied.  Each platform
// has one file, os_posix.cpp and os_windows.cpp, holding these functions in
// this order.  Files are handled through plain handles, -1 for none, and
// read_handle owns one that is only read: the scanner reads its own
// blocks, so a stream's buffer would only copy them once more.  Reads and
// writes go through the platform's text mode.  Names are UTF-8 on every
// platform; trelm-step names its files through the same functions.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

// What tells one file from another, whatever its names: device and inode,
// or volume serial number and file index on Windows (the file's final path
// standing in for a serial number that the volume does not have).
using file_id = std::pair<unsigned long long, unsigned long long>;

// A write to a closed pipe, or past a file size limit, must fail like any
// other write instead of ending the run: every argument is processed.  A
// closed stdin, stdout or stderr is opened on the null device first.
void prepare_process();

// The command-line arguments exactly as typed.  On Windows the C runtime's
// argv holds them in the ANSI code page, which loses or even rewrites what it
// cannot show, so they are taken again from the wide command line, in UTF-8,
// the form every other function here accepts.  Updates `argc` to match.
[[nodiscard]] char **program_arguments(int &argc, char **argv);

// The one owner of a handle of a file that is only read, with the file's
// identity as its open gave it: it is closed when the owner goes, and a
// close that fails there loses nothing.
class read_handle
{
  public:
    read_handle() = default;
    read_handle(int file, const file_id &id, bool identified)
        : file_(file), id_(id), identified_(identified)
    {
    }
    read_handle(const read_handle &) = delete;
    read_handle &operator=(const read_handle &) = delete;
    read_handle(read_handle &&other) noexcept
        : file_(std::exchange(other.file_, -1)), id_(std::move(other.id_)),
          identified_(other.identified_)
    {
    }
    read_handle &operator=(read_handle &&other) noexcept
    {
        std::swap(file_, other.file_);
        std::swap(id_, other.id_);
        std::swap(identified_, other.identified_);
        return *this;
    }
    ~read_handle();

    explicit operator bool() const
    {
        return file_ >= 0;
    }
    int get() const
    {
        return file_;
    }
    // Whether the file's identity could be told, and what it is.
    bool identified() const
    {
        return identified_;
    }
    const file_id &id() const
    {
        return id_;
    }

  private:
    int file_ = -1;
    file_id id_;
    bool identified_ = false;
};

// Tells whether `a` and `b` are two names of one file, compared
// case-insensitively where the file system ignores case.  Only the names
// are looked at.
[[nodiscard]] bool same_name(const char *a, const char *b);

#ifdef _WIN32
// The UTF-16 form of the UTF-8 `name` that the wide Windows API takes: its
// absolute \\?\ form where the name is too long for the plain one.  Empty
// when `name` is empty or no UTF-8: such a name names no file.
[[nodiscard]] std::wstring windows_name(const char *name);

// UTF-16 to UTF-8 (`length` units of `text`); false when `text` is no
// UTF-16, such as half of a surrogate pair.
[[nodiscard]] bool utf8_name(const wchar_t *text, std::size_t length, std::string &utf8);
#endif

// Gives the identity of the open `file`; false when it cannot be told.
[[nodiscard]] bool identify_file(int file, file_id &id);

// Gives the identity of the file that `name` leads to, links followed, a
// folder too; false when there is none or it cannot be told.
[[nodiscard]] bool identify_named(const char *name, file_id &id);

// Opens `name` for reading, only when it names a regular file (a FIFO or a
// device would hang or never end); gives none when it cannot.
[[nodiscard]] read_handle open_source(const char *name);

enum class file_identity { other, same, unknown };

// Whether `name` leads to the file of identity `id`.  A name that leads to
// no file (nothing there, or a link that ends nowhere) is another file; any
// other failure to look it up leaves it unknown.
[[nodiscard]] file_identity compare_named(const char *name, const file_id &id);

// Opens the existing header `name` for the comparison, only when it is a
// regular file that can be read; none otherwise.
[[nodiscard]] read_handle open_header(const char *name);

enum class create_outcome { created, taken, too_long, failed };

// Creates `name` afresh, for writing, with trelm's mark, and locks it:
// `file` is the handle to write through and `lock` a second one that holds
// the lock while the first is closed (-1 where the file system cannot
// lock), and `id` the file's identity.  Never opens what is already there,
// nor follows a link.
[[nodiscard]] create_outcome create_locked(const char *name, int &file, int &lock, file_id &id);

// Whether the name `name` itself (a link there, not what it leads to, as a
// rename or a removal of the name would take it) is the file whose lock
// `lock` holds: the lock belongs to the file, not to the name; unknown when
// that cannot be told.
[[nodiscard]] file_identity still_named(int lock, const char *name);

enum class found_outcome { gone, kept };

// Waits for the owner of what sits at `name` to finish with it, then
// removes it when it is still there and trelm can tell that it made it (a
// regular file, not reached through a link, with trelm's mark where the
// platform has one, for which `is_protected` says no).  gone when the name
// may be had now: nothing is there any more, or another run's turn came
// first; kept when what is there stays, or cannot be opened, locked or
// removed (a link that leads nowhere, a folder, another user's file): the
// wait always ends.  Never removes anything where the file system cannot
// lock.
[[nodiscard]] found_outcome wait_for_found(const char *name, bool (*is_protected)(const file_id &));

// Removes `name` when it still leads to the file that `lock` holds, and
// keeps the lock: the name goes first and the lock later, so that a run
// that gets the lock and still finds the name takes the file for a
// leftover.  The name is free at once, even while waiting runs hold the
// file open.  A file put at the name meanwhile is not this run's, and
// stays.  False when the name could not be removed.
[[nodiscard]] bool remove_held(const char *name, int lock);

// Takes trelm's mark off the file that `lock` holds, once it is a header: a
// header is no scratch file.
[[nodiscard]] bool unmark_file(int lock);

// The name of the copy beside `to`: "<to>.trelm-new", or, when that does
// not fit in a directory entry there, a fresh name for each `attempt`, of
// the header's name cut short; `shortened` says which.
[[nodiscard]] std::string copy_name_for(const char *to, unsigned attempt, bool &shortened);

// Renames the file at `from`, which `lock` holds, over `to` in one step;
// `other_volume` says that it failed because the two are on different file
// systems.
[[nodiscard]] bool rename_over(int lock, const char *from, const char *to, bool &other_volume);

// Copies all of the file `from` (a lock handle of the scratch file, read
// from its start without moving it) to the end of `to`.
[[nodiscard]] bool copy_all(int from, int to);

// Puts what was written to `file` on disk.
[[nodiscard]] bool sync_file(int file);

// Reads at most `size` bytes; gives the count, 0 at the end of the file, -1
// on a read error.  A count below `size` does not mean the end of the file.
[[nodiscard]] long read_file(int file, char *buffer, std::size_t size);

// Writes all `size` bytes; false when it cannot.
[[nodiscard]] bool write_file(int file, const char *data, std::size_t size);

// Where the next write to `file` goes: 0 when nothing was written to it.
[[nodiscard]] long long file_position(int file);

// False when the file could not be closed: written data may be lost.
[[nodiscard]] bool close_file(int file);

// Copies `size` bytes of `from`, starting `offset` bytes from its start as
// its reads count them, to the end of `to`, and leaves `from` where its next
// read would have been.  False on a read or write error, or when `from` ends
// early.
[[nodiscard]] bool copy_part(int from, long long offset, long long size, int to);

inline read_handle::~read_handle()
{
    if (file_ >= 0)
        (void)close_file(file_); // read only: nothing to lose
}
