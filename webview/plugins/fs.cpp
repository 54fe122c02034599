#include "webview/plugins/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "base/os_error.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "platform/files/checked_paths.h"
#include "platform/files/fd.h"
#include "platform/files/file_system.h"
#include "webview/base_dirs.h"
#include "webview/command_args.h"
#include "platform/process/runtime.h"
#include "platform/net/url.h"

namespace fw {
namespace {

namespace stdfs = std::filesystem;
using base::json::Json;
using base::json::OrderedJson;
using Path = stdfs::path;

InvokeResponse ok(OrderedJson value) { return InvokeResponse{true, std::move(value)}; }
InvokeResponse fail(std::string text) { return InvokeResponse{false, OrderedJson(std::move(text))}; }

// Bytes as the pages receive them, written straight as JSON text: a file's
// content can be large.
InvokeResponse bytes_answer(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 4 + 2);
    text += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += ',';
        fmt::format_to(std::back_inserter(text), "{}", static_cast<unsigned char>(bytes[i]));
    }
    text += ']';
    InvokeResponse out;
    out.raw_value = std::move(text);
    return out;
}

std::string with_error(std::string_view what, const Path& path, int errnum) {
    return fmt::format("{} {} with error: {}", what, path.string(), base::os_error_text(errnum));
}

std::string forbidden(const Path& path) { return "forbidden path: " + path.string(); }

// The text of a failed checked step on the path the call named: a refused
// location reads like a refused path, and a FIFO, socket or device is named
// for what it is in the command's own text.
std::string step_error(std::string_view what, const Path& path, int result) {
    if (result == platform::fsys::REFUSED) return forbidden(path);
    if (result == platform::fsys::NOT_FILE_OR_FOLDER) {
        return fmt::format("{} {} with error: not a regular file or folder", what, path.string());
    }
    return with_error(what, path, result);
}

// ---------------------------------------------------------------- arguments

// A whole number that is not negative, however the reader stored it.
std::optional<std::uint64_t> as_unsigned(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Reads the arguments of one call; every fault is the framework's
// "invalid args" text for the key at fault.
class Args {
public:
    Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

    base::Result<std::string> text(std::string_view key) const {
        const Json* v = member(key);
        if (v == nullptr) return bad(key, missing_key(command_, key));
        if (!v->is_string()) return bad(key, type_mismatch(*v, "a string"));
        return v->get<std::string>();
    }

    base::Result<ResourceId> rid() const {
        const Json* v = member("rid");
        if (v == nullptr) return bad("rid", missing_key(command_, "rid"));
        if (const auto n = as_unsigned(*v); n && *n <= UINT32_MAX) return static_cast<ResourceId>(*n);
        if (v->is_number_integer()) {
            return bad("rid", fmt::format("invalid value: integer `{}`, expected u32", base::json::dump(*v)));
        }
        return bad("rid", type_mismatch(*v, "u32"));
    }

    // Raw bytes or an array of numbers 0..255.
    base::Result<std::string> bytes(std::string_view key) const {
        const Json* v = member(key);
        if (v == nullptr) return bad(key, missing_key(command_, key));
        auto read = page_bytes(*v);
        if (!read) return bad(key, read.error());
        return read;
    }

    // The `options` object; an empty one when absent or null.
    base::Result<Json> options() const {
        const Json* v = member("options");
        if (v == nullptr || v->is_null()) return Json::object();
        if (!v->is_object()) return bad("options", type_mismatch(*v, "a map"));
        return *v;
    }

    std::string_view command() const { return command_; }

    base::Err bad(std::string_view key, std::string_view reason) const {
        return base::err(invalid_args(command_, key, reason));
    }

private:
    const Json* member(std::string_view key) const {
        return args_.is_object() ? base::json::member(args_, key) : nullptr;
    }

    std::string_view command_;
    const Json& args_;
};

// The members of an options object that the commands read.
struct Options {
    std::optional<BaseDirectory> base_dir;
    std::optional<bool> read, write, append, truncate, create, create_new, recursive;
    std::optional<unsigned> mode;
};

base::Result<Options> read_options(const Json& object, std::string_view command) {
    Options out;
    const auto bad = [&](std::string_view reason) { return base::err(invalid_args(command, "options", reason)); };
    const auto flag = [&](const char* key, std::optional<bool>& slot) -> base::Status {
        const Json* v = base::json::member(object, key);
        if (v == nullptr || v->is_null()) return {};
        if (!v->is_boolean()) return bad(type_mismatch(*v, "a boolean"));
        slot = v->get<bool>();
        return {};
    };
    for (auto [key, slot] : {std::pair{"read", &out.read}, {"write", &out.write}, {"append", &out.append},
                             {"truncate", &out.truncate}, {"create", &out.create}, {"createNew", &out.create_new},
                             {"recursive", &out.recursive}}) {
        if (auto st = flag(key, *slot); !st) return base::err(st.error());
    }
    if (const Json* v = base::json::member(object, "mode"); v && !v->is_null()) {
        const auto n = as_unsigned(*v);
        if (!n || *n > UINT32_MAX) return bad(type_mismatch(*v, "u32"));
        out.mode = static_cast<unsigned>(*n);
    }
    if (const Json* v = base::json::member(object, "baseDir"); v && !v->is_null()) {
        const bool number = v->is_number_integer() || v->is_number_unsigned();
        const auto dir = number ? base_directory_from_number(v->get<long long>()) : std::nullopt;
        if (!dir) {
            return bad(number ? fmt::format("invalid value: integer `{}`, expected a base directory from 1 to 23",
                                            base::json::dump(*v))
                              : type_mismatch(*v, "a base directory number"));
        }
        out.base_dir = dir;
    }
    return out;
}

// ---------------------------------------------------------------- paths

bool has_url_scheme(std::string_view text) {
    const auto colon = text.find(':');
    // One letter before the colon is a drive, not a scheme.
    if (colon == std::string_view::npos || colon < 2 || !g_ascii_isalpha(text[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

base::Result<Path> local_path(const std::string& text) {
    if (!has_url_scheme(text)) return Path(text);
    if (auto path = platform::url::file_url_to_path(text)) return *path;
    return base::err(fmt::format("invalid path URL: {}", text));
}

// What a command needs to reach its files.
struct Context {
    std::shared_ptr<const FsPlugin::PathScope> scope;
    const Invocation& call;

    FsPlugin::FolderLookup folders() const {
        auto app = call.app;
        return [app](std::string_view variable) -> std::optional<Path> {
            const auto dir = base_directory_from_variable(variable);
            if (!app || !dir) return std::nullopt;
            auto path = resolve_base_dir(*app, *dir);
            if (!path) return std::nullopt;
            return *path;
        };
    }

    // The path a call names, with its base folder, once the scopes allow it.
    base::Result<Path> allowed(const std::string& text, const Options& options) const {
        auto path = local_path(text);
        if (!path) return path;
        if (path->native().find('\0') != std::string::npos) return base::err(base::os_error_text(EINVAL));
        if (options.base_dir) {
            if (!call.app) return base::err("unknown path");
            auto base = resolve_base_dir(*call.app, *options.base_dir);
            if (!base) return base::err(base.error());
            *path = *base / *path;
        }
        return check(*path);
    }

    base::Result<Path> check(const Path& path) const {
        if (!*scope) return base::err(forbidden(path));
        if (auto st = (*scope)(call.scopes, path, FsPlugin::PathForm::Named, folders()); !st) {
            return base::err(st.error());
        }
        return path;
    }

    // Judges where a step really lands, as the scopes judge a named path.
    platform::fsys::LocationCheck location_check() const {
        return [scope = scope, scopes = call.scopes, folders = folders()](const std::string& location) {
            return *scope && (*scope)(scopes, location, FsPlugin::PathForm::Location, folders).ok();
        };
    }

    ResourceTable* resources() const { return call.app ? call.app->resources() : nullptr; }
};

// `path` and `options` of a path command, the path allowed by the scopes.
struct PathCall {
    Path path;
    Options options;
};

base::Result<PathCall> path_call(const Context& ctx, std::string_view command) {
    const Args args(command, ctx.call.args);
    auto text = args.text("path");
    if (!text) return base::err(text.error());
    auto object = args.options();
    if (!object) return base::err(object.error());
    auto options = read_options(*object, command);
    if (!options) return base::err(options.error());
    auto path = ctx.allowed(*text, *options);
    if (!path) return base::err(path.error());
    return PathCall{std::move(*path), *options};
}

// ---------------------------------------------------------------- files

// A file opened by a page.
class OpenFile : public Resource {
public:
    explicit OpenFile(platform::UniqueFd fd) : fd_(std::move(fd)) {}

    // Writes all of `bytes`; the count written, or the system's error text.
    base::Result<std::size_t> write(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return base::err(base::last_os_error());
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

private:
    std::mutex mutex_;
    platform::UniqueFd fd_;
};

// The lines of a text file, one per call, without their "\n" or "\r\n".
class LineReader : public Resource {
public:
    explicit LineReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}

    // The next line's bytes; none at the end.
    base::Result<std::optional<std::string>> next() {
        std::lock_guard lock(mutex_);
        for (;;) {
            if (const auto nl = buffer_.find('\n', start_); nl != std::string::npos) {
                std::string line = buffer_.substr(start_, nl - start_);
                start_ = nl + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return std::optional<std::string>(std::move(line));
            }
            if (at_end_) {
                if (start_ == buffer_.size()) return std::optional<std::string>();
                std::string line = buffer_.substr(start_);
                start_ = buffer_.size();
                return std::optional<std::string>(std::move(line));
            }
            buffer_.erase(0, start_);
            start_ = 0;
            char chunk[65536];
            const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                return base::err(base::last_os_error());
            }
            if (n == 0) at_end_ = true;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    std::mutex mutex_;
    platform::UniqueFd fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool at_end_ = false;
};

// The open(2) flags of the framework's open options, with its rules for
// combinations that make no sense (EINVAL).
base::Result<int> open_flags(const Options& o) {
    const bool read = o.read.value_or(true), write = o.write.value_or(false), append = o.append.value_or(false);
    const bool truncate = o.truncate.value_or(false), create = o.create.value_or(false);
    const bool create_new = o.create_new.value_or(false);
    int flags = 0;
    if (append) {
        flags = (read ? O_RDWR : O_WRONLY) | O_APPEND;
    } else if (write) {
        flags = read ? O_RDWR : O_WRONLY;
    } else if (read) {
        flags = O_RDONLY;
    } else {
        return base::err(base::os_error_text(EINVAL));
    }
    if (!write && !append && (truncate || create || create_new)) return base::err(base::os_error_text(EINVAL));
    if (append && truncate && !create_new) return base::err(base::os_error_text(EINVAL));
    if (create_new) {
        flags |= O_CREAT | O_EXCL;
    } else {
        if (create) flags |= O_CREAT;
        if (truncate) flags |= O_TRUNC;
    }
    return flags | O_CLOEXEC;
}

base::Result<platform::UniqueFd> open_file(const Context& ctx, const Path& path, const Options& options) {
    const auto flags = open_flags(options);
    if (!flags) return base::err(fmt::format("failed to open file at path: {} with error: {}", path.string(),
                                             flags.error()));
    platform::UniqueFd fd;
    const int e = platform::fsys::open_checked(path, *flags, options.mode.value_or(0666), ctx.location_check(), fd);
    if (e != 0) return base::err(step_error("failed to open file at path:", path, e));
    return fd;
}

Options read_only(Options options) {
    options.read = true;
    options.write = options.append = options.truncate = options.create = options.create_new = false;
    return options;
}

std::optional<std::uint64_t> millis(const struct statx_timestamp& t, bool known) {
    if (!known || t.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

OrderedJson or_null(std::optional<std::uint64_t> v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

OrderedJson file_info(const struct statx& sx) {
    const mode_t mode = sx.stx_mode;
    OrderedJson out = OrderedJson::object();
    out["isFile"] = S_ISREG(mode);
    out["isDirectory"] = S_ISDIR(mode);
    out["isSymlink"] = S_ISLNK(mode);
    out["size"] = sx.stx_size;
    out["mtime"] = or_null(millis(sx.stx_mtime, sx.stx_mask & STATX_MTIME));
    out["atime"] = or_null(millis(sx.stx_atime, sx.stx_mask & STATX_ATIME));
    out["birthtime"] = or_null(millis(sx.stx_btime, sx.stx_mask & STATX_BTIME));
    out["readonly"] = (mode & 0222) == 0;
    out["fileAttributes"] = nullptr;
    out["dev"] = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    out["ino"] = sx.stx_ino;
    out["mode"] = static_cast<std::uint32_t>(mode);
    out["nlink"] = sx.stx_nlink;
    out["uid"] = sx.stx_uid;
    out["gid"] = sx.stx_gid;
    out["rdev"] = static_cast<std::uint64_t>(makedev(sx.stx_rdev_major, sx.stx_rdev_minor));
    out["blksize"] = sx.stx_blksize;
    out["blocks"] = sx.stx_blocks;
    return out;
}

// ---------------------------------------------------------------- commands

InvokeResponse exists_command(const Context& ctx) {
    auto c = path_call(ctx, "exists");
    if (!c) return fail(c.error());
    platform::UniqueFd held;
    const int e = platform::fsys::open_checked(c->path, O_PATH, 0, ctx.location_check(), held);
    if (e == platform::fsys::REFUSED) return fail(forbidden(c->path));
    return ok(e == 0);
}

InvokeResponse mkdir_command(const Context& ctx) {
    auto c = path_call(ctx, "mkdir");
    if (!c) return fail(c.error());
    const int e = platform::fsys::mkdir_checked(c->path, c->options.mode.value_or(0777),
                                                c->options.recursive.value_or(false), ctx.location_check());
    if (e != 0) return fail(step_error("failed to create directory at path:", c->path, e));
    return ok(nullptr);
}

InvokeResponse open_command(const Context& ctx) {
    auto c = path_call(ctx, "open");
    if (!c) return fail(c.error());
    auto fd = open_file(ctx, c->path, c->options);
    if (!fd) return fail(fd.error());
    ResourceTable* table = ctx.resources();
    if (!table) return fail("the calling window is unknown");
    return ok(table->add(ctx.call.window, std::make_shared<OpenFile>(std::move(*fd))));
}

InvokeResponse write_command(const Context& ctx) {
    const Args args("write", ctx.call.args);
    auto rid = args.rid();
    if (!rid) return fail(rid.error());
    auto data = args.bytes("data");
    if (!data) return fail(data.error());
    ResourceTable* table = ctx.resources();
    if (!table) return fail(ResourceTable::invalid(*rid));
    auto file = table->get<OpenFile>(ctx.call.window, *rid);
    if (!file) return fail(file.error());
    auto written = (*file)->write(*data);
    if (!written) return fail(written.error());
    return ok(*written);
}

InvokeResponse read_dir_command(const Context& ctx) {
    auto c = path_call(ctx, "read_dir");
    if (!c) return fail(c.error());
    const std::string_view what = "failed to read directory at path:";
    platform::UniqueFd dir;
    std::vector<std::string> names;
    int e = platform::fsys::open_checked(c->path, O_RDONLY | O_DIRECTORY, 0, ctx.location_check(), dir);
    if (e == 0) e = platform::fsys::list_names(dir.get(), names);
    if (e != 0) return fail(step_error(what, c->path, e));
    OrderedJson entries = OrderedJson::array();
    for (const auto& name : names) {
        struct stat own {}, target {};
        const bool listed = ::fstatat(dir.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0;
        // A dangling link is neither file nor folder.
        const bool reached = ::fstatat(dir.get(), name.c_str(), &target, 0) == 0;
        OrderedJson entry = OrderedJson::object();
        entry["name"] = base::utf8::decode_lossy(name);
        entry["isDirectory"] = reached && S_ISDIR(target.st_mode);
        entry["isFile"] = reached && S_ISREG(target.st_mode);
        entry["isSymlink"] = listed && S_ISLNK(own.st_mode);
        entries.push_back(std::move(entry));
    }
    return ok(std::move(entries));
}

InvokeResponse read_file(const Context& ctx, std::string_view command) {
    auto c = path_call(ctx, command);
    if (!c) return fail(c.error());
    const std::string_view what = "failed to read file at path:";
    platform::UniqueFd fd;
    std::string bytes;
    int e = platform::fsys::open_checked(c->path, O_RDONLY, 0, ctx.location_check(), fd);
    if (e == 0) e = platform::fsys::read_rest(fd.get(), bytes);
    if (e != 0) return fail(step_error(what, c->path, e));
    return bytes_answer(bytes);
}

InvokeResponse read_text_file_lines_command(const Context& ctx) {
    auto c = path_call(ctx, "read_text_file_lines");
    if (!c) return fail(c.error());
    auto fd = open_file(ctx, c->path, read_only(c->options));
    if (!fd) return fail(fd.error());
    ResourceTable* table = ctx.resources();
    if (!table) return fail("the calling window is unknown");
    return ok(table->add(ctx.call.window, std::make_shared<LineReader>(std::move(*fd))));
}

InvokeResponse read_text_file_lines_next_command(const Context& ctx) {
    const Args args("read_text_file_lines_next", ctx.call.args);
    auto rid = args.rid();
    if (!rid) return fail(rid.error());
    ResourceTable* table = ctx.resources();
    if (!table) return fail(ResourceTable::invalid(*rid));
    auto reader = table->get<LineReader>(ctx.call.window, *rid);
    if (!reader) return fail(reader.error());
    auto line = (*reader)->next();
    if (!line) return fail(line.error());
    // The last byte says whether the lines are over (1) or not (0).
    if (!*line) {
        (void)table->close(ctx.call.window, *rid);
        return bytes_answer(std::string(1, '\1'));
    }
    std::string out = std::move(**line);
    out += '\0';
    return bytes_answer(out);
}

// Whoever may remove a folder with everything in it must be allowed every
// file and folder in it: a folder the scopes deny inside an allowed one
// stays whole. Links are removed, not followed.
InvokeResponse remove_command(const Context& ctx) {
    auto c = path_call(ctx, "remove");
    if (!c) return fail(c.error());
    const auto check = ctx.location_check();
    platform::fsys::ParentFolder parent;
    struct stat st {};
    int e = platform::fsys::open_parent(c->path, parent);
    if (e == 0 && ::fstatat(parent.fd.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) e = errno;
    if (e != 0) return fail(with_error("failed to get metadata of path:", c->path, e));
    if (parent.name.empty() || parent.name == "." || parent.name == "..") {
        return fail(with_error("failed to remove path:", c->path, EINVAL));
    }
    if (!check(parent.location)) return fail(forbidden(c->path));
    const int dir = parent.fd.get();
    const char* name = parent.name.c_str();
    std::string refused;
    if (S_ISDIR(st.st_mode) && c->options.recursive.value_or(false)) {
        e = platform::fsys::remove_tree_checked(dir, parent.name, parent.location, check, refused);
        if (e == platform::fsys::REFUSED) return fail(forbidden(c->path / refused));
    } else if (::unlinkat(dir, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
        e = errno;
    }
    if (e != 0) return fail(with_error("failed to remove path:", c->path, e));
    return ok(nullptr);
}

InvokeResponse stat_command(const Context& ctx) {
    auto c = path_call(ctx, "stat");
    if (!c) return fail(c.error());
    platform::UniqueFd held;
    struct statx sx {};
    int e = platform::fsys::open_checked(c->path, O_PATH, 0, ctx.location_check(), held);
    if (e == 0 && ::statx(held.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) e = errno;
    if (e != 0) return fail(step_error("failed to get metadata of path:", c->path, e));
    return ok(file_info(sx));
}

// The body is the bytes; the path and options come in the headers.
InvokeResponse write_file_command(const Context& ctx) {
    const auto& call = ctx.call;
    std::string data;
    if (call.args.is_binary()) {
        data.assign(call.args.get_binary().begin(), call.args.get_binary().end());
    } else {
        const Json body = Json{{"data", call.args}};
        auto bytes = Args("write_file", body).bytes("data");
        if (!call.args.is_array() || !bytes) return fail("unexpected invoke body");
        data = std::move(*bytes);
    }
    const auto header = call.headers.find("path");
    if (header == call.headers.end()) return fail("missing file path");
    gsize length = 0;
    GBytes* decoded = g_uri_unescape_bytes(header->second.c_str(), header->second.size(), nullptr, nullptr);
    if (decoded == nullptr) return fail(invalid_args("write_file", "path", "the path is not percent-encoded"));
    const auto* raw = static_cast<const char*>(g_bytes_get_data(decoded, &length));
    const std::string text(raw ? raw : "", length);
    g_bytes_unref(decoded);

    Json object = Json::object();
    if (const auto opts = call.headers.find("options"); opts != call.headers.end() && opts->second != "null") {
        auto parsed = base::json::parse(opts->second);
        if (!parsed || !parsed->is_object()) {
            return fail(invalid_args("write_file", "options", parsed ? type_mismatch(*parsed, "a map") : parsed.error()));
        }
        object = std::move(*parsed);
    }
    auto given = read_options(object, "write_file");
    if (!given) return fail(given.error());
    const bool append = given->append.value_or(false), create_new = given->create_new.value_or(false);
    Options options = *given;
    options.read = false;
    options.write = true;
    options.append = append;
    options.truncate = !append;
    options.create_new = create_new;
    options.create = given->create.value_or(!create_new);

    auto path = ctx.allowed(text, options);
    if (!path) return fail(path.error());
    auto fd = open_file(ctx, *path, options);
    if (!fd) return fail(fd.error());
    OpenFile file(std::move(*fd));
    if (auto written = file.write(data); !written) {
        return fail(fmt::format("failed to write bytes to file at path: {} with error: {}", path->string(),
                                written.error()));
    }
    return ok(nullptr);
}

using Command = InvokeResponse (*)(const Context&);

// Each command the tables may admit, and only those.
constexpr std::pair<std::string_view, Command> COMMANDS[] = {
    {"exists", exists_command},
    {"mkdir", mkdir_command},
    {"open", open_command},
    {"write", write_command},
    {"read_dir", read_dir_command},
    {"read_file", [](const Context& ctx) { return read_file(ctx, "read_file"); }},
    {"read_text_file", [](const Context& ctx) { return read_file(ctx, "read_text_file"); }},
    {"read_text_file_lines", read_text_file_lines_command},
    {"read_text_file_lines_next", read_text_file_lines_next_command},
    {"remove", remove_command},
    {"stat", stat_command},
    {"write_file", write_file_command},
};

Command find_command(std::string_view name) {
    for (const auto& [key, command] : COMMANDS) {
        if (key == name) return command;
    }
    return nullptr;
}

}  // namespace

FsPlugin::FsPlugin(PathScope scope) : scope_(std::make_shared<const PathScope>(std::move(scope))) {}

InvokeResponse FsPlugin::run(std::string_view command, const Invocation& call) const {
    const Command body = find_command(command);
    if (body == nullptr) return fail(fmt::format("Command plugin:fs|{} not found", command));
    return body(Context{scope_, call});
}

bool FsPlugin::handle_command(std::string_view command, const Invocation& call, Responder& respond) {
    if (find_command(command) == nullptr) return false;
    platform::Runtime::global().spawn_blocking_detached(
        [scope = scope_, body = find_command(command), name = std::string(command), call, respond] {
            InvokeResponse out;
            try {
                out = body(Context{scope, call});
            } catch (...) {
                const auto info = base::report_caught(std::current_exception());
                out = fail(fmt::format("plugin:fs|{} failed unexpectedly: {}", name,
                                       info.message.value_or("unknown panic")));
            }
            respond(std::move(out));
        });
    return true;
}

}  // namespace fw
