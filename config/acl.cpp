#include "config/acl.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "platform/files/files.h"

namespace config {
namespace fs = std::filesystem;
namespace {

bool is_local(const ParsedUrl& url) { return !url.has_userinfo && url.scheme == APP_PROTOCOL; }

// `url` is absent when the page's address does not parse: no origin matches.
bool grant_matches(const CommandGrant& grant, std::string_view window, const std::optional<ParsedUrl>& url) {
    const bool window_ok = std::any_of(grant.windows.begin(), grant.windows.end(),
                                       [&](const std::string& pattern) { return glob_match(pattern, window); });
    if (!window_ok || !url) return false;
    if (grant.origin.local) return is_local(*url);
    return grant.origin.remote && grant.origin.remote->matches(*url);
}

// Any page on the server's port, whatever host name or scheme it was
// reached by: whoever listens there serves it.
bool on_server_port(const std::optional<ParsedUrl>& page) {
    static const auto pattern = UrlPattern::compile(SERVER_PORT_PATTERN);
    if (!page) return false;
    return !pattern || pattern->matches(*page);
}

bool any_grant_matches(const std::map<std::string, std::vector<CommandGrant>>& table, std::string_view key,
                       std::string_view window, const std::optional<ParsedUrl>& url) {
    const auto it = table.find(std::string(key));
    if (it == table.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const CommandGrant& g) { return grant_matches(g, window, url); });
}

// Path components of an absolute path, without the root.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& c : path.relative_path()) {
        if (!c.empty()) out.push_back(c.string());
    }
    return out;
}

// The path the system would reach: "." and ".." applied and every symbolic
// link followed, a dangling one included (a write through it creates its
// target). Components that do not exist are taken as they stand. Nothing
// when links loop.
std::optional<fs::path> resolve(const fs::path& path) {
    constexpr int MAX_LINKS = 40;
    std::vector<std::string> pending;
    for (const auto& c : path.relative_path()) pending.push_back(c.string());
    std::reverse(pending.begin(), pending.end());
    fs::path out = "/";
    int links = 0;
    while (!pending.empty()) {
        const std::string c = std::move(pending.back());
        pending.pop_back();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            out = out.parent_path();
            continue;
        }
        const fs::path next = out / c;
        const auto own = platform::metadata(next.native(), false);
        if (!own || own->kind != platform::FileKind::Symlink) {
            out = next;
            continue;
        }
        if (++links > MAX_LINKS) return std::nullopt;
        const auto link = platform::read_link(next.native());
        if (!link) return std::nullopt;
        const fs::path target(*link);
        if (target.is_absolute()) out = "/";
        std::vector<std::string> parts;
        for (const auto& t : target.relative_path()) parts.push_back(t.string());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    }
    return out;
}

struct PathPattern {
    std::vector<std::string> folder;  // literal components of the base folder
    std::vector<std::string> globs;   // the pattern's own components
};

std::optional<std::string> pattern_text(const Json& entry) {
    if (entry.is_string()) return entry.get<std::string>();
    if (entry.is_object()) {
        if (const Json* p = base::json::member(entry, "path"); p && p->is_string()) return p->get<std::string>();
    }
    return std::nullopt;
}

std::optional<PathPattern> expand(const Json& entry, const FolderResolver& folders) {
    const auto text = pattern_text(entry);
    if (!text || text->empty()) return std::nullopt;
    PathPattern out;
    std::string_view rest = *text;
    if (rest.front() == '$') {
        std::size_t end = 1;
        while (end < rest.size() && rest[end] >= 'A' && rest[end] <= 'Z') ++end;
        const auto folder = folders ? folders(rest.substr(0, end)) : std::nullopt;
        if (!folder || !folder->is_absolute()) return std::nullopt;
        const auto resolved = resolve(*folder);
        if (!resolved) return std::nullopt;
        out.folder = components(*resolved);
        rest.remove_prefix(end);
    } else {
        // A pattern written from the root ("/**") names the drive paths of
        // the system the tables were written for; a path here has no drive,
        // and taking it as this system's root would hand the pages every
        // file the user can write (system files among them).
        return std::nullopt;
    }
    std::size_t start = 0;
    while (start < rest.size()) {
        const std::size_t stop = std::min(rest.find('/', start), rest.size());
        if (stop > start) out.globs.emplace_back(rest.substr(start, stop - start));
        start = stop + 1;
    }
    return out;
}

// How a final "**" reads: in an allow entry it stands for at least one
// component ("dir/**" names what lies below the folder, not the folder
// itself); in a deny entry it covers the folder too, since whoever reaches
// the folder reaches what it holds.
enum class Rule { Allow, Deny };

// One pass over the path per pattern component, so any number of "**"
// costs no more than their count times the path's length: `reach[j]` says
// whether the components read so far match the path's first j components.
bool match_globs(std::span<const std::string> pattern, std::span<const std::string> path, Rule rule) {
    const std::size_t n = path.size();
    std::vector<char> reach(n + 1, 0), next(n + 1, 0);
    reach[0] = 1;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool last = i + 1 == pattern.size();
        if (pattern[i] == "**") {
            // A final "**" of an allow entry needs one component at least.
            const bool needs_one = last && rule == Rule::Allow;
            char any = 0;
            for (std::size_t j = 0; j <= n; ++j) {
                next[j] = any || (!needs_one && reach[j]);
                any = any || reach[j];
            }
        } else {
            next[0] = 0;
            for (std::size_t j = 0; j < n; ++j) next[j + 1] = reach[j] && glob_match(pattern[i], path[j]);
        }
        reach.swap(next);
    }
    return reach[n] != 0;
}

bool path_matches(const PathPattern& pattern, const std::vector<std::string>& path, Rule rule) {
    if (path.size() < pattern.folder.size() ||
        !std::equal(pattern.folder.begin(), pattern.folder.end(), path.begin())) {
        return false;
    }
    return match_globs(pattern.globs, std::span(path).subspan(pattern.folder.size()), rule);
}

bool any_path_matches(const std::vector<Json>& entries, const std::vector<std::string>& path,
                      const FolderResolver& folders, Rule rule) {
    return std::any_of(entries.begin(), entries.end(), [&](const Json& entry) {
        const auto pattern = expand(entry, folders);
        return pattern && path_matches(*pattern, path, rule);
    });
}

bool any_url_matches(const std::vector<Json>& entries, std::string_view url) {
    return std::any_of(entries.begin(), entries.end(), [&](const Json& entry) {
        const Json* pattern = entry.is_object() ? base::json::member(entry, "url") : nullptr;
        return pattern && pattern->is_string() && glob_match(pattern->get<std::string>(), url);
    });
}

}  // namespace

bool is_local_origin(std::string_view url) {
    const auto parsed = parse_url(url);
    return parsed && is_local(*parsed);
}

base::Result<std::vector<std::uint64_t>> authorize(const ResolvedTables& tables, std::string_view key,
                                                    std::string_view window, std::string_view url,
                                                    ServerTrust server) {
    if (key == CHANNEL_FETCH_KEY) return std::vector<std::uint64_t>{};
    const auto refused = [&] { return base::err(fmt::format("Command {} not allowed by ACL", key)); };
    const auto page = parse_url(url);
    if (server == ServerTrust::Untrusted && on_server_port(page)) return refused();
    if (any_grant_matches(tables.denied, key, window, page)) return refused();
    const auto it = tables.allowed.find(std::string(key));
    if (it == tables.allowed.end()) return refused();
    bool matched = false;
    std::vector<std::uint64_t> scopes;
    for (const auto& grant : it->second) {
        if (!grant_matches(grant, window, page)) continue;
        matched = true;
        if (grant.scope && std::find(scopes.begin(), scopes.end(), *grant.scope) == scopes.end()) {
            scopes.push_back(*grant.scope);
        }
    }
    if (!matched) return refused();
    return scopes;
}

namespace {

// The global "fs" lists followed by those of every command scope named.
ScopeLists fs_scope_lists(const ResolvedTables& tables, const std::vector<std::uint64_t>& scopes) {
    ScopeLists lists;
    if (auto global = tables.global_scopes.find("fs"); global != tables.global_scopes.end()) lists = global->second;
    for (const auto number : scopes) {
        const auto scope = tables.command_scopes.find(number);
        if (scope == tables.command_scopes.end()) continue;
        lists.allow.insert(lists.allow.end(), scope->second.allow.begin(), scope->second.allow.end());
        lists.deny.insert(lists.deny.end(), scope->second.deny.begin(), scope->second.deny.end());
    }
    return lists;
}

bool fs_allows(const ScopeLists& lists, const std::vector<std::string>& target, const FolderResolver& folders) {
    return !any_path_matches(lists.deny, target, folders, Rule::Deny) &&
           any_path_matches(lists.allow, target, folders, Rule::Allow);
}

// A NUL would cut the path where the system reads it: never checked as one
// path and used as another.
bool usable(const fs::path& path) { return path.is_absolute() && path.native().find('\0') == std::string::npos; }

}  // namespace

base::Status check_fs_path(const ResolvedTables& tables, const std::vector<std::uint64_t>& scopes,
                           const fs::path& path, const FolderResolver& folders) {
    const auto forbidden = [&] { return base::err("forbidden path: " + path.string()); };
    if (!usable(path)) return forbidden();
    const auto resolved = resolve(path);
    if (!resolved || !fs_allows(fs_scope_lists(tables, scopes), components(*resolved), folders)) return forbidden();
    return {};
}

base::Status check_fs_location(const ResolvedTables& tables, const std::vector<std::uint64_t>& scopes,
                               const fs::path& location, const FolderResolver& folders) {
    const auto forbidden = [&] { return base::err("forbidden path: " + location.string()); };
    if (!usable(location)) return forbidden();
    const auto target = components(location);
    if (std::any_of(target.begin(), target.end(), [](const std::string& c) { return c == "." || c == ".."; })) {
        return forbidden();
    }
    if (!fs_allows(fs_scope_lists(tables, scopes), target, folders)) return forbidden();
    return {};
}

base::Status check_opener_url(const ResolvedTables& tables, std::string_view url) {
    const auto refused = [&] { return base::err(fmt::format("Not allowed to open url {}", url)); };
    const auto global = tables.global_scopes.find("opener");
    if (global == tables.global_scopes.end()) return refused();
    if (any_url_matches(global->second.deny, url)) return refused();
    if (any_url_matches(global->second.allow, url)) return {};
    return refused();
}

}  // namespace config
