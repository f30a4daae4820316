// The scratch file's whole life, and the copy that takes its place on
// another file system: created, committed or discarded here, and nowhere
// else.
#include "scratch.hpp"
#include "names.hpp"

#include <cassert>
#include <string>

static int argument_count = 0;
static char *const *argument_names = nullptr;

void protect_arguments(int count, char *const *arguments)
{
    argument_count = count;
    argument_names = arguments;
}

// A file that cannot be told apart from an argument counts as one.
static bool is_argument(const file_id &id)
{
    for (int i = 0; i < argument_count; ++i)
        if (compare_named(argument_names[i], id) != file_identity::other)
            return true;
    return false;
}

scratch_file &scratch_file::operator=(scratch_file &&other) noexcept
{
    if (this != &other) {
        // Every path hands a held scratch file on before it is replaced:
        // this is only a safety net, with nobody left to tell.
        (void)discard_scratch(std::move(*this));
        file_ = std::exchange(other.file_, -1);
        lock_ = std::exchange(other.lock_, -1);
        id_ = other.id_;
    }
    return *this;
}

scratch_file::~scratch_file()
{
    (void)discard_scratch(std::move(*this)); // as above: a safety net
}

// Removes `name` when it still leads to the file that `lock` holds, and
// gives up the lock; false when the name could not be removed.
[[nodiscard]] static bool remove_locked(const char *name, int lock)
{
    bool removed = remove_held(name, lock);
    (void)close_file(lock); // never written through: nothing to lose
    return removed;
}

// Creates `name` afresh and locks it, waiting for the owner of a file found
// there; only a leftover of a killed run is removed.
static create_outcome create_waiting(const char *name, int &file, int &lock, file_id &id)
{
    for (;;) {
        create_outcome outcome = create_locked(name, file, lock, id);
        if (outcome != create_outcome::taken ||
            wait_for_found(name, is_argument) != found_outcome::gone)
            return outcome;
    }
}

bool create_scratch(scratch_file &scratch)
{
    int file;
    int lock;
    file_id id;
    if (create_waiting(scratch_name, file, lock, id) != create_outcome::created)
        return false;
    scratch = scratch_file(file, lock, id);
    return true;
}

bool discard_scratch(scratch_file &&scratch)
{
    std::pair<int, int> handles = scratch.release();
    if (handles.first < 0)
        return true;
    (void)close_file(handles.first); // the file goes: what it holds is not wanted
    return remove_locked(scratch_name, handles.second);
}

// The mark goes once the file is the header, through the handle that holds
// its lock, and the lock goes last.  A run killed before that leaves a marked
// header, whole: one killed before the rename would leave an unmarked file
// at trelm's name, which no run could remove.  A mark that stays is no
// reason to call a header that was put in place a failure.
static void take_off_mark(int lock)
{
    (void)unmark_file(lock);
    (void)close_file(lock); // never written through: nothing to lose
}

// Whether `name` still leads to the file that `lock` holds, so that a
// rename of `name` moves this run's own file and no other: a run that does
// not take the same lock (an older trelm) may have put its own there.
static bool still_own(int lock, const char *name)
{
    return still_named(lock, name) == file_identity::same;
}

// Renames this run's file at `from`, which `lock` holds, over `to`.  A
// rename that leaves the file at `from` did nothing, whatever it said:
// Wine's takes a `to` that is a link to `from` for `from` itself.
static bool rename_own(int lock, const char *from, const char *to, bool &other_volume)
{
    return rename_over(lock, from, to, other_volume) && !still_own(lock, from);
}

// The copy of the scratch file that is renamed over `to` where the two are
// on different file systems, so that `to` still changes in one step.  It
// is locked like the scratch file, against runs from other directories
// copying to the same header, and it is on disk and closed before the
// rename.  The scratch file's name goes before the rename too, under its
// lock, so that a name that cannot be removed is found while `to` still
// holds its old content: a failure always means the old header.  A run
// that takes the freed name meanwhile waits for the copy's lock before it
// opens the header (see remove_leftover_copy).  The scratch file's lock is
// given up last, whatever happens.
static commit_outcome copy_into_place(int scratch, const char *to)
{
    const unsigned attempts = 100;
    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
        bool shortened;
        std::string copy = copy_name_for(to, attempt, shortened);
        int out;
        int lock;
        file_id id;
        // A name cut short may be anyone's: what sits there is left alone.
        create_outcome created_copy = shortened ? create_locked(copy.c_str(), out, lock, id)
                                                : create_waiting(copy.c_str(), out, lock, id);
        if (created_copy == create_outcome::taken && shortened)
            continue;
        if (created_copy != create_outcome::created)
            break;
        bool ok = copy_all(scratch, out) && sync_file(out);
        ok = close_file(out) && ok && still_own(lock, copy.c_str());
        // On each failure below the run fails already: a name that cannot
        // be removed stays, for the next run to take for a leftover.
        if (ok && !remove_held(scratch_name, scratch)) {
            (void)remove_locked(copy.c_str(), lock);
            (void)close_file(scratch); // the lock's handle: nothing to lose
            return commit_outcome::scratch_unwritten;
        }
        bool other_volume;
        if (ok && rename_own(lock, copy.c_str(), to, other_volume)) {
            take_off_mark(lock);
            (void)close_file(scratch); // the lock's handle: nothing to lose
            return commit_outcome::committed;
        }
        (void)remove_locked(copy.c_str(), lock);
        break;
    }
    // No copy took the header's place: the scratch file goes all the same,
    // and whether its name could still be removed changes nothing of that.
    (void)remove_locked(scratch_name, scratch);
    return commit_outcome::header_kept;
}

commit_outcome commit_scratch(scratch_file &&scratch, const char *to)
{
    // An empty one would have the name removed without its lock.
    assert(scratch && "commit_scratch without a scratch file");
    if (!scratch)
        return commit_outcome::header_kept;
    std::pair<int, int> handles = scratch.release();
    int lock = handles.second;
    // Each failure below is the commit's outcome; whether the name could
    // still be removed changes nothing of it.
    // The lock's handle keeps the file open: the close that reports a lost
    // write is that of the handle written through.
    if (!close_file(handles.first)) {
        (void)remove_locked(scratch_name, lock);
        return commit_outcome::scratch_unwritten;
    }
    if (!still_own(lock, scratch_name)) {
        (void)remove_locked(scratch_name, lock);
        return commit_outcome::header_kept;
    }
    bool other_volume = false;
    if (rename_own(lock, scratch_name, to, other_volume)) {
        take_off_mark(lock);
        return commit_outcome::committed;
    }
    if (other_volume)
        return copy_into_place(lock, to);
    (void)remove_locked(scratch_name, lock);
    return commit_outcome::header_kept;
}

void remove_leftover_copy(const char *header)
{
    // A name too long to be made is one that was cut short.
    // A copy that stays is not this run's to remove: the commit makes one of
    // its own.
    (void)wait_for_found((std::string(header) + copy_suffix).c_str(), is_argument);
}
