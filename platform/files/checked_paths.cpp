#include "platform/files/checked_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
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

// Where a walk starts: the root for an absolute path, else the working folder.
UniqueFd walk_start(const std::string& path) {
    return UniqueFd(::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A walk down the folders of a path, one component at a time. Each step
// is held without following a link (O_PATH|O_NOFOLLOW); a link is read and
// its target walked in its place, from the root or from the folder that
// holds it, after the same sticky-folder rule as a last component. So no
// link anywhere on the path is followed by the kernel's own walk, which
// knows no such rule for links in the middle of a path. `links` is the
// budget of links one whole open may follow, shared by all its walks.
class FolderWalk {
public:
    FolderWalk(const std::string& path, int& links) : fd_(walk_start(path)), links_(links) {
        for (auto& name : split(path)) rest_.push_back({std::move(name), false});
    }

    bool started() const { return static_cast<bool>(fd_); }
    bool done() const { return rest_.empty(); }
    // Whether the next component is the last one left.
    bool at_last() const { return rest_.size() == 1; }
    // Whether the next component came from a link's target rather than
    // from the path as named.
    bool next_from_link() const { return !rest_.empty() && rest_.front().from_link; }
    const std::string& next() const { return rest_.front().name; }
    std::vector<std::string> rest() const {
        std::vector<std::string> out;
        for (const auto& part : rest_) out.push_back(part.name);
        return out;
    }
    int fd() const { return fd_.get(); }
    UniqueFd take() { return std::move(fd_); }
    // Moves into `folder`, the next component made and held by the caller.
    void enter(UniqueFd folder) {
        fd_ = std::move(folder);
        rest_.pop_front();
    }

    // Takes the next step: into a folder, or through a link. 0, or the
    // errno that stopped the walk where it stands (ENOTDIR for something
    // that is neither, EACCES for a planted link, ELOOP past the budget).
    int step() {
        const Part part = rest_.front();
        if (part.name == ".") {
            rest_.pop_front();
            return 0;
        }
        UniqueFd node(::openat(fd_.get(), part.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!node) return errno;
        struct stat st {};
        if (::fstat(node.get(), &st) != 0) return errno;
        if (S_ISDIR(st.st_mode)) {
            fd_ = std::move(node);
            rest_.pop_front();
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) return ENOTDIR;
        if (planted_by_another(fd_.get(), st)) return EACCES;
        if (--links_ < 0) return ELOOP;
        const auto target = read_link_at(node.get(), "");
        if (!target) return target.error().os_code;
        if (target->empty()) return ENOENT;
        rest_.pop_front();
        const auto parts = split(*target);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest_.push_front({*it, true});
        if (target->front() == '/') {
            fd_.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!fd_) return errno;
        }
        return 0;
    }

    // Walks to the end: the folder the whole path names.
    base::Result<UniqueFd> finish() {
        if (!fd_) return base::Error::last_os();
        while (!done()) {
            if (const int e = step(); e != 0) return base::Error::os(e);
        }
        return take();
    }

private:
    struct Part {
        std::string name;
        bool from_link;
    };
    UniqueFd fd_;
    std::deque<Part> rest_;
    int& links_;
};

base::Result<ParentFolder> open_parent_within(const std::string& path, int& links);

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

// A path that names a folder as such ("/", ".", "..", or a trailing
// slash): walked to its end, every link on it judged.
Checked<UniqueFd> open_existing(const std::string& path, int flags, int& links, const LocationCheck& check) {
    if (path.empty()) return CheckedError::os(ENOENT);
    auto node = FolderWalk(path, links).finish();
    if (!node) return os_of(node.error());
    return reopen_checked(std::move(*node), flags, check);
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
    int links = MAX_STEPS;
    auto parent = open_parent_within(path, links);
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
// that exist (each judged as any walk judges them); once one is missing,
// the place the last folder will have is judged, and the missing ones are
// made one inside the other without following any link. An existing folder
// at the end is judged where it is.
CheckedStatus make_folders(const std::string& path, unsigned mode, const LocationCheck& check) {
    int links = MAX_STEPS;
    FolderWalk walk(path, links);
    if (!walk.started()) return last_error();
    MadeFolders made_here;
    while (!walk.done()) {
        const bool last = walk.at_last();
        const int e = walk.step();
        if (e == ENOTDIR) return CheckedError::os(last ? EEXIST : ENOTDIR);
        if (e == 0) continue;
        if (e != ENOENT) return CheckedError::os(e);
        // A link that leads nowhere is not a folder to make through: its
        // own name is taken, as mkdir(2) finds it.
        if (walk.next_from_link()) return CheckedError::os(EEXIST);
        const auto here = descriptor_location(walk.fd());
        if (!here) return os_of(here.error());
        if (!check(extend(*here, walk.rest()))) {
            // What this walk made was moved into a refused place.
            made_here.remove_all();
            return CheckedError::refused();
        }
        const std::string name = walk.next();
        const bool made = ::mkdirat(walk.fd(), name.c_str(), mode) == 0;
        if (!made && errno != EEXIST) return last_error();
        UniqueFd next(::openat(walk.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Not a folder of ours: a link or file took the name meanwhile.
        if (!next) return CheckedError::os(made ? errno : EEXIST);
        UniqueFd parent(::fcntl(walk.fd(), F_DUPFD_CLOEXEC, 0));
        if (!parent) return last_error();
        if (made) made_here.add(std::move(parent), name);
        walk.enter(std::move(next));
    }
    const auto location = descriptor_location(walk.fd());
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

namespace {

base::Result<ParentFolder> open_parent_within(const std::string& path, int& links) {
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
    auto held = FolderWalk(folder, links).finish();
    if (!held) return std::move(held).error();
    out.fd = std::move(*held);
    auto real = descriptor_location(out.fd.get());
    if (!real) return std::move(real).error();
    out.location = out.name.empty() ? *real : join(*real, out.name);
    return out;
}

}  // namespace

base::Result<ParentFolder> open_parent(const std::string& path) {
    int links = MAX_STEPS;
    return open_parent_within(path, links);
}

Checked<UniqueFd> open_checked(const std::string& path, int flags, unsigned mode, const LocationCheck& check) {
    if (has_nul(path)) return CheckedError::os(EINVAL);
    const bool create = (flags & O_CREAT) != 0;
    std::string current = path;
    int links = MAX_STEPS;
    for (int step = 0; step < MAX_STEPS; ++step) {
        auto held = open_parent_within(current, links);
        if (!held) return os_of(held.error());
        ParentFolder& parent = *held;
        if (is_dot(parent.name) || current.ends_with('/')) {
            // A folder's name (or a trailing slash) is never a file to create.
            if (create) return CheckedError::os(EISDIR);
            return open_existing(current, flags, links, check);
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
        if (--links < 0) return CheckedError::os(ELOOP);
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
