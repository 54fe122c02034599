/*
 * Turns page calls that name paths, resource ids or raw bytes into file operations, and their
 * results into JSON answers. For most commands, path_call reads the arguments, joins the base
 * folder and asks the scope. The body then opens or changes the file through a checked step, which
 * receives location_check to judge where it really lands. Opened files and line readers go into
 * the application's ResourceTable under the calling window, so the later write and next-line calls
 * carry only an id. A Context, built afresh for each call, ties the shared scope to the
 * invocation. Bodies run synchronously and report failure as error text in the response.
 */
#include "webview/plugins/fs.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <glib.h>

#include "base/os_error.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "platform/files/checked_paths.h"
#include "platform/files/fd.h"
#include "platform/files/files.h"
#include "webview/base_dirs.h"
#include "webview/command_table.h"
#include "platform/process/runtime.h"
#include "platform/net/url.h"

namespace fw {
namespace {

namespace stdfs = std::filesystem;
using base::json::Json;
using base::json::OrderedJson;
using Path = stdfs::path;

// The flag in the response tells a result from an error; fail carries its text as a JSON string.
InvokeResponse ok(OrderedJson value) { return InvokeResponse{true, std::move(value)}; }
InvokeResponse fail(std::string text) { return InvokeResponse{false, OrderedJson(std::move(text))}; }

// Bytes as the pages receive them, written straight as JSON text: a file's
// content can be large.
InvokeResponse bytes_answer(std::string_view bytes) {
    // Four characters per byte cover the longest case, three digits and a comma, and two more
    // cover the brackets. The bytes "A" and newline become "[65,10]", 7 characters within the 10
    // reserved, so the text never grows while it is filled.
    std::string text;
    text.reserve(bytes.size() * 4 + 2);
    text += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += ',';
        // The cast makes a byte print as a number from 0 to 255; a plain char would be formatted
        // as a character.
        fmt::format_to(std::back_inserter(text), "{}", static_cast<unsigned char>(bytes[i]));
    }
    text += ']';
    InvokeResponse out;
    out.raw_value = std::move(text);
    return out;
}

// `errnum` is an errno value, and `what` already ends with the words that lead up to the path.
std::string with_error(std::string_view what, const Path& path, int errnum) {
    return fmt::format("{} {} with error: {}", what, path.string(), base::os_error_text(errnum));
}

std::string forbidden(const Path& path) { return "forbidden path: " + path.string(); }

// The text of a failed checked step on the path the call named: a refused
// location reads like a refused path, and a FIFO, socket or device is named
// for what it is in the command's own text.
std::string step_error(std::string_view what, const Path& path, const platform::fsys::CheckedError& error) {
    using Kind = platform::fsys::CheckedError::Kind;
    // Only the Os kind carries an error code worth printing, so it leaves the switch for the
    // common text below.
    switch (error.kind) {
        case Kind::Refused:
            return forbidden(path);
        case Kind::NotFileOrFolder:
            return fmt::format("{} {} with error: not a regular file or folder", what, path.string());
        case Kind::Os:
            break;
    }
    return with_error(what, path, error.os_code);
}

// Callers test this apart from other failures because a refusal has its own answer text, sometimes
// for a different path than the one named.
bool refused(const platform::fsys::CheckedError& error) {
    return error.kind == platform::fsys::CheckedError::Kind::Refused;
}

// ---------------------------------------------------------------- arguments

// A whole number that is not negative, however the reader stored it.
std::optional<std::uint64_t> as_unsigned(const Json& v) {
    // The two tests are needed because the same 5 may be held as signed or unsigned. A value of -1
    // or a fraction such as 3.5 yields nothing.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Raw bytes or an array of numbers 0..255.
base::Result<std::string> bytes_arg(const CommandArgs& args, std::string_view key) {
    // Two kinds of failure end here: a missing key, already worded by `required`, and a value that
    // is not bytes, which gets the command and key added by `args.error`.
    auto value = args.required(key);
    if (!value) return base::err(value.error());
    auto read = page_bytes(**value);
    if (!read) return base::err(args.error(key, read.error()));
    return read;
}

// The `options` object; an empty one when absent or null.
base::Result<Json> options_arg(const CommandArgs& args) {
    // The result holds a pointer, so there are two levels to check: the lookup itself, then
    // whether a value was found. The object is returned as a copy and does not depend on the
    // arguments afterwards.
    auto value = args.optional("options");
    if (!value) return base::err(value.error());
    if (*value == nullptr) return Json::object();
    if (!(*value)->is_object()) return base::err(args.error("options", type_mismatch(**value, "a map")));
    return **value;
}

// The members of an options object that the commands read.
struct Options {
    // An empty member means the page did not say. Defaults are left to the commands because they
    // differ: `open` reads unless told otherwise, while `write_file` creates unless told
    // otherwise.
    std::optional<BaseDirectory> base_dir;
    std::optional<bool> read, write, append, truncate, create, create_new, recursive;
    std::optional<unsigned> mode;
};

base::Result<Options> read_options(const Json& object, std::string_view command) {
    Options out;
    // Every bad member is reported against the argument "options" as a whole; the reason says what
    // was wrong with the value.
    const auto bad = [&](std::string_view reason) { return base::err(invalid_args(command, "options", reason)); };
    // An absent or null member leaves the slot empty, so it still gets the command's default;
    // false is stored and overrides that default. Numbers and strings are errors, not truth
    // values.
    const auto flag = [&](const char* key, std::optional<bool>& slot) -> base::Status {
        const Json* v = base::json::member(object, key);
        if (v == nullptr || v->is_null()) return {};
        if (!v->is_boolean()) return bad(type_mismatch(*v, "a boolean"));
        slot = v->get<bool>();
        return {};
    };
    // The key is the page's spelling, hence "createNew" beside `create_new`. A new flag needs both
    // a member in Options and a pair here.
    for (auto [key, slot] : {std::pair{"read", &out.read}, {"write", &out.write}, {"append", &out.append},
                             {"truncate", &out.truncate}, {"create", &out.create}, {"createNew", &out.create_new},
                             {"recursive", &out.recursive}}) {
        if (auto st = flag(key, *slot); !st) return base::err(st.error());
    }
    // JSON has no octal, so the page sends the decimal value: permissions 0644 arrive as 420.
    // Negative numbers and those above 4294967295 are refused before the cast could cut them.
    if (const Json* v = base::json::member(object, "mode"); v && !v->is_null()) {
        const auto n = as_unsigned(*v);
        if (!n || *n > UINT32_MAX) return bad(type_mismatch(*v, "u32"));
        out.mode = static_cast<unsigned>(*n);
    }
    // A number outside the known folders and a value that is no integer get different error texts;
    // neither is treated as if no base folder had been given, which would change what a relative
    // path means.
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
    // The first character was tested above and must be a letter; the rest may also be digits, "+",
    // "-" or ".". A slash before the colon therefore makes the text a plain path.
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// Text with a scheme must convert as a file address or the call fails; it is not retried as a
// plain file name.
base::Result<Path> local_path(const std::string& text) {
    if (!has_url_scheme(text)) return Path(text);
    if (auto path = platform::url::file_url_to_path(text)) return *path;
    return base::err(fmt::format("invalid path URL: {}", text));
}

// What a command needs to reach its files.
struct Context {
    // The pointer shares the scope with the plugin, but `call` is only a reference, so a Context
    // must not outlive the invocation it was built from.
    std::shared_ptr<const FsPlugin::PathScope> scope;
    const Invocation& call;

    // The returned lookup captures the application, not this Context, so it can be kept inside the
    // location check. Without an application, or for an unknown variable, it finds no folder.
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
        // The order matters: an address is turned into a path first, then NUL bytes are ruled out,
        // then the base folder is joined, and only the finished path is judged. System calls stop
        // at a NUL, so a longer path would be judged than the one used.
        auto path = local_path(text);
        if (!path) return path;
        if (path->native().find('\0') != std::string::npos) return base::err(base::os_error_text(EINVAL));
        // Joining follows std::filesystem: "/data" with "a.txt" gives "/data/a.txt", but an
        // absolute path replaces the base altogether. The scope sees the joined result, so it
        // decides in both cases.
        if (options.base_dir) {
            if (!call.app) return base::err("unknown path");
            auto base = resolve_base_dir(*call.app, *options.base_dir);
            if (!base) return base::err(base.error());
            *path = *base / *path;
        }
        return check(*path);
    }

    // The pointer is dereferenced to test the function it holds: an empty one refuses every path.
    // On success the path comes back as it was given, not resolved, which is why the later steps
    // still need location_check.
    base::Result<Path> check(const Path& path) const {
        if (!*scope) return base::err(forbidden(path));
        if (auto st = (*scope)(call.scopes, path, FsPlugin::PathForm::Named, folders()); !st) {
            return base::err(st.error());
        }
        return path;
    }

    // Judges where a step really lands, as the scopes judge a named path.
    platform::fsys::LocationCheck location_check() const {
        // Scope, grants and folder lookup are all captured by value, so the check stays usable
        // apart from this Context. It gives a bare yes or no; the caller words the refusal with
        // the path the page named.
        return [scope = scope, scopes = call.scopes, folders = folders()](const std::string& location) {
            return *scope && (*scope)(scopes, location, FsPlugin::PathForm::Location, folders).ok();
        };
    }

    // Null without an application, so each caller must test it before adding or looking up a
    // resource.
    ResourceTable* resources() const { return call.app ? call.app->resources() : nullptr; }
};

// `path` and `options` of a path command, the path allowed by the scopes.
struct PathCall {
    Path path;
    Options options;
};

// The options are read before the path is judged because the base folder in them is part of the
// path. Malformed arguments are therefore reported ahead of a refusal. `command` serves only the
// error texts.
base::Result<PathCall> path_call(const Context& ctx, std::string_view command) {
    const CommandArgs args(command, ctx.call.args);
    auto text = args.text("path");
    if (!text) return base::err(text.error());
    auto object = options_arg(args);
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
        // Calls run on a pool, so two writes with the same id may overlap. Holding the lock for
        // the whole of write_all keeps the bytes of one call together.
        std::lock_guard lock(mutex_);
        if (auto written = platform::write_all(fd_.get(), bytes); !written) return base::err(written.error());
        return bytes.size();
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
        // Taking a line moves the buffer, the position and the descriptor together, so overlapping
        // calls with one id must take turns; each then gets a different line.
        std::lock_guard lock(mutex_);
        // Each round either hands out a line, reports the end or reads another chunk. With
        // "a\r\nb" in the file, the first call returns "a", and the second returns "b" once a read
        // has found the end.
        for (;;) {
            if (const auto nl = buffer_.find('\n', start_); nl != std::string::npos) {
                std::string line = buffer_.substr(start_, nl - start_);
                start_ = nl + 1;
                // One carriage return is dropped, and only directly before a newline. A line of
                // just "\r\n" comes out empty.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return std::optional<std::string>(std::move(line));
            }
            if (at_end_) {
                // A file that ends in a newline has nothing left here, so "a\n" gives one line and
                // not a second, empty one. Text after the last newline is handed out first, and
                // the end is reported on the following call.
                if (start_ == buffer_.size()) return std::optional<std::string>();
                std::string line = buffer_.substr(start_);
                start_ = buffer_.size();
                return std::optional<std::string>(std::move(line));
            }
            // What remains is the start of an unfinished line. Discarding the used part just
            // before a read, not after every line, saves moving the buffer each time; the position
            // must return to 0 because the bytes have shifted.
            buffer_.erase(0, start_);
            start_ = 0;
            char chunk[65536];
            const auto n = platform::read_some(fd_.get(), chunk, sizeof chunk);
            // The unfinished line stays in the buffer on an error, so nothing already read is lost
            // to a later call.
            if (!n) return base::err(n.error());
            // Zero bytes mean the end of the file. The loop goes round once more so that a last
            // line without a newline is still handed out.
            if (*n == 0) at_end_ = true;
            buffer_.append(chunk, *n);
        }
    }

private:
    std::mutex mutex_;
    platform::UniqueFd fd_;
    std::string buffer_;
    // Index of the first byte not yet handed out; it never passes the size of `buffer_`.
    std::size_t start_ = 0;
    bool at_end_ = false;
};

// The framework's open options; reading is the default.
base::Result<int> open_flags(const Options& o) {
    // Reading stays on unless the page turns it off, so {write: true} alone asks for both reading
    // and writing.
    return platform::open_flags(platform::OpenOptions{
        .read = o.read.value_or(true),
        .write = o.write.value_or(false),
        .append = o.append.value_or(false),
        .create = o.create.value_or(false),
        .create_new = o.create_new.value_or(false),
        .truncate = o.truncate.value_or(false),
    });
}

// The flags of options that are valid by construction.
int flags_of(const platform::OpenOptions& options) { return platform::open_flags(options).value_or(-1); }

base::Result<platform::UniqueFd> open_file(const Context& ctx, const Path& path, const Options& options) {
    // Flags are worked out before the path is touched, so a combination that platform::open_flags
    // rejects fails without creating or emptying a file.
    const auto flags = open_flags(options);
    if (!flags) return base::err(fmt::format("failed to open file at path: {} with error: {}", path.string(),
                                             flags.error()));
    // The mode matters only when the file is created, and the system's umask still reduces it:
    // 0666 under a umask of 022 becomes 0644.
    auto fd = platform::fsys::open_checked(path, *flags, options.mode.value_or(0666), ctx.location_check());
    if (!fd) return base::err(step_error("failed to open file at path:", path, fd.error()));
    return std::move(*fd);
}

// Drops whatever the page asked for beyond reading, so opening a line reader cannot create or
// empty a file. The base folder and mode are kept.
Options read_only(Options options) {
    options.read = true;
    options.write = options.append = options.truncate = options.create = options.create_new = false;
    return options;
}

// The answer is unsigned, so times before 1970 become null, like times the system does not supply.
// 2 seconds and 500000000 nanoseconds give 2500; parts below a millisecond are cut off.
std::optional<std::uint64_t> millis(const std::optional<struct timespec>& t) {
    if (!t || t->tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(t->tv_sec) * 1000 + static_cast<std::uint64_t>(t->tv_nsec) / 1000000;
}

OrderedJson or_null(std::optional<std::uint64_t> v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

OrderedJson file_info(const platform::Metadata& m) {
    OrderedJson out = OrderedJson::object();
    out["isFile"] = m.kind == platform::FileKind::Regular;
    out["isDirectory"] = m.kind == platform::FileKind::Directory;
    out["isSymlink"] = m.kind == platform::FileKind::Symlink;
    out["size"] = m.size;
    out["mtime"] = or_null(millis(m.mtime));
    out["atime"] = or_null(millis(m.atime));
    out["birthtime"] = or_null(millis(m.btime));
    // True only when owner, group and others all lack the write bit: 0444 is read-only, 0644 is
    // not. It describes the mode bits, not whether this process may write.
    out["readonly"] = (m.mode & 0222) == 0;
    out["fileAttributes"] = nullptr;
    out["dev"] = m.dev;
    out["ino"] = m.ino;
    out["mode"] = m.mode;
    out["nlink"] = m.nlink;
    out["uid"] = m.uid;
    out["gid"] = m.gid;
    out["rdev"] = m.rdev;
    out["blksize"] = m.blksize;
    out["blocks"] = m.blocks;
    return out;
}

// ---------------------------------------------------------------- commands

InvokeResponse exists_command(const Context& ctx) {
    // Only bad arguments and refusals are errors here. Any other failure to open the handle, such
    // as a missing file, answers false.
    auto c = path_call(ctx, "exists");
    if (!c) return fail(c.error());
    const auto held = platform::fsys::open_checked(c->path, flags_of(platform::kOpenHandle), 0, ctx.location_check());
    if (!held && refused(held.error())) return fail(forbidden(c->path));
    return ok(held.ok());
}

InvokeResponse mkdir_command(const Context& ctx) {
    auto c = path_call(ctx, "mkdir");
    if (!c) return fail(c.error());
    // The umask also reduces the default mode, so 0777 usually ends as 0755.
    const auto made = platform::fsys::mkdir_checked(c->path, c->options.mode.value_or(0777),
                                                    c->options.recursive.value_or(false), ctx.location_check());
    if (!made) return fail(step_error("failed to create directory at path:", c->path, made.error()));
    return ok(nullptr);
}

InvokeResponse open_command(const Context& ctx) {
    auto c = path_call(ctx, "open");
    if (!c) return fail(c.error());
    auto fd = open_file(ctx, c->path, c->options);
    if (!fd) return fail(fd.error());
    // On the failure path below, the opened descriptor is still owned by `fd` and goes with it
    // when the body returns.
    ResourceTable* table = ctx.resources();
    if (!table) return fail("the calling window is unknown");
    // The answer is the id the table gives out; the page sends it back as `rid` together with each
    // write.
    return ok(table->add(ctx.call.window, std::make_shared<OpenFile>(std::move(*fd))));
}

// No path is named here, so no scope is asked: the decision was made when `open` handed out the
// id. The lookup takes the calling window as well as the id.
InvokeResponse write_command(const Context& ctx) {
    const CommandArgs args("write", ctx.call.args);
    auto rid = args.u32("rid");
    if (!rid) return fail(rid.error());
    auto data = bytes_arg(args, "data");
    if (!data) return fail(data.error());
    ResourceTable* table = ctx.resources();
    if (!table) return fail(ResourceTable::invalid(*rid));
    auto file = table->get<OpenFile>(ctx.call.window, *rid);
    if (!file) return fail(file.error());
    auto written = (*file)->write(*data);
    if (!written) return fail(written.error());
    return ok(*written);
}

// The folder is held open for the whole listing, and entries are looked up by name relative to it,
// so renaming the folder meanwhile does not mix in another one's entries.
InvokeResponse read_dir_command(const Context& ctx) {
    auto c = path_call(ctx, "read_dir");
    if (!c) return fail(c.error());
    const std::string_view what = "failed to read directory at path:";
    const auto opened = platform::fsys::open_checked(c->path, flags_of(platform::kOpenFolder), 0, ctx.location_check());
    if (!opened) return fail(step_error(what, c->path, opened.error()));
    const platform::UniqueFd& dir = *opened;
    const auto names = platform::list_names(dir.get());
    if (!names) return fail(with_error(what, c->path, names.error().os_code));
    OrderedJson entries = OrderedJson::array();
    for (const auto& name : *names) {
        // Each entry is examined twice, as itself and through any link. A link to a folder thus
        // answers both isSymlink and isDirectory as true.
        const auto own = platform::metadata_at(dir.get(), name, false);
        // A dangling link is neither file nor folder.
        const auto target = platform::metadata_at(dir.get(), name, true);
        // An entry that vanished after the names were listed also lands here as Missing; it stays
        // in the list with all three answers false instead of failing the call.
        const auto reached_kind = target ? target->kind : platform::FileKind::Missing;
        OrderedJson entry = OrderedJson::object();
        // JSON text must be UTF-8, while a file name may be any bytes. A name that is not valid
        // UTF-8 is shown altered, so the page cannot use it to reach the file.
        entry["name"] = base::utf8::decode_lossy(name);
        entry["isDirectory"] = reached_kind == platform::FileKind::Directory;
        entry["isFile"] = reached_kind == platform::FileKind::Regular;
        entry["isSymlink"] = own && own->kind == platform::FileKind::Symlink;
        entries.push_back(std::move(entry));
    }
    return ok(std::move(entries));
}

// Both read commands share this body; `command` only changes the wording of argument errors. The
// whole file is held in memory, and again as number text, before it is answered.
InvokeResponse read_file(const Context& ctx, std::string_view command) {
    auto c = path_call(ctx, command);
    if (!c) return fail(c.error());
    const std::string_view what = "failed to read file at path:";
    const auto fd = platform::fsys::open_checked(c->path, flags_of(platform::kOpenRead), 0, ctx.location_check());
    if (!fd) return fail(step_error(what, c->path, fd.error()));
    const auto bytes = platform::read_rest(fd->get());
    if (!bytes) return fail(with_error(what, c->path, bytes.error().os_code));
    return bytes_answer(*bytes);
}

InvokeResponse read_text_file_lines_command(const Context& ctx) {
    auto c = path_call(ctx, "read_text_file_lines");
    if (!c) return fail(c.error());
    // The page's options pass through read_only first, because open_file would otherwise obey a
    // `write` or `truncate` among them.
    auto fd = open_file(ctx, c->path, read_only(c->options));
    if (!fd) return fail(fd.error());
    ResourceTable* table = ctx.resources();
    if (!table) return fail("the calling window is unknown");
    return ok(table->add(ctx.call.window, std::make_shared<LineReader>(std::move(*fd))));
}

// As with writing, the id stands for a file judged when the reader was opened, so only the window
// and the id are looked up.
InvokeResponse read_text_file_lines_next_command(const Context& ctx) {
    const CommandArgs args("read_text_file_lines_next", ctx.call.args);
    auto rid = args.u32("rid");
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
        // The reader has been let go by now, so this answer is the page's sign to stop asking.
        return bytes_answer(std::string(1, '\1'));
    }
    // The line "ab" is answered as [97,98,0] and an empty line as [0], which keeps an empty line
    // distinct from the end.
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
    // One check serves both the parent folder here and everything met while a tree is removed.
    const auto check = ctx.location_check();
    // The entry is handled as a name inside its held parent folder. Opening the entry itself could
    // follow a link and lead to the target instead.
    auto opened = platform::fsys::open_parent(c->path);
    if (!opened) return fail(with_error("failed to get metadata of path:", c->path, opened.error().os_code));
    const platform::fsys::ParentFolder& parent = *opened;
    // The last argument turns link following off, so a link to a folder does not count as a folder
    // and is removed as a link, even with `recursive`.
    const auto own = platform::metadata_at(parent.fd.get(), parent.name, false);
    if (!own) return fail(with_error("failed to get metadata of path:", c->path, own.error().os_code));
    const bool folder = own->kind == platform::FileKind::Directory;
    // These names do not stand for an entry of the parent: "." is the folder itself and ".." lies
    // above it. The location judged below would not describe what was removed.
    if (parent.name.empty() || parent.name == "." || parent.name == "..") {
        return fail(with_error("failed to remove path:", c->path, EINVAL));
    }
    // It is the real location of the parent folder that is judged here, after links in the path
    // have been followed.
    if (!check(parent.location)) return fail(forbidden(c->path));
    // Both ways of removing leave their errno here, so they share one error text; 0 means success.
    int e = 0;
    if (folder && c->options.recursive.value_or(false)) {
        auto removed = platform::fsys::remove_tree_checked(parent.fd.get(), parent.name, parent.location, check);
        // The refusal names the entry that stopped the removal: for "/a/b" refused at "c/d" below
        // it, the page reads "forbidden path: /a/b/c/d".
        if (!removed && refused(removed.error())) return fail(forbidden(c->path / removed.error().refused_below));
        if (!removed) e = removed.error().os_code;
    } else if (auto removed = platform::remove_at(parent.fd.get(), parent.name, folder); !removed) {
        e = removed.error().os_code;
    }
    if (e != 0) return fail(with_error("failed to remove path:", c->path, e));
    return ok(nullptr);
}

InvokeResponse stat_command(const Context& ctx) {
    auto c = path_call(ctx, "stat");
    if (!c) return fail(c.error());
    const auto held = platform::fsys::open_checked(c->path, flags_of(platform::kOpenHandle), 0, ctx.location_check());
    if (!held) return fail(step_error("failed to get metadata of path:", c->path, held.error()));
    // The details come from the held handle and not from the path again, so they describe the very
    // file that was judged.
    const auto info = platform::metadata_of(held->get());
    if (!info) return fail(with_error("failed to get metadata of path:", c->path, info.error().os_code));
    return ok(file_info(*info));
}

// The body is the bytes; the path and options come in the headers.
InvokeResponse write_file_command(const Context& ctx) {
    const auto& call = ctx.call;
    std::string data;
    // The body arrives either as real binary or as a JSON array of numbers; both end up as the
    // same byte string.
    if (call.args.is_binary()) {
        data.assign(call.args.get_binary().begin(), call.args.get_binary().end());
    } else {
        // bytes_arg looks a value up by key, so the bare array is wrapped in an object first. The
        // array test stands beside it, and each failure gets the same short text.
        const Json body = Json{{"data", call.args}};
        auto bytes = bytes_arg(CommandArgs("write_file", body), "data");
        if (!call.args.is_array() || !bytes) return fail("unexpected invoke body");
        data = std::move(*bytes);
    }
    const auto header = call.headers.find("path");
    if (header == call.headers.end()) return fail("missing file path");
    gsize length = 0;
    // The path is percent-encoded to fit in a header: "a%20b" becomes "a b". The bytes form of the
    // decoder also lets a decoded NUL through with its length, so `allowed` can reject it.
    // Malformed escapes give null.
    GBytes* decoded = g_uri_unescape_bytes(header->second.c_str(), header->second.size(), nullptr, nullptr);
    if (decoded == nullptr) return fail(invalid_args("write_file", "path", "the path is not percent-encoded"));
    const auto* raw = static_cast<const char*>(g_bytes_get_data(decoded, &length));
    // GLib may return a null pointer for empty data, which std::string must not be given. The copy
    // has to be made before the bytes are released on the next line.
    const std::string text(raw ? raw : "", length);
    g_bytes_unref(decoded);

    Json object = Json::object();
    // A missing header and the text "null" both mean no options, as with the other commands.
    if (const auto opts = call.headers.find("options"); opts != call.headers.end() && opts->second != "null") {
        auto parsed = base::json::parse(opts->second);
        if (!parsed || !parsed->is_object()) {
            return fail(invalid_args("write_file", "options", parsed ? type_mismatch(*parsed, "a map") : parsed.error().text()));
        }
        object = std::move(*parsed);
    }
    auto given = read_options(object, "write_file");
    if (!given) return fail(given.error());
    const bool append = given->append.value_or(false), create_new = given->create_new.value_or(false);
    // Access is settled by the command: `read` and `truncate` from the page are overwritten. No
    // options means create or empty the file; {append: true} keeps its content; {createNew: true}
    // leaves plain `create` off, so an existing file is not accepted.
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
    // This object never enters the resource table; it is used for its write-everything method and
    // ends with the call.
    OpenFile file(std::move(*fd));
    // Without `append` the old content is already gone at this point, so a failure partway leaves
    // the file empty or holding part of the new bytes.
    if (auto written = file.write(data); !written) {
        return fail(fmt::format("failed to write bytes to file at path: {} with error: {}", path->string(),
                                written.error()));
    }
    return ok(nullptr);
}

using Body = InvokeResponse (*)(const Context&);

// The text is not decoded on this side, so the two commands differ only in the name used in error
// texts.
InvokeResponse read_file_command(const Context& ctx) { return read_file(ctx, "read_file"); }
InvokeResponse read_text_file_command(const Context& ctx) { return read_file(ctx, "read_text_file"); }

// Each command the tables may admit, and only those, on the blocking pool.
// A body holds the scope itself, not the plugin: a call on the pool may
// outlive the plugin's application.
std::vector<CommandEntry> commands(const std::shared_ptr<const FsPlugin::PathScope>& scope) {
    using enum ArgKind;
    // `options` is not declared in these lists; the bodies read and check it themselves.
    const std::vector<ArgumentDef> path{{"path", Text}};
    const std::vector<ArgumentDef> rid{{"rid", U32}};
    // Every entry keeps its own share of the scope. The Context is a temporary that lives until
    // the body returns, which is enough because bodies finish their work before returning.
    const auto entry = [&](std::string_view name, std::vector<ArgumentDef> args, Body body) {
        return CommandEntry{name, Runs::Blocking, std::move(args),
                            [scope, body](const CommandCall& c) { return body(Context{scope, c.invocation()}); }};
    };
    return {
        entry("exists", path, exists_command),
        entry("mkdir", path, mkdir_command),
        entry("open", path, open_command),
        entry("write", rid, write_command),
        entry("read_dir", path, read_dir_command),
        entry("read_file", path, read_file_command),
        entry("read_text_file", path, read_text_file_command),
        entry("read_text_file_lines", path, read_text_file_lines_command),
        entry("read_text_file_lines_next", rid, read_text_file_lines_next_command),
        entry("remove", path, remove_command),
        entry("stat", path, stat_command),
        // The body is the bytes; the path comes in a header.
        entry("write_file", {}, write_file_command),
    };
}

// A body that panics still answers its call.
void run_caught(const CommandEntry& entry, const CommandCall& call, Responder respond) {
    // The body fills `out` before it returns. Responding comes after the try block, so an
    // exception thrown by `respond` is not mistaken for one from the body and answered a second
    // time.
    InvokeResponse out;
    try {
        entry.body(call, [&out](InvokeResponse r) { out = std::move(r); });
    } catch (...) {
        const auto info = base::report_caught(std::current_exception());
        out = fail(fmt::format("plugin:fs|{} failed unexpectedly: {}", entry.name, info.message.value_or("unknown panic")));
    }
    respond(std::move(out));
}

}  // namespace

// The table is set in the constructor's body because its entries need `scope_`, which is built
// only after the base class. An empty function is still wrapped in a valid pointer, which
// Context::check relies on when it dereferences it.
FsPlugin::FsPlugin(PathScope scope)
    : TablePlugin("fs", {NullArgument::Given, {}, run_caught}),
      scope_(std::make_shared<const PathScope>(std::move(scope))) {
    set_table(commands(scope_));
}

// Uses the same table as page calls but goes round run_caught, so an exception from a body reaches
// the caller. An unknown command is answered as a failure.
InvokeResponse FsPlugin::run(std::string_view command, const Invocation& call) const {
    const CommandEntry* entry = find_command(table(), command);
    if (entry == nullptr) return fail(fmt::format("Command plugin:fs|{} not found", command));
    InvokeResponse out;
    entry->body(CommandCall(entry->name, call, {}), [&out](InvokeResponse r) { out = std::move(r); });
    return out;
}

}  // namespace fw
