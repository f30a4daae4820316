// The scratch file "KWEBO.$$$", which trelm writes a section to before it
// takes the header's place, and which is also the lock that keeps runs
// sharing the current directory from working at the same time.  scratch.cpp
// is the one file that creates, commits or discards it.
//
// The calling sequence:
//
//   scratch_file scratch;
//   if (!create_scratch(scratch))       // made afresh and locked, after any
//       ...report...                    // run that owns the name is done
//   write_file(scratch.file(), ...);    // the section, and nothing else
//   commit_scratch(std::move(scratch), header);  // renamed over the header
//   // or: discard_scratch(std::move(scratch)), or the scratch goes out of
//   // scope: its name is removed first and its lock given up last.
//
// The states of a scratch_file:
//
//   - empty: holds no file (made so, moved from, committed or discarded);
//   - held: "KWEBO.$$$" created by this run with O_EXCL (CREATE_NEW), locked
//     through its second handle, written through its first;
//   - committed: renamed over the header, or copied beside it as
//     "<header>.trelm-new" and that renamed, then its lock given up;
//   - discarded: its name removed while the lock is held, then the lock
//     given up.
//
// On failure: create_scratch gives false and leaves whatever sits at the
// name as it was, unless it was a killed run's leftover, which it removes.
// commit_scratch gives the outcome below and always leaves the scratch
// file empty: on failure its name and any copy beside the header are
// removed (a name that cannot be removed stays, for the next run to take
// for a leftover), and the header keeps its old content.  discard_scratch
// gives false when the name could not be removed.  A name of the run's
// arguments is never removed, whatever name leads to it.
#pragma once

#include "os.hpp"

#include <utility>

// The open scratch file: its write handle, the handle that holds its lock
// while the first is closed, and its identity.  Moving it hands over both
// handles; the destructor discards the file.  Nothing else owns the
// scratch file.
class scratch_file
{
  public:
    scratch_file() noexcept = default;
    scratch_file(int file, int lock, const file_id &id) : file_(file), lock_(lock), id_(id)
    {
    }
    scratch_file(const scratch_file &) = delete;
    scratch_file &operator=(const scratch_file &) = delete;
    scratch_file(scratch_file &&other) noexcept
        : file_(std::exchange(other.file_, -1)), lock_(std::exchange(other.lock_, -1)),
          id_(std::move(other.id_))
    {
    }
    scratch_file &operator=(scratch_file &&other) noexcept;
    ~scratch_file();

    explicit operator bool() const
    {
        return file_ >= 0;
    }
    int file() const
    {
        return file_;
    }
    int lock() const
    {
        return lock_;
    }
    // Which file it is: that of the handles, whatever becomes of its name.
    const file_id &id() const
    {
        return id_;
    }

    // Gives up both handles to the caller, leaving this empty.
    [[nodiscard]] std::pair<int, int> release()
    {
        return {std::exchange(file_, -1), std::exchange(lock_, -1)};
    }

  private:
    int file_ = -1;
    int lock_ = -1; // -1 where the file system cannot lock
    file_id id_;
};

// Makes `scratch` this run's scratch file; false when it cannot be had.
[[nodiscard]] bool create_scratch(scratch_file &scratch);

// Removes the scratch file; false when its name could not be removed.
[[nodiscard]] bool discard_scratch(scratch_file &&scratch);

enum class commit_outcome { committed, scratch_unwritten, header_kept };

// Puts the scratch file, which must hold one, in the place of `to` in one
// step, so that `to` always holds its old or its new content; copies across
// file systems.
[[nodiscard]] commit_outcome commit_scratch(scratch_file &&scratch, const char *to);

// Removes a copy that a killed run left beside the header `header`, when
// one is there and trelm can tell that it made it, after waiting for a live
// run that copies there to finish.
void remove_leftover_copy(const char *header);

// The arguments of the run: no file found at one of trelm's names is
// removed when it is one of them, whatever name leads to it.
void protect_arguments(int count, char *const *arguments);
