// File-system steps on page paths that judge where they really land, at the
// moment they land there. A path is checked once as named, but any of its
// links may be swapped before the file is opened by that name again; so
// each step here first takes hold of what it will use (a descriptor), asks
// the check about that descriptor's real location, and only then moves a
// byte, creates, truncates or removes anything. Creation and removal happen
// inside a held folder (openat, mkdirat, unlinkat), never by a name that is
// resolved again.
//
// Every call succeeds or fails with a CheckedError: the errno of the failed
// step, a location the check refused, or something that is neither a
// regular file nor a folder. A path holding a NUL byte fails with EINVAL.
//
// The kernel's rules for sticky folders that anyone may write to (/tmp)
// hold here too, though links are followed by hand: a link there that
// belongs neither to us nor to the folder's owner is not followed, and such
// a regular file or FIFO is not opened for writing (EACCES). Every step of a
// path is walked by hand, so this holds for a link in the middle of a path
// as much as for one at its end; at most 40 links are followed per call
// (ELOOP past them). A file or
// folder made here is judged again where it landed, and removed when that
// place is refused.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/files/fd.h"
#include "platform/files/files.h"

namespace platform::fsys {

// Judges one location: an absolute path without links, "." or "..". False
// refuses the step that would reach it.
using LocationCheck = std::function<bool(const std::string& location)>;

// Why a checked step failed. Callers word a refusal and an unusable kind of
// file themselves, so these are kinds of their own and not errno values.
struct CheckedError {
    enum class Kind {
        Os,               // the system refused a step; `os_code` holds its errno
        Refused,          // the check refused a location
        NotFileOrFolder,  // an open that reads or writes reached a FIFO, socket or device
    };
    Kind kind = Kind::Os;
    int os_code = 0;
    // For a refusal inside remove_tree_checked: the refused entry's path
    // below the folder being removed.
    std::string refused_below;

    static CheckedError os(int code) { return {Kind::Os, code, {}}; }
    static CheckedError refused(std::string below = {}) { return {Kind::Refused, 0, std::move(below)}; }
    static CheckedError not_file_or_folder() { return {Kind::NotFileOrFolder, 0, {}}; }
};

template <class T>
using Checked = base::Result<T, CheckedError>;
using CheckedStatus = base::Result<void, CheckedError>;

// Where an open descriptor really is, as the system names it.
base::Result<std::string> descriptor_location(int fd);

// open(2) of `path` with `flags` and `mode`, links followed as open(2)
// follows them, checked before it is of any use: what the path reaches is
// first held without being opened for reading or writing, its location
// checked, and only then opened with `flags` (so a truncation, or the wait
// of a pipe, comes after the check); one that reads or writes must reach a
// regular file or a folder (NotFileOrFolder), and never waits to open.
// The last component's links are followed by hand (each judged by the
// sticky-folder rule above). A file that O_CREAT makes is created in
// its checked folder without following a link; a link standing in its place
// is followed by hand and its target judged in turn.
Checked<UniqueFd> open_checked(const std::string& path, int flags, unsigned mode, const LocationCheck& check);

// The folder that holds a path's last component, held with the links on the
// way to it followed by hand (each judged by the sticky-folder rule), and
// that component (not followed). `location` is where the
// component lies: the folder's real location joined with `name`. Trailing
// slashes are ignored; `name` is "." or ".." when the path ends so, and
// empty for "/".
struct ParentFolder {
    UniqueFd fd;
    std::string name;
    std::string location;
};
base::Result<ParentFolder> open_parent(const std::string& path);

// mkdir(2) of `path` inside its checked folder. With `recursive`, missing
// parents are made too: once the walk down the path meets the first missing
// folder, the place the asked folder will have is checked, and the rest are
// made one inside the other without following a link. An existing folder
// (checked where it is) is success.
CheckedStatus mkdir_checked(const std::string& path, unsigned mode, bool recursive, const LocationCheck& check);

// Empties and removes the folder `name` inside the folder `parent`, whose
// location is `location`. Every entry below it is checked first, and a
// refused one (its path below the folder in `refused_below`) leaves
// everything in place; links are removed, never followed.
CheckedStatus remove_tree_checked(int parent, const std::string& name, const std::string& location,
                                  const LocationCheck& check);

}  // namespace platform::fsys
