/*
 * Finds a Node.js executable the server can run on, either one installed on the machine or the one
 * carried in the application bundle. A system search walks fixed places and then the search path,
 * and accepts a candidate only after check_node_version has run it. Those runs go through
 * run_probe, which shares results between threads and remembers them per executable.
 * start_runtime_prefetch does the search on a background thread, and take_prefetched_system_node
 * collects its answer or searches itself. The embedded manifest supplies the executable's place
 * inside the bundle for each platform.
 */
#include "src/node/runtime.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/console.h"
#include "base/json.h"
#include "base/oneshot.h"
#include "base/panic.h"
#include "base/poison_mutex.h"
#include "base/utf8.h"
#include "platform/files/files.h"
#include "platform/files/known_folders.h"
#include "platform/process/process.h"
#include "platform/process/thread.h"
#include "src/core/data_dirs.h"
#include "src/node/slots.h"
#include "src/node/timings.h"
#include "src/core/panic_guard.h"
#include "src/core/startup_metrics.h"

namespace tovrane::node {
namespace fs = std::filesystem;

namespace {

// The official Node.js 22.23.4 distribution archives. The build verifies
// these digests when it bundles a runtime; the program verifies the same
// ones when it downloads the runtime itself.
constexpr std::string_view kManifestText = R"json({
  "version": "22.23.4",
  "comment": "The Node.js runtime is pinned and shipped inside the application bundle. The build downloads each archive, checks its SHA-256 digest listed here and puts the executable into the bundle's runtime folder; the desktop program checks the same digests when it has to download the runtime itself.",
  "packageManagerComment": "npm and npx travel with the runtime: the web application's browser tooling falls back to npx when no browser engine command is installed.",
  "platforms": {
    "darwin-arm64": {"archive": "node-v22.23.4-darwin-arm64.tar.gz", "sha256": "c9e1dbc748b33ed2d14f42445191ecaf14c56259c7a9a26d0042c49ec2b66428", "executable": "bin/node", "packageManager": {"modules": "lib/node_modules/npm", "shims": ["bin/npm", "bin/npx"]}},
    "darwin-x64": {"archive": "node-v22.23.4-darwin-x64.tar.gz", "sha256": "efcc2b0db6f94bf53eddb038fe2b370277a042bd29e4f19b8f8e23598795b819", "executable": "bin/node", "packageManager": {"modules": "lib/node_modules/npm", "shims": ["bin/npm", "bin/npx"]}},
    "linux-arm64": {"archive": "node-v22.23.4-linux-arm64.tar.gz", "sha256": "f7a1e486dbc8b286847815b477d4fb5e9fb963ed4489c3e1588853d685f589f9", "executable": "bin/node", "packageManager": {"modules": "lib/node_modules/npm", "shims": ["bin/npm", "bin/npx"]}},
    "linux-x64": {"archive": "node-v22.23.4-linux-x64.tar.gz", "sha256": "b8492284c76a54baf58d61668dd0e41ee0fc98adabf9503d30f05d08f55b4406", "executable": "bin/node", "packageManager": {"modules": "lib/node_modules/npm", "shims": ["bin/npm", "bin/npx"]}},
    "win-x64": {"archive": "node-v22.23.4-win-x64.zip", "sha256": "cbc74b5e0982c9dbb41525fd8fb5dcd32fbee237863f7829072f4639a1ce5f20", "executable": "node.exe", "packageManager": {"modules": "node_modules/npm", "shims": ["npm", "npm.cmd", "npm.ps1", "npx", "npx.cmd", "npx.ps1"]}}
  }
})json";

const std::string kRangeNote =
    "(only that range loads bundled native modules and includes the October 2026 security fixes)";

// A missing key and a value of another type give the same error. An empty string passes.
base::Result<std::string> required_text(const base::json::OrderedJson& object, const char* key) {
    const auto* value = base::json::member(object, key);
    if (!value || !value->is_string()) return base::err(fmt::format("missing or invalid \"{}\"", key));
    return value->get<std::string>();
}

// One leading "+", then at least one digit; no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // The 64-bit total is checked after each digit, so it stays far from its own limit:
        // 4294967295 is accepted and 4294967296 is refused.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xffffffffULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool exists(const std::string& path) { return platform::path_exists(path); }

// A plain file, not reached through a link.
bool is_plain_file(const fs::path& path) {
    const auto own = platform::metadata(path.native(), false);
    return own && own->kind == platform::FileKind::Regular;
}

// Reads only the first two bytes. A path that is itself a link, or a file that cannot be read,
// gives false.
bool is_shell_wrapper(const std::string& path) {
    if (!is_plain_file(path)) return false;
    const auto head = platform::read_file_prefix(path, 2);
    return head && *head == "#!";
}

fs::path product_dir_for(const std::string& home_text) { return region_home_dir_or(fs::path(home_text)); }

// The fixed places, in the order they are tried.
std::vector<std::string> fixed_locations(const std::string& home_text) {
    // With a usable home the order is the product's own copy, nvm, /usr/local/bin, /usr/bin, Volta
    // and then .local/bin. The first acceptable one wins, so the order decides which runtime is
    // used.
    std::vector<std::string> out;
    const fs::path product = product_dir_for(home_text);
    // A relative path would depend on the current working directory, so it is left out.
    if (product.is_absolute()) out.push_back(path_text(product / "node" / "node"));
    const auto home_dirs = home_node_dirs(home_text);
    const auto machine_dirs = machine_node_dirs();
    // Relies on home_node_dirs listing the nvm folder first; reordering that list changes which
    // folder goes ahead of the machine ones.
    if (!home_dirs.empty()) out.push_back(home_dirs[0] + "/node");  // nvm
    for (const auto& dir : machine_dirs) out.push_back(dir + "/node");
    for (std::size_t i = 1; i < home_dirs.size(); ++i) out.push_back(home_dirs[i] + "/node");
    return out;
}

std::string search_path_text() { return platform::env_var("PATH").value_or(""); }

// Every `node` on the search path, in order.
std::vector<std::string> path_matches() {
    // Looks up one path entry at a time, so each entry adds at most one match and a folder listed
    // twice appears twice. For "/a:/b" the starts are 0 and 3, and the next start, 6, lies past
    // the length of 5 and ends the loop.
    std::vector<std::string> out;
    const std::string path = search_path_text();
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        if (auto found = platform::find_in_path("node", path.substr(start, end - start))) out.push_back(*found);
        start = end + 1;
    }
    return out;
}

std::optional<std::string> first_path_match() { return platform::find_in_path("node", search_path_text()); }

// Hands the background search's answer from start_runtime_prefetch to take_prefetched_system_node.
struct PrefetchCell {
    std::once_flag once;
    // Turned on only after the receiver is stored, so a reader that sees true finds the receiver
    // in place.
    std::atomic<bool> set{false};
    base::PoisonMutex<std::optional<base::OneShotReceiver<std::optional<std::string>>>> receiver;
};

PrefetchCell& SYSTEM_NODE_PREFETCH() {
    // Allocated once and never freed, so the cell outlives static destruction at exit.
    static auto* cell = new PrefetchCell();
    return *cell;
}

// Compares whole path components, so "/a/node2" is not inside "/a/node", while "/a/node" itself
// counts as inside. The test is purely textual and does not resolve links.
bool inside(const fs::path& path, const fs::path& folder) {
    auto p = path.lexically_normal();
    auto f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // trailing separator
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

}  // namespace

// The first fault refuses the whole manifest, so a caller never gets a partial one. Unknown keys
// such as "packageManager" are ignored, and an empty "platforms" object is accepted.
base::Result<NodeRuntimeManifest> parse_node_runtime_manifest(std::string_view text) {
    auto parsed = base::json::parse_ordered(text);
    if (!parsed) return base::err(parsed.error());
    if (!parsed->is_object()) return base::err("manifest is not an object");
    NodeRuntimeManifest manifest;
    auto version = required_text(*parsed, "version");
    if (!version) return base::err(version.error());
    manifest.version = *version;
    const auto* platforms = base::json::member(*parsed, "platforms");
    if (!platforms || !platforms->is_object()) return base::err("missing or invalid \"platforms\"");
    for (const auto& [key, entry] : platforms->items()) {
        if (!entry.is_object()) return base::err(fmt::format("platform {} is not an object", key));
        NodeRuntimePlatform p;
        auto archive = required_text(entry, "archive");
        auto sha = required_text(entry, "sha256");
        auto exe = required_text(entry, "executable");
        // With several fields missing, the error names the first in the order archive, sha256,
        // executable.
        if (!archive) return base::err(archive.error());
        if (!sha) return base::err(sha.error());
        if (!exe) return base::err(exe.error());
        manifest.platforms[key] = NodeRuntimePlatform{*archive, *sha, *exe};
    }
    return manifest;
}

const NodeRuntimeManifest& node_runtime_manifest() {
    // Parsed on the first call, with other threads waiting until it is done. The text is compiled
    // in, so a parse failure is a programming error and panics.
    static const NodeRuntimeManifest manifest = [] {
        auto parsed = parse_node_runtime_manifest(kManifestText);
        if (!parsed) base::panic("node-runtime-manifest.json must parse");
        return std::move(*parsed);
    }();
    return manifest;
}

// The pointer leads into the static manifest and stays valid until exit. It is null when the
// manifest has no entry for this platform.
const NodeRuntimePlatform* runtime_platform_entry() {
    const auto& platforms = node_runtime_manifest().platforms;
    auto it = platforms.find(std::string(RUNTIME_PLATFORM_KEY));
    return it == platforms.end() ? nullptr : &it->second;
}

// Needs at least three dotted parts and ignores what follows the patch digits. "v22.23.4-rc.1"
// splits into "22", "23", "4-rc" and "1" and gives 22, 23, 4, while "22.23" gives nothing.
std::optional<VersionTriple> parse_node_version(std::string_view text) {
    text = base::utf8::trim(text);
    if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() < 3) return std::nullopt;
    auto major = parse_u32(pieces[0]);
    auto minor = parse_u32(pieces[1]);
    std::string_view patch_text = pieces[2];
    std::size_t digits = 0;
    while (digits < patch_text.size() && patch_text[digits] >= '0' && patch_text[digits] <= '9') ++digits;
    auto patch = digits == 0 ? std::nullopt : parse_u32(patch_text.substr(0, digits));
    if (!major || !minor || !patch) return std::nullopt;
    return VersionTriple{*major, *minor, *patch};
}

VersionTriple pinned_version_triple() {
    // Computed once; a malformed constant panics on first use instead of weakening the version
    // test.
    static const VersionTriple pinned = [] {
        auto v = parse_node_version(PINNED_NODE_VERSION);
        if (!v) base::panic("PINNED_NODE_VERSION must be major.minor.patch");
        return *v;
    }();
    return pinned;
}

namespace {

// How one probe run ended; only a run that reached its exit says something
// lasting about the executable.
struct ProbeOutcome {
    // False when the program could not be started or ran out of time, which another try may
    // change. True without output means it exited with a failure, and that answer is kept.
    bool settled = false;
    std::optional<std::string> output;
};

ProbeOutcome run_probe_now(const std::string& program, const std::vector<std::string>& args) {
    platform::Command cmd(program);
    cmd.args(args)
        .standard_input(platform::Stdio::null())
        .standard_output(platform::Stdio::piped())
        .standard_error(platform::Stdio::null());
    auto child = platform::spawn(std::move(cmd));
    if (!child) return {};
    platform::UniqueFd out = child->take_stdout();
    // One deadline covers both reading the output and waiting for the exit, so the two together do
    // not get double the time.
    const auto deadline = std::chrono::steady_clock::now() + timings().probe_timeout;
    // Output is drained before the wait; a child blocked on a full pipe would otherwise never
    // exit.
    const platform::DeadlineRead read = platform::read_until_eof(out.get(), deadline);
    const std::string& bytes = read.bytes;
    if (read.timed_out) {
        (void)child->kill();
        (void)child->wait();
        return {};
    }
    // A child can close its output and keep running, so the exit needs its own bounded wait. The
    // remaining time is clamped to zero because the read may have used it all.
    auto status = child->wait_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
    if (!status || !*status) {
        (void)child->kill();
        (void)child->wait();
        return {};
    }
    if (!(*status)->success()) return {true, std::nullopt};
    const std::string text = base::utf8::decode_lossy(bytes);
    // "v22.23.4\n" becomes "v22.23.4". A successful run that prints nothing gives an empty string,
    // which differs from no output.
    return {true, std::string(base::utf8::trim(text))};
}

// The executable a probe runs, named by the file itself (device, inode,
// size, change times) together with the arguments, so that the same file
// reached under two names is one entry and a replaced file is a new one.
std::optional<std::string> probe_key(const std::string& program, const std::vector<std::string>& args) {
    std::string path = program;
    // A bare name is resolved through the search path first, since the identity belongs to a file.
    // Without a match there is no key, and the probe runs unremembered.
    if (program.find('/') == std::string::npos) {
        auto found = platform::find_in_path(program, search_path_text());
        if (!found) return std::nullopt;
        path = *found;
    }
    auto id = platform::executable_identity(path);
    if (!id) return std::nullopt;
    std::string key = *id;
    for (const auto& arg : args) {
        // The zero byte keeps argument lists apart: {"a", "b"} and {"ab"} get different keys.
        key += '\0';
        key += arg;
    }
    return key;
}

using ProbeResults = std::map<std::string, std::shared_future<ProbeOutcome>>;

// Version probes of one executable run once per start of the program; a
// probe that did not reach its exit is forgotten so a later call tries again.
base::PoisonMutex<ProbeResults>& PROBE_RESULTS() {
    static auto* results = new base::PoisonMutex<ProbeResults>();
    return *results;
}

}  // namespace

// The first caller for a key stores a future and runs the probe; callers arriving meanwhile wait
// on that future, so the same executable is not started twice for the same question.
std::optional<std::string> run_probe(const std::string& program, const std::vector<std::string>& args) {
    const auto key = probe_key(program, args);
    if (!key) return run_probe_now(program, args).output;
    std::promise<ProbeOutcome> promise;
    std::shared_future<ProbeOutcome> earlier;
    {
        // The lock covers only the lookup and the insertion. Holding it while a probe runs would
        // stall probes of other executables too.
        auto results = lock_recovering(PROBE_RESULTS(), "read probe results");
        if (auto it = results->find(*key); it != results->end()) {
            earlier = it->second;
        } else {
            results->emplace(*key, promise.get_future().share());
        }
    }
    // Blocks until the first caller publishes, and rethrows the exception if its probe threw.
    if (earlier.valid()) return earlier.get().output;
    ProbeOutcome outcome;
    try {
        outcome = run_probe_now(program, args);
    } catch (...) {
        // Erased before the exception is published, so a waiter that wakes and asks again starts a
        // new probe.
        lock_recovering(PROBE_RESULTS(), "forget probe result")->erase(*key);
        promise.set_exception(std::current_exception());
        throw;
    }
    // The same order as above: forget first, then publish. Callers already waiting still receive
    // this unsettled result; later ones probe again.
    if (!outcome.settled) lock_recovering(PROBE_RESULTS(), "forget probe result")->erase(*key);
    promise.set_value(outcome);
    return outcome.output;
}

// Tests run from cheap to costly: the file's first bytes, the reported version, then a small
// script. A wrapper script is refused without being run.
bool check_node_version(const std::string& path) {
    if (is_shell_wrapper(path)) {
        base::console::outf("⚠️  Node.js at {} is a shell wrapper script, not a binary executable", path);
        return false;
    }
    auto output = run_probe(path, {"--version"});
    if (!output || output->empty() || (*output)[0] != 'v') return false;
    const std::string reported = output->substr(1);
    // Without a dot the whole text is taken as the major, so "v22" passes this step and fails at
    // the three-part parse below.
    const auto dot = reported.find('.');
    auto major = parse_u32(std::string_view(reported).substr(0, dot));
    if (!major) return false;
    if (*major != REQUIRED_NODE_MAJOR) {
        base::console::outf(
            "⚠️  Node.js at {} is v{}, requires v{}.x (bundled native modules are built against Node {}'s ABI) — invalid",
            path, reported, REQUIRED_NODE_MAJOR, REQUIRED_NODE_MAJOR);
        return false;
    }
    auto triple = parse_node_version(reported);
    // Parts are compared as numbers, in order. Against a pin of 22.23.4, 22.9.0 is refused because
    // 9 is below 23, although as text it would sort higher.
    if (!triple || (*triple)[0] != REQUIRED_NODE_MAJOR || *triple < pinned_version_triple()) {
        base::console::outf(
            "⚠️  Node.js at {} is v{}, requires v{} within v{}.x (bundled native modules stay on Node {}'s ABI; "
            "October 2026 security fixes start at this release) — invalid",
            path, reported, PINNED_NODE_VERSION, REQUIRED_NODE_MAJOR, REQUIRED_NODE_MAJOR);
        return false;
    }
    // The script prints nothing, so success is an empty string; only a missing value means
    // failure. The arguments are part of the probe key, so this result is kept apart from the
    // version's.
    if (!run_probe(path, {"-e", "require('path')"})) {
        base::console::outf(
            "⚠️  Node.js at {} reports v22 but require('path') failed — binary may be corrupted or missing native modules",
            path);
        return false;
    }
    return true;
}

std::vector<std::string> home_node_dirs(const std::string& home_text) {
    // An unusable home gives an empty list, so callers must test before taking the first element.
    if (!usable_home(home_text)) return {};
    return {
        fmt::format("{}/.nvm/versions/node/v{}/bin", home_text, PINNED_NODE_VERSION),
        home_text + "/.volta/bin",
        home_text + "/.local/bin",
    };
}

std::vector<std::string> machine_node_dirs() { return {"/usr/local/bin", "/usr/bin"}; }

// Goes through four stages and returns the first executable that passes the version check. A file
// met again in a later stage costs little, because settled probes are answered from memory.
std::optional<std::string> find_system_node(const std::string& home_text) {
    for (const auto& location : fixed_locations(home_text)) {
        if (!exists(location)) continue;
        if (check_node_version(location)) {
            base::console::outf("✅ Found Node.js at fixed path: {}", location);
            return location;
        }
        base::console::outf("⚠️  Fixed path Node.js is not v22.x at or after v{} {}, will try another...",
                            PINNED_NODE_VERSION, kRangeNote);
    }

    base::console::out("🔍 Searching PATH for node...");
    if (auto first = first_path_match(); first && exists(*first)) {
        // A plain text match anywhere in the path. The product's own copy is not accepted from the
        // search path; it is considered only among the fixed places.
        const bool product_copy = first->find(".tovrane") != std::string::npos;
        if (!product_copy && check_node_version(*first)) {
            base::console::outf("✅ Found valid Node.js: {}", *first);
            return first;
        }
        if (product_copy) {
            base::console::out(
                "⚠️  .tovrane Node.js is not v22.x (only v22.x can load bundled native modules), will download new version...");
        } else {
            base::console::outf("⚠️  Found Node.js that is not v22.x at or after v{} {}: {}", PINNED_NODE_VERSION,
                                kRangeNote, *first);
        }
    }

    base::console::out("🔍 Searching every system PATH entry for node...");
    const auto matches = path_matches();
    // Looks at the first five matches at most, and skipped ones count towards the five.
    for (std::size_t i = 0; i < matches.size() && i < 5; ++i) {
        const std::string& line = matches[i];
        if (line.empty() || line.find(".tovrane") != std::string::npos || !exists(line)) continue;
        if (check_node_version(line)) {
            base::console::outf("✅ Found valid Node.js in PATH: {}", line);
            return line;
        }
        base::console::outf("⚠️  PATH Node.js is not v22.x at or after v{} {}: {}", PINNED_NODE_VERSION, kRangeNote,
                            line);
    }

    base::console::out("🔍 Trying direct invocation of node...");
    // Shows only that the bare name can be started. The caller needs a path, so the search path is
    // consulted again and that file is checked in full.
    if (run_probe("node", {"--version"})) {
        if (auto first = first_path_match(); first && exists(*first) && check_node_version(*first)) {
            base::console::outf("✅ Found valid Node.js via direct invocation: {}", *first);
            return first;
        }
    }
    base::console::out("⚠️  No valid system Node.js found");
    return std::nullopt;
}

// Only the first call starts a thread. Later calls build a channel, find the once flag used and
// drop it.
void start_runtime_prefetch() {
    auto& cell = SYSTEM_NODE_PREFETCH();
    bool first = false;
    auto [tx, rx] = base::oneshot<std::optional<std::string>>();
    std::call_once(cell.once, [&] {
        *lock_recovering(cell.receiver, "store system node prefetch") = std::move(rx);
        cell.set = true;
        first = true;
    });
    if (!first) return;
    // The shared pointer lets the thread's closure be copied even though the sender itself is
    // moved.
    auto sender = std::make_shared<base::OneShotSender<std::optional<std::string>>>(std::move(tx));
    const std::string home = home_dir_text();
    auto handle = platform::spawn_thread({"tovrane-runtime-prefetch", 0}, [sender, home] {
        record_startup_phase("runtime_prefetch", "started");
        base::console::out("🔍 Searching for system Node.js...");
        // The guard turns a panic into an error, so the thread still sends an empty answer and the
        // reader does not wait for nothing.
        auto found = run_guarded("system node prefetch", [&] { return find_system_node(home); });
        std::optional<std::string> result = found ? std::move(*found) : std::nullopt;
        record_startup_phase("runtime_prefetch", result ? "completed" : "unavailable");
        (void)sender->send(std::move(result));
    });
    // The sender is dropped with the closure, so the reader sees a closed channel and searches on
    // its own thread.
    if (!handle) base::console::out("⚠️  Could not start the background Node.js lookup");
}

std::optional<std::string> take_prefetched_system_node(const std::string& home_text) {
    auto& cell = SYSTEM_NODE_PREFETCH();
    std::optional<std::string> result;
    // True when no prefetch was ever started.
    bool search_now = !cell.set.load();
    if (!search_now) {
        auto receiver = lock_recovering(cell.receiver, "read system node prefetch");
        if (!*receiver) {
            search_now = true;
        } else {
            // Waits with the receiver's lock held, for at most the prefetch limit.
            auto got = (*receiver)->recv_for(timings().prefetch_wait);
            if (got.ok()) {
                result = got.take();
            } else if (got.timed_out()) {
                // After a timeout the result stays empty and no second search is made, since that
                // could block this caller just as long.
                base::console::outf(
                    "⚠️  The background Node.js lookup did not finish within {}s — the managed runtime will be used instead",
                    std::chrono::duration_cast<std::chrono::seconds>(timings().prefetch_wait).count());
            } else {
                // The sender went away without an answer, so the search has to happen here.
                search_now = true;
            }
        }
    }
    if (search_now) {
        base::console::out("🔍 Searching for system Node.js...");
        result = find_system_node(home_text);
    }
    if (!result) {
        base::console::out(
            "⚠️  No usable system Node.js was found — either none is installed and on PATH, or one was found and "
            "rejected (in which case the reason was logged just above). The remaining sources will be tried.");
        return std::nullopt;
    }
    if (!home_text.empty()) {
        const fs::path product = product_dir_for(home_text);
        // Affects only the log: the product's earlier download is returned like any other find.
        if (product.is_absolute() && inside(fs::path(*result), product / "node")) {
            base::console::outf("ℹ️  Runtime at {} is the copy previously downloaded by Tovrane, not a system installation",
                                *result);
        }
    }
    return result;
}

// With the manifest's Linux and macOS entries this is runtime/bin/node under the folder. A link in
// that place is refused, and the file is not run or version-checked here.
std::optional<fs::path> resource_runtime_path(const fs::path& folder) {
    const auto* entry = runtime_platform_entry();
    if (!entry) return std::nullopt;
    const fs::path path = folder / "runtime" / entry->executable;
    if (!is_plain_file(path)) return std::nullopt;
    return path;
}

std::optional<std::string> bundled_node_runtime(const fs::path& resource_dir) {
    if (auto path = resource_runtime_path(resource_dir)) {
        base::console::out("📦 Using the Node.js runtime bundled with the app");
        return path_text(*path);
    }
    base::console::out("⚠️  The app bundle does not carry a Node.js runtime — falling back to downloading one");
    return std::nullopt;
}

// Reports whatever the bare name starts, without comparing it to the pinned version. No value
// means that it did not start, timed out or failed.
std::optional<std::string> system_node_version() { return run_probe("node", {"--version"}); }

}  // namespace tovrane::node
