/*
 * Turns the settings file into the JSON text that the boot script is given. The file becomes a map
 * of stored forms, the table picks the settings it needs from that map and decodes them, and the
 * decoded values are written out as one object. Bad input narrows the result instead of failing
 * the launch: an unusable file gives an empty map and an unusable row is skipped.
 */
#include "src/node/boot_secrets.h"

#include "platform/files/private_files.h"


#include <cerrno>

#include "base/console.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/files/fd.h"
#include "src/node/slots.h"

namespace tovrane::node {
namespace {

constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;

// Gives the six-bit value of a character, or -1 for one outside the alphabet. "=" is outside it,
// so padding anywhere but at the end makes the text invalid.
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
        // Each character adds six bits and a byte leaves once eight are pending. "TWE=" gives 19,
        // 22 and 4: pending goes 6, 12 down to 4, 10 down to 2, and the bytes are "Ma".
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
    auto read = platform::read_owner_only_file(file.string(), kMaxSettingsBytes);
    if (!read) {
        warn_ignored(file, read.error());
        return {};
    }
    if (!*read) return {};
    const std::string& text = **read;
    // The parser's own message may quote the file's content, so it is not
    // passed on.
    auto parsed = base::json::parse(text);
    if (!parsed || !parsed->is_object()) {
        warn_ignored(file, "it is not a JSON object");
        return {};
    }
    BootSecretSettings settings;
    for (const auto& [name, value] : parsed->items()) {
        // A value that is not a string is passed over without a warning; the other settings still
        // count.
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
        // With no usable row this is still an empty object.
        return base::json::dump(object);
    } catch (...) {
        return "";
    }
}

}  // namespace tovrane::node
