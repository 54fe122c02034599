// Finding a usable Node.js runtime: the version test, the built-in runtime
// manifest, the search for an installed Node.js (run early in the
// background), the runtime the package carries, and the version shown in
// the server status.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovrane::node {

inline constexpr std::string_view PINNED_NODE_VERSION = "22.23.4";
inline constexpr std::uint32_t REQUIRED_NODE_MAJOR = 22;
// The manifest entry this build reads.
inline constexpr std::string_view RUNTIME_PLATFORM_KEY = "linux-x64";

struct NodeRuntimePlatform {
    std::string archive;
    std::string sha256;
    std::string executable;
};

struct NodeRuntimeManifest {
    std::string version;
    std::map<std::string, NodeRuntimePlatform> platforms;
};

// Reads a manifest text; the named keys must each appear once.
base::Result<NodeRuntimeManifest> parse_node_runtime_manifest(std::string_view text);
// The built-in manifest, parsed on first use.
const NodeRuntimeManifest& node_runtime_manifest();
const NodeRuntimePlatform* runtime_platform_entry();

using VersionTriple = std::array<std::uint32_t, 3>;
std::optional<VersionTriple> parse_node_version(std::string_view text);
VersionTriple pinned_version_triple();

// Runs `program` with `args` (standard input closed, output captured);
// the trimmed output when it ran and exited with 0.
std::optional<std::string> run_probe(const std::string& program, const std::vector<std::string>& args);

// Whether the executable is a Node.js 22 at or after the pinned release
// that can load a core module; prints why not.
bool check_node_version(const std::string& path);

// The first usable installed Node.js.
std::optional<std::string> find_system_node(const std::string& home_text);

// Starts the one background search of the process.
void start_runtime_prefetch();
// The background search's result, or a search made now.
std::optional<std::string> take_prefetched_system_node(const std::string& home_text);

// "{folder}/runtime/{executable}" when that is a regular file.
std::optional<std::filesystem::path> resource_runtime_path(const std::filesystem::path& folder);
std::optional<std::string> bundled_node_runtime(const std::filesystem::path& resource_dir);

// What the `node` on the search path reports for --version.
std::optional<std::string> system_node_version();

// Home-based places where Node.js may be installed: the folders of the
// search path and the executables of the fixed-location lookup. Empty
// when the home text cannot anchor them.
std::vector<std::string> home_node_dirs(const std::string& home_text);
// Machine-wide installation folders.
std::vector<std::string> machine_node_dirs();

}  // namespace tovrane::node
