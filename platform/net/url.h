// URL facts the window layer and the start-up code need: the origin of an
// address, and the conversions between local paths and file: addresses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::url {

// A tuple origin (scheme, host, port), the port filled in from the scheme's
// default when the address leaves it out.
struct Origin {
    std::string scheme;
    std::string host;
    int port = 0;
    bool operator==(const Origin&) const = default;
};

// The parts of an absolute network address (one with a host). Scheme and
// host are in lower case; `port` is the effective port (the scheme's default
// when the address names none, empty when the scheme has none); `path` is
// "/" when the address has none. None for an address that does not parse or
// has no host.
struct Parts {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
    bool has_userinfo = false;
};
std::optional<Parts> parts_of(std::string_view address);

// The origin of an absolute address; none for an address that does not
// parse and for opaque origins (about:, file:, data:, blob: ...).
std::optional<Origin> origin_of(std::string_view address);

// The lower-case scheme and the path of an absolute address.
struct SchemeAndPath {
    std::string scheme;
    std::string path;
};
std::optional<SchemeAndPath> scheme_and_path(std::string_view address);

// The local path a file: address names; none for other addresses.
std::optional<std::filesystem::path> file_url_to_path(std::string_view address);

// "file:///..." for an absolute path, percent-encoded where needed; an error
// for a relative path.
base::Result<std::string> file_url_from_path(const std::filesystem::path& path);

}  // namespace platform::url
