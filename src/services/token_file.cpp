#include "src/services/token_file.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/console.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/security/data_protection.h"
#include "platform/files/files.h"
#include "platform/files/private_files.h"
#include "src/core/data_dirs.h"

namespace tovrane {

namespace {

// Far above any token a page keeps (a sealed token is a few hundred
// bytes); a larger file is not one of ours, and decoding it would only cost
// time and memory.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

base::Result<std::string> token_path() {
    auto home = tovrane_home_dir();
    if (!home) return base::err(home.error());
    return home->native() + "/token";
}

}  // namespace

base::Result<std::optional<std::string>> load_token() {
    auto path = token_path();
    if (!path) return base::err(path.error());
    const auto info = platform::metadata(*path, true);
    if (!info) return std::optional<std::string>{};
    // Read like the data protection key: never through a link (whose
    // target's bytes could show in a decode error), never blocking on a
    // pipe, and only a file of our own that nobody else may read or write.
    // A file refused here stays as it is; the next save replaces it.
    auto read = platform::read_owner_only_file(*path, kMaxTokenFileBytes);
    if (!read) return base::err(fmt::format("Failed to read token: {}", read.error()));
    if (!*read) return std::optional<std::string>{};
    const std::string& text = **read;
    if (!base::utf8::is_valid(text)) return base::err("Failed to read token: stream did not contain valid UTF-8");
    auto decoded = base::base64::decode(base::utf8::trim(text));
    if (!decoded) return base::err(fmt::format("Failed to decode token: {}", decoded.error()));
    // A file that holds the plain base64 of a token loads as well.
    std::string bytes = platform::unprotect_data(*decoded).value_or(*decoded);
    if (auto valid = base::utf8::validate(bytes); !valid) {
        return base::err(fmt::format("Invalid token: {}", valid.error().text()));
    }
    return std::optional<std::string>(std::move(bytes));
}

base::Status save_token(const std::string& token) {
    auto path = token_path();
    if (!path) return base::err(path.error());
    std::string parent;
    if (!platform::parent_of(*path, parent)) return base::err("Token path has no parent directory");
    if (auto made = platform::create_dir_all(parent); !made) {
        return base::err(fmt::format("Failed to create dir: {}", made.error().text()));
    }
    auto sealed = platform::protect_data(token);
    if (!sealed) return base::err(fmt::format("Failed to protect token: {}", sealed.error()));
    // Written aside and renamed over the old file, so a failed save keeps
    // the token saved before.
    if (auto written = platform::replace_private_file(*path, base::base64::encode(*sealed)); !written) {
        return base::err(fmt::format("Failed to write token: {}", written.error().text()));
    }
    base::console::outf("[TokenFile] Token saved to {}", *path);
    return {};
}

base::Status delete_token() {
    auto path = token_path();
    if (!path) return base::err(path.error());
    (void)platform::remove_file(*path);
    base::console::out("[TokenFile] Token deleted");
    return {};
}

}  // namespace tovrane
