// The scratch file's whole life, and the copy that takes its place on
// another file system: created, committed or discarded here, and nowhere
// else.
#include "names.hpp"
#include "os.hpp"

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
        if (compare_named(argument_names[i], id) != other_file)
            return true;
    return false;
}

scratch_file &scratch_file::operator=(scratch_file &&other) noexcept
{
    if (this != &other) {
        discard_scratch(std::move(*this));
        file_ = std::exchange(other.file_, -1);
        lock_ = std::exchange(other.lock_, -1);
    }
    return *this;
}

scratch_file::~scratch_file()
{
    discard_scratch(std::move(*this));
}

// Creates `name` afresh and locks it, waiting for the owner of a file found
// there; only a leftover of a killed run is removed.
static create_outcome create_waiting(const char *name, int &file, int &lock)
{
    for (;;) {
        create_outcome outcome = create_locked(name, file, lock);
        if (outcome != name_taken || wait_for_found(name, is_argument) != found_gone)
            return outcome;
    }
}

bool create_scratch(scratch_file &scratch)
{
    int file;
    int lock;
    if (create_waiting(scratch_name, file, lock) != created)
        return false;
    scratch = scratch_file(file, lock);
    return true;
}

bool discard_scratch(scratch_file &&scratch)
{
    std::pair<int, int> handles = scratch.release();
    if (handles.first < 0)
        return true;
    close_file(handles.first);
    return remove_locked(scratch_name, handles.second);
}

// The copy of the scratch file that is renamed over `to` where the two are
// on different file systems, so that `to` still changes in one step.  It
// is locked like the scratch file, against runs from other directories
// copying to the same header, and it is on disk and closed before the
// rename, so a failure here always means that `to` kept its old content.
static bool copy_into_place(int scratch, const char *to)
{
    const unsigned attempts = 100;
    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
        bool shortened;
        std::string copy = copy_name_for(to, attempt, shortened);
        int out;
        int lock;
        // A name cut short may be anyone's: what sits there is left alone.
        create_outcome outcome = shortened ? create_locked(copy.c_str(), out, lock)
                                           : create_waiting(copy.c_str(), out, lock);
        if (outcome == name_taken && shortened)
            continue;
        if (outcome != created)
            return false;
        bool ok = copy_all(scratch, out) && sync_file(out);
        ok = close_file(out) && ok;
        bool other_volume;
        ok = ok && unmark_file(lock) && rename_over(copy.c_str(), to, other_volume);
        if (ok)
            close_file(lock);
        else
            remove_locked(copy.c_str(), lock);
        return ok;
    }
    return false;
}

commit_outcome commit_scratch(scratch_file &&scratch, const char *to)
{
    std::pair<int, int> handles = scratch.release();
    int lock = handles.second;
    // The lock's handle keeps the file open: the close that reports a lost
    // write is that of the handle written through.
    if (!close_file(handles.first)) {
        remove_locked(scratch_name, lock);
        return scratch_unwritten;
    }
    bool other_volume = false;
    if (unmark_file(lock) && rename_over(scratch_name, to, other_volume)) {
        close_file(lock);
        return committed;
    }
    bool copied = other_volume && copy_into_place(lock, to);
    // After a copy the scratch file must still go: a run leaves none of its
    // files behind, or says so.
    if (!remove_locked(scratch_name, lock))
        return copied ? scratch_unwritten : header_kept;
    return copied ? committed : header_kept;
}

void remove_leftover_copy(const char *header)
{
    // A name too long to be made is one that was cut short.
    wait_for_found((std::string(header) + copy_suffix).c_str(), is_argument);
}
