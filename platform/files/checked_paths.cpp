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

// Checks where `node` (held with O_PATH) is, then opens it with `flags`
// through the descriptor itself: the name it was reached by is not read
// again.
int reopen_checked(UniqueFd node, int flags, const LocationCheck& check, UniqueFd& out) {
    std::string location;
    if (const int e = descriptor_location(node.get(), location); e != 0) return e;
    if (!check(location)) return REFUSED;
    if ((flags & O_PATH) != 0) {
        out = std::move(node);
        return 0;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(node.get());
    UniqueFd fd(::open(self.c_str(), (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC));
    if (!fd) return errno;
    out = std::move(fd);
    return 0;
}

int open_existing(const std::string& path, int flags, const LocationCheck& check, UniqueFd& out) {
    UniqueFd node(::open(path.c_str(), O_PATH | O_CLOEXEC | (flags & (O_NOFOLLOW | O_DIRECTORY))));
    if (!node) return errno;
    return reopen_checked(std::move(node), flags, check, out);
}

int make_folder(const std::string& path, unsigned mode, const LocationCheck& check) {
    ParentFolder parent;
    if (const int e = open_parent(path, parent); e != 0) return e;
    if (is_dot(parent.name)) return EEXIST;
    if (!check(parent.location)) return REFUSED;
    return ::mkdirat(parent.fd.get(), parent.name.c_str(), mode) == 0 ? 0 : errno;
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

// Walks down `path` from the root, following links through the folders
// that exist; once one is missing, the place the last folder will have is
// judged, and the missing ones are made one inside the other without
// following any link. An existing folder at the end is judged where it is.
int make_folders(const std::string& path, unsigned mode, const LocationCheck& check) {
    const auto parts = split(path);
    UniqueFd fd(::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        const bool last = i + 1 == parts.size();
        UniqueFd next(::openat(fd.get(), name, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next && errno == ENOTDIR) return last ? EEXIST : ENOTDIR;
        if (!next && errno != ENOENT) return errno;
        if (!next) {
            std::string here;
            if (const int e = descriptor_location(fd.get(), here); e != 0) return e;
            if (!check(extend(here, {parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end()}))) return REFUSED;
            const bool made = ::mkdirat(fd.get(), name, mode) == 0;
            if (!made && errno != EEXIST) return errno;
            next.reset(::openat(fd.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // Not a folder of ours: a link or file took the name meanwhile.
            if (!next) return made ? errno : EEXIST;
        }
        fd = std::move(next);
    }
    std::string location;
    if (const int e = descriptor_location(fd.get(), location); e != 0) return e;
    return check(location) ? 0 : REFUSED;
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
int walk_below(int fd, const std::string& location, const std::string& relative, bool remove,
               const LocationCheck& check, std::string& refused) {
    const auto names = list_names(fd);
    if (!names) return names.error().os_code;
    for (const auto& name : *names) {
        if (!check(join(location, name))) {
            refused = below(relative, name);
            return REFUSED;
        }
        UniqueFd sub;
        bool leaf = false;
        if (const int e = enter(fd, name, sub, leaf); e != 0) return e;
        if (!leaf) {
            const int e = walk_below(sub.get(), join(location, name), below(relative, name), remove, check, refused);
            if (e != 0) return e;
        }
        if (remove && ::unlinkat(fd, name.c_str(), leaf ? 0 : AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    }
    return 0;
}

}  // namespace

int descriptor_location(int fd, std::string& out) {
    auto location = read_link_at(AT_FDCWD, "/proc/self/fd/" + std::to_string(fd));
    if (!location) return location.error().os_code;
    out = std::move(*location);
    return 0;
}

int open_parent(const std::string& path, ParentFolder& out) {
    if (has_nul(path)) return EINVAL;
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
    if (!out.fd) return errno;
    std::string real;
    if (const int e = descriptor_location(out.fd.get(), real); e != 0) return e;
    out.location = out.name.empty() ? real : join(real, out.name);
    return 0;
}

int open_checked(const std::string& path, int flags, unsigned mode, const LocationCheck& check, UniqueFd& out) {
    if (has_nul(path)) return EINVAL;
    if ((flags & O_CREAT) == 0) return open_existing(path, flags, check, out);
    std::string current = path;
    for (int step = 0; step < MAX_STEPS; ++step) {
        ParentFolder parent;
        if (const int e = open_parent(current, parent); e != 0) return e;
        // A folder's name (or a trailing slash) is never a file to create.
        if (is_dot(parent.name) || current.ends_with('/')) return EISDIR;
        UniqueFd node(::openat(parent.fd.get(), parent.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!node) {
            if (errno != ENOENT) return errno;
            if (!check(parent.location)) return REFUSED;
            UniqueFd made(::openat(parent.fd.get(), parent.name.c_str(), flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (made) {
                out = std::move(made);
                return 0;
            }
            // Made by someone else meanwhile: look at it again.
            if (errno == EEXIST && (flags & O_EXCL) == 0) continue;
            return errno;
        }
        if ((flags & O_EXCL) != 0) return EEXIST;
        struct stat st {};
        if (::fstat(node.get(), &st) != 0) return errno;
        if (!S_ISLNK(st.st_mode)) return reopen_checked(std::move(node), flags & ~(O_CREAT | O_EXCL), check, out);
        const auto link = read_link_at(node.get(), "");
        if (!link) return link.error().os_code;
        const std::string& target = *link;
        if (target.empty()) return ENOENT;
        current = target.front() == '/' ? target : join(folder_of(parent.location), target);
    }
    return ELOOP;
}

int mkdir_checked(const std::string& path, unsigned mode, bool recursive, const LocationCheck& check) {
    if (has_nul(path)) return EINVAL;
    return recursive ? make_folders(path, mode, check) : make_folder(path, mode, check);
}

int remove_tree_checked(int parent, const std::string& name, const std::string& location,
                        const LocationCheck& check, std::string& refused) {
    UniqueFd root(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return errno;
    for (const bool remove : {false, true}) {
        if (const int e = walk_below(root.get(), location, "", remove, check, refused); e != 0) return e;
    }
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace platform::fsys
