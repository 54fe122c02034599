#include "platform/files/checked_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace platform::fsys {
namespace {

// The most links one open follows by hand, as the system does.
constexpr int MAX_STEPS = 40;

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

std::string join(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// The folder part of a location made by `join`.
std::string folder_of(const std::string& location) {
    const auto slash = location.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : location.substr(0, slash);
}

bool is_dot(const std::string& name) { return name.empty() || name == "." || name == ".."; }

// Whether the entry `entry` of the folder `folder` may have been planted by
// another user: the folder is sticky and anyone may write to it, and the
// entry belongs neither to us nor to the folder's owner. The kernel refuses
// to follow such a link, and to open such a file or FIFO for a create
// (protected_symlinks, protected_regular, protected_fifos); a link followed
// by hand or an open made through /proc/self/fd would never meet that rule,
// so it is applied here.
bool planted_by_another(int folder, const struct stat& entry) {
    struct stat dir {};
    if (::fstat(folder, &dir) != 0) return true;
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return shared && entry.st_uid != ::geteuid() && entry.st_uid != dir.st_uid;
}

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0; }

// What an open that reads or writes may reach: a regular file, or a folder.
// A FIFO, socket or device would block, never end or act on the machine.
CheckedStatus usable_kind(const struct stat& st, int flags) {
    if ((flags & O_PATH) != 0) return {};
    if ((flags & O_DIRECTORY) != 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return CheckedError::os(ENOTDIR);
    }
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
    return CheckedError::not_file_or_folder();
}

CheckedError last_error() { return CheckedError::os(errno); }

// A location that could not be read: the system's code.
CheckedError os_of(const base::Error& e) { return CheckedError::os(e.os_code); }

// Checks where `node` (held with O_PATH) is, then opens it with `flags`
// through the descriptor itself: the name it was reached by is not read
// again. The reopen never waits (a FIFO is refused before, and nothing
// else blocks an open); the descriptor handed out blocks as usual.
Checked<UniqueFd> reopen_checked(UniqueFd node, int flags, const LocationCheck& check) {
    const auto location = descriptor_location(node.get());
    if (!location) return os_of(location.error());
    if (!check(*location)) return CheckedError::refused();
    if ((flags & O_PATH) != 0) return node;
    struct stat st {};
    if (::fstat(node.get(), &st) != 0) return last_error();
    if (auto usable = usable_kind(st, flags); !usable) return std::move(usable).error();
    const std::string self = "/proc/self/fd/" + std::to_string(node.get());
    const int reopen = (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(::open(self.c_str(), reopen));
    if (!fd) return last_error();
    if ((flags & O_NONBLOCK) == 0) {
        const int now = ::fcntl(fd.get(), F_GETFL);
        if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) return last_error();
    }
    return fd;
}

Checked<UniqueFd> open_existing(const std::string& path, int flags, const LocationCheck& check) {
    UniqueFd node(::open(path.c_str(), O_PATH | O_CLOEXEC | (flags & (O_NOFOLLOW | O_DIRECTORY))));
    if (!node) return last_error();
    return reopen_checked(std::move(node), flags, check);
}

// Removes the entry `name` of `folder` when it is still the file `made`.
void unlink_made(int folder, const std::string& name, int made, int unlink_flags) {
    struct stat held {}, listed {};
    if (::fstat(made, &held) != 0 || ::fstatat(folder, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (held.st_dev == listed.st_dev && held.st_ino == listed.st_ino) ::unlinkat(folder, name.c_str(), unlink_flags);
}

// Judges a file or folder just made where it really landed: its folder may
// have been moved between the check and the create. One that landed in a
// refused place is removed again.
CheckedStatus check_landed(int folder, const std::string& name, int made, const LocationCheck& check,
                           int unlink_flags) {
    const auto landed = descriptor_location(made);
    if (landed && check(*landed)) return {};
    unlink_made(folder, name, made, unlink_flags);
    if (!landed) return os_of(landed.error());
    return CheckedError::refused();
}

// Creates `name` in the checked folder `parent` (a link standing there is
// never followed), then judges where it landed.
Checked<UniqueFd> create_in(ParentFolder& parent, int flags, unsigned mode, const LocationCheck& check) {
    UniqueFd made(::openat(parent.fd.get(), parent.name.c_str(), flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!made) return last_error();
    if (auto landed = check_landed(parent.fd.get(), parent.name, made.get(), check, 0); !landed) {
        return std::move(landed).error();
    }
    return made;
}

CheckedStatus make_folder(const std::string& path, unsigned mode, const LocationCheck& check) {
    auto parent = open_parent(path);
    if (!parent) return os_of(parent.error());
    if (is_dot(parent->name)) return CheckedError::os(EEXIST);
    if (!check(parent->location)) return CheckedError::refused();
    if (::mkdirat(parent->fd.get(), parent->name.c_str(), mode) != 0) return last_error();
    UniqueFd made(::openat(parent->fd.get(), parent->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made) return last_error();
    return check_landed(parent->fd.get(), parent->name, made.get(), check, AT_REMOVEDIR);
}

// `location` with the components of `rest` appended, "." dropped and ".."
// taking one away: where folders not made yet will lie.
std::string extend(std::string location, const std::vector<std::string>& rest) {
    for (const auto& c : rest) {
        if (c == ".") continue;
        if (c == "..") {
            location = folder_of(location);
        } else {
            location = join(location, c);
        }
    }
    return location;
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The folders one recursive mkdir made, each with the folder that holds it,
// so that a walk that ends refused leaves nothing behind.
class MadeFolders {
public:
    void add(UniqueFd parent, std::string name) { made_.emplace_back(std::move(parent), std::move(name)); }
    void remove_all() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::unlinkat(it->first.get(), it->second.c_str(), AT_REMOVEDIR);
    }

private:
    std::vector<std::pair<UniqueFd, std::string>> made_;
};

// Walks down `path` from the root, following links through the folders
// that exist; once one is missing, the place the last folder will have is
// judged, and the missing ones are made one inside the other without
// following any link. An existing folder at the end is judged where it is.
CheckedStatus make_folders(const std::string& path, unsigned mode, const LocationCheck& check) {
    const auto parts = split(path);
    UniqueFd fd(::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return last_error();
    MadeFolders made_here;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        const bool last = i + 1 == parts.size();
        UniqueFd next(::openat(fd.get(), name, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next && errno == ENOTDIR) return CheckedError::os(last ? EEXIST : ENOTDIR);
        if (!next && errno != ENOENT) return last_error();
        if (!next) {
            const auto here = descriptor_location(fd.get());
            if (!here) return os_of(here.error());
            if (!check(extend(*here, {parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end()}))) {
                // What this walk made was moved into a refused place.
                made_here.remove_all();
                return CheckedError::refused();
            }
            const bool made = ::mkdirat(fd.get(), name, mode) == 0;
            if (!made && errno != EEXIST) return last_error();
            next.reset(::openat(fd.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // Not a folder of ours: a link or file took the name meanwhile.
            if (!next) return CheckedError::os(made ? errno : EEXIST);
            if (made) made_here.add(std::move(fd), parts[i]);
        }
        fd = std::move(next);
    }
    const auto location = descriptor_location(fd.get());
    if (!location) return os_of(location.error());
    if (check(*location)) return {};
    // The folders were moved into a refused place while they were made.
    made_here.remove_all();
    return CheckedError::refused();
}

// Opens the entry `name` of the folder `fd` as a folder, never through a
// link; `leaf` when it is anything else (or gone meanwhile).
int enter(int fd, const std::string& name, UniqueFd& sub, bool& leaf) {
    sub.reset(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    leaf = !sub && (errno == ENOTDIR || errno == ELOOP || errno == ENOENT);
    return sub || leaf ? 0 : errno;
}

std::string below(const std::string& relative, const std::string& name) {
    return relative.empty() ? name : relative + "/" + name;
}

// Goes through everything below the folder `fd`, judging each entry; with
// `remove`, each entry goes once judged (a folder once emptied). Removal
// comes as a second walk that judges again, so that something moved in
// since the first look is not removed unchecked.
CheckedStatus walk_below(int fd, const std::string& location, const std::string& relative, bool remove,
                         const LocationCheck& check) {
    const auto names = list_names(fd);
    if (!names) return os_of(names.error());
    for (const auto& name : *names) {
        if (!check(join(location, name))) return CheckedError::refused(below(relative, name));
        UniqueFd sub;
        bool leaf = false;
        if (const int e = enter(fd, name, sub, leaf); e != 0) return CheckedError::os(e);
        if (!leaf) {
            auto walked = walk_below(sub.get(), join(location, name), below(relative, name), remove, check);
            if (!walked) return walked;
        }
        if (remove && ::unlinkat(fd, name.c_str(), leaf ? 0 : AT_REMOVEDIR) != 0 && errno != ENOENT) {
            return last_error();
        }
    }
    return {};
}

}  // namespace

base::Result<std::string> descriptor_location(int fd) {
    return read_link_at(AT_FDCWD, "/proc/self/fd/" + std::to_string(fd));
}

base::Result<ParentFolder> open_parent(const std::string& path) {
    if (has_nul(path)) return base::Error::os(EINVAL);
    ParentFolder out;
    std::string_view rest = path;
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    std::string folder;
    if (rest == "/") {
        folder = "/";
    } else if (slash == std::string_view::npos) {
        folder = ".";
        out.name = std::string(rest);
    } else {
        folder = slash == 0 ? "/" : std::string(rest.substr(0, slash));
        out.name = std::string(rest.substr(slash + 1));
    }
    out.fd.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.fd) return base::Error::last_os();
    auto real = descriptor_location(out.fd.get());
    if (!real) return std::move(real).error();
    out.location = out.name.empty() ? *real : join(*real, out.name);
    return out;
}

Checked<UniqueFd> open_checked(const std::string& path, int flags, unsigned mode, const LocationCheck& check) {
    if (has_nul(path)) return CheckedError::os(EINVAL);
    const bool create = (flags & O_CREAT) != 0;
    std::string current = path;
    for (int step = 0; step < MAX_STEPS; ++step) {
        auto held = open_parent(current);
        if (!held) return os_of(held.error());
        ParentFolder& parent = *held;
        if (is_dot(parent.name) || current.ends_with('/')) {
            // A folder's name (or a trailing slash) is never a file to create.
            if (create) return CheckedError::os(EISDIR);
            return open_existing(current, flags, check);
        }
        UniqueFd node(::openat(parent.fd.get(), parent.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!node) {
            if (errno != ENOENT || !create) return last_error();
            if (!check(parent.location)) return CheckedError::refused();
            auto made = create_in(parent, flags, mode, check);
            // Made by someone else meanwhile: look at it again.
            const bool raced = !made && made.error().kind == CheckedError::Kind::Os && made.error().os_code == EEXIST;
            if (raced && (flags & O_EXCL) == 0) continue;
            return made;
        }
        if (create && (flags & O_EXCL) != 0) return CheckedError::os(EEXIST);
        struct stat st {};
        if (::fstat(node.get(), &st) != 0) return last_error();
        const bool link = S_ISLNK(st.st_mode);
        if (link && (flags & O_NOFOLLOW) != 0) {
            if ((flags & O_PATH) == 0) return CheckedError::os(ELOOP);
            return reopen_checked(std::move(node), flags, check);
        }
        if ((link || (writes(flags) && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)))) &&
            planted_by_another(parent.fd.get(), st)) {
            return CheckedError::os(EACCES);
        }
        if (!link) return reopen_checked(std::move(node), flags & ~(O_CREAT | O_EXCL), check);
        const auto read = read_link_at(node.get(), "");
        if (!read) return os_of(read.error());
        const std::string& target = *read;
        if (target.empty()) return CheckedError::os(ENOENT);
        current = target.front() == '/' ? target : join(folder_of(parent.location), target);
    }
    return CheckedError::os(ELOOP);
}

CheckedStatus mkdir_checked(const std::string& path, unsigned mode, bool recursive, const LocationCheck& check) {
    if (has_nul(path)) return CheckedError::os(EINVAL);
    return recursive ? make_folders(path, mode, check) : make_folder(path, mode, check);
}

CheckedStatus remove_tree_checked(int parent, const std::string& name, const std::string& location,
                                  const LocationCheck& check) {
    UniqueFd root(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return last_error();
    for (const bool remove : {false, true}) {
        if (auto walked = walk_below(root.get(), location, "", remove, check); !walked) return walked;
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
    return {};
}

}  // namespace platform::fsys
