/*
 * Answers the path commands by working on the text of POSIX paths; only the base and working
 * folder lookups go outside it. A path is cut into views of its names, which are filtered and
 * joined again with single slashes. `components` keeps "..", for dirname, extname and basename,
 * while `normalize_path` folds it, for normalize, join and resolve. The views point into the
 * caller's string, which must outlive them.
 */
#include "webview/core/path_module.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/os_error.h"
#include "platform/process/process_info.h"
#include "webview/base_dirs.h"
#include "webview/core/command_table.h"

namespace fw::core {
namespace {

using base::json::Json;

// Empty names are skipped, so "/a//b/" gives "a" and "b". The leading slash is lost with them, so
// callers must test for it themselves.
std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The components as the system's path type reads them: empty names and
// inner "." dropped, a leading "." of a relative path kept.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    for (auto c : split(path)) {
        // "./a/./b" gives ".", "a", "b", but "/./a" gives only "a".
        if (c == "." && !(out.empty() && !path.starts_with('/'))) continue;
        out.push_back(c);
    }
    return out;
}

std::string assemble(bool absolute, const std::vector<std::string_view>& parts) {
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

std::optional<std::string_view> file_name(std::string_view path) {
    const auto parts = components(path);
    if (parts.empty() || parts.back() == ".." || parts.back() == ".") return std::nullopt;
    return parts.back();
}

base::Result<std::string> current_dir() {
    return platform::current_dir();
}

Answer resolve_directory(const CommandCall& c) {
    const auto number = c.u64("directory");
    const auto path = c.opt_text("path");
    const auto dir = base_directory_from_number(number);
    if (!dir) {
        return base::err(c.args().error(
            "directory", "invalid value: integer `" + std::to_string(number) + "`, expected a base directory"));
    }
    auto base = resolve_base_dir(*c.app(), *dir);
    if (!base) return base::err(base.error());
    if (path && !path->empty()) *base /= *path;
    return Json(base->string());
}

Answer resolve(const CommandCall& c) {
    auto joined = current_dir();
    if (!joined) return base::err(joined.error());
    auto paths = c.args().texts("paths");
    if (!paths) return base::err(paths.error());
    for (const auto& p : *paths) {
        // With "/home/u" as the working folder, "a", "/b", "../c" build "/home/u/a", then "/b",
        // then "/b/../c", which normalises to "/c".
        if (p.empty()) continue;
        *joined = p.starts_with('/') ? p : *joined + "/" + p;
    }
    std::string out = normalize_path(*joined);
    // `normalize_path` keeps a trailing slash, which is not wanted here; the size test spares the
    // root "/".
    if (out.size() > 1 && out.ends_with('/')) out.pop_back();
    return Json(out);
}

Answer normalize(const CommandCall& c) { return Json(normalize_path(c.text("path"))); }

Answer join(const CommandCall& c) { return Json(join_paths(c.texts("paths"))); }

Answer dirname(const CommandCall& c) {
    const auto path = c.text("path");
    auto parts = components(path);
    // "/a/b/" gives "/a" and "a" gives ""; only a path without components, such as "/" or "", has
    // no parent.
    if (parts.empty()) return base::err("path does not have a parent");
    parts.pop_back();
    return Json(assemble(path.starts_with('/'), parts));
}

Answer extname(const CommandCall& c) {
    const auto path = c.text("path");
    const auto name = file_name(path);
    const auto dot = name ? name->rfind('.') : std::string_view::npos;
    // A dot in first place does not start an extension: ".profile" has none, "a.tar.gz" has "gz"
    // and "a." has an empty one.
    if (dot == std::string_view::npos || dot == 0) return base::err("path does not have an extension");
    return Json(std::string(name->substr(dot + 1)));
}

Answer basename(const CommandCall& c) {
    const auto path = c.text("path");
    const auto ext = c.opt_text("ext");
    const auto name = file_name(path);
    if (!name) return base::err("path does not have a basename");
    std::string out(*name);
    // `ext` is cut as plain text, so "a.txt" less "txt" is "a.". The size test keeps a name that
    // equals `ext` whole.
    if (ext && !ext->empty() && out.size() > ext->size() && out.ends_with(*ext)) out.resize(out.size() - ext->size());
    return Json(out);
}

Answer is_absolute(const CommandCall& c) { return Json(c.text("path").starts_with('/')); }

}  // namespace

std::string normalize_path(std::string_view path) {
    if (path.empty()) return ".";
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> kept;
    for (auto c : split(path)) {
        if (c == ".") continue;
        if (c == "..") {
            // ".." cancels the name before it. With none left it is dropped at the root but kept
            // in a relative path: "/../a" is "/a", "a/../../b" is "../b".
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(c);
            }
            continue;
        }
        kept.push_back(c);
    }
    std::string out = assemble(absolute, kept);
    // Must come before the slash is put back: "a/../" gives "./", while the other order would give
    // "/", the root.
    if (out.empty()) out = ".";
    if (path.ends_with('/') && !out.ends_with('/')) out += '/';
    return out;
}

// Unlike in `resolve`, a later path with a leading slash does not restart the result: "a", "/b"
// give "a/b". With no non-empty path the answer is ".".
std::string join_paths(const std::vector<std::string>& paths) {
    std::string joined;
    for (const auto& p : paths) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += p;
    }
    return normalize_path(joined);
}

std::unique_ptr<Plugin> make_path_module() {
    using enum ArgKind;
    // Arguments read with `c.text` and its like are listed here by the same name and kind.
    // `resolve` lists none, as it reads `paths` through `c.args()` and checks the result itself.
    return make_module("path", {
                    {"resolve_directory", Runs::Sync, {{"directory", U64}, {"path", OptText}}, resolve_directory},
                    {"resolve", Runs::Sync, {}, resolve},
                    {"normalize", Runs::Sync, {{"path", Text}}, normalize},
                    {"join", Runs::Sync, {{"paths", Texts}}, join},
                    {"dirname", Runs::Sync, {{"path", Text}}, dirname},
                    {"extname", Runs::Sync, {{"path", Text}}, extname},
                    {"basename", Runs::Sync, {{"path", Text}, {"ext", OptText}}, basename},
                    {"is_absolute", Runs::Sync, {{"path", Text}}, is_absolute},
                });
}

}  // namespace fw::core
