// Downloading the pinned Node.js runtime into the product folder when no
// installed or packaged one can be used.
#pragma once

#include <optional>
#include <string>

#include "src/node/runtime.h"

namespace tovrane::node {

// Where the archive comes from and what it must be.
struct DownloadSource {
    std::string version;          // the pinned version
    NodeRuntimePlatform platform; // archive name, digest, executable inside
    std::string default_base;     // used unless NODEJS_DIST_BASE_URL is set

    // The built-in manifest's entry for this system.
    static DownloadSource built_in();
};

// NODEJS_DIST_BASE_URL (trimmed, trailing "/" removed) + "/" + archive, or
// the default base + "/v{version}/" + archive.
std::string download_url(const DownloadSource& source);

// A usable node in the product folder's "node" folder, downloaded when
// needed; nothing (with the start-up error recorded) when that fails.
std::optional<std::string> download_node_runtime(const std::string& home_text);
std::optional<std::string> download_node_runtime(const std::string& home_text, const DownloadSource& source);

}  // namespace tovrane::node
