#include "src/node/boot_secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/console.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/fd.h"
#include "src/node/slots.h"

namespace tovrane::node {
namespace {

constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

void warn_ignored(const std::filesystem::path& file, std::string_view reason) {
    base::console::errf("⚠️  Ignoring start-up secrets file {}: {}; the server starts without those values",
                        path_text(file), reason);
}

}  // namespace

base::Result<std::string> decode_base64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    unsigned bits = 0;
    int pending = 0;
    for (char c : text) {
        const int v = base64_value(c);
        if (v < 0) return base::err("Invalid base64 character");
        bits = (bits << 6) | static_cast<unsigned>(v);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<char>((bits >> pending) & 0xff));
        }
    }
    return out;
}

BootSecretSettings read_boot_secret_settings(const std::filesystem::path& file) {
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        if (e == ENOENT) return {};
        warn_ignored(file, e == ELOOP ? "it is a symbolic link" : base::os_error_text(e));
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        warn_ignored(file, base::last_os_error());
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        warn_ignored(file, "it is not a regular file");
        return {};
    }
    if (st.st_uid != ::geteuid()) {
        warn_ignored(file, "it belongs to another user");
        return {};
    }
    if ((st.st_mode & 0077) != 0) {
        warn_ignored(file, "others may access it (its mode must be 0600)");
        return {};
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxSettingsBytes) {
        warn_ignored(file, "it is too large");
        return {};
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            warn_ignored(file, base::last_os_error());
            return {};
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxSettingsBytes) {
            warn_ignored(file, "it is too large");
            return {};
        }
    }
    // The parser's own message may quote the file's content, so it is not
    // passed on.
    auto parsed = base::json::parse(text);
    if (!parsed || !parsed->is_object()) {
        warn_ignored(file, "it is not a JSON object");
        return {};
    }
    BootSecretSettings settings;
    for (const auto& [name, value] : parsed->items()) {
        if (value.is_string()) settings[name] = value.get<std::string>();
    }
    return settings;
}

void insert_boot_secrets(std::map<std::string, std::string>& map, const BootSecretSettings& settings) {
    for (const auto& row : BOOT_SECRET_TABLE) {
        auto it = settings.find(std::string(row.setting));
        if (it == settings.end()) continue;
        auto once = decode_base64(it->second);
        if (!once || !base::utf8::is_valid(*once)) continue;
        auto twice = decode_base64(*once);
        if (!twice || !base::utf8::is_valid(*twice)) continue;
        map[std::string(row.variable)] = std::move(*twice);
    }
}

std::string build_boot_payload(const BootSecretSettings& settings) {
    std::map<std::string, std::string> values;
    insert_boot_secrets(values, settings);
    try {
        base::json::Json object = base::json::Json::object();
        for (auto& [name, value] : values) object[name] = value;
        return base::json::dump(object);
    } catch (...) {
        return "";
    }
}

}  // namespace tovrane::node
