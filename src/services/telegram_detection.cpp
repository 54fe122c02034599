/*
 * Decides whether Telegram Desktop data is present by probing folders, either at a fixed list of
 * places or at a path the caller supplies. Both entry points are stateless: each call reads the
 * environment and the disk anew and condenses what it finds into one result, which to_json renders
 * for output. The session flag rests solely on whether "tdata/key_datas" exists under the data
 * folder. Failures come back inside the result rather than as errors, and the custom path check
 * then puts its explanation into data_path, so that field is not always a path.
 */
#include "src/services/telegram_detection.h"

#include <fmt/format.h>

#include <vector>

#include "base/console.h"
#include "base/utf8.h"
#include "platform/files/files.h"
#include "platform/files/known_folders.h"

namespace tovrane {

namespace {

constexpr const char* HOME_DATA_SUFFIX = "Library/Application Support/Telegram Desktop";

bool exists(const std::string& path) {
    return platform::path_exists(path);
}

// A failed lookup gives the same answer as a regular file, so callers that want a separate message
// for a missing path test exists() first.
bool is_folder(const std::string& path) {
    const auto info = platform::metadata(path, true);
    return info.ok() && info->kind == platform::FileKind::Directory;
}

// Adds a slash only where one is missing: "/home/a" and "/home/a/" both give "/home/a/tdata". An
// empty base returns the name alone, which is then a relative path.
std::string join(const std::string& base, const std::string& name) {
    if (base.empty() || base.back() == '/') return base + name;
    return base + "/" + name;
}

// A path may hold any bytes, while the result ends up as JSON text. The converted text is for the
// result only; file-system calls keep using the original bytes.
std::string text_of(const std::string& path) { return base::utf8::decode_lossy(path); }

// HOME when it can anchor a path: set, valid text, absolute.
std::optional<std::string> usable_home() {
    auto home = platform::env_var("HOME");
    if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
    return home;
}

// Where Telegram Desktop keeps its data, in the order it is looked for: the
// native build, the flatpak, the snap, and older builds.
std::vector<std::string> data_folder_candidates() {
    std::vector<std::string> out;
    const auto home = usable_home();
    // An absolute XDG_DATA_HOME replaces ~/.local/share instead of adding to it: with "/data" the
    // first candidate is "/data/TelegramDesktop" and the default place is not probed. An empty or
    // relative value is ignored and the home default applies.
    auto data_home = platform::env_var("XDG_DATA_HOME");
    if (data_home && !data_home->empty() && (*data_home)[0] == '/') {
        out.push_back(join(*data_home, "TelegramDesktop"));
    } else if (home) {
        out.push_back(join(*home, ".local/share/TelegramDesktop"));
    }
    // Without a usable home, at most the XDG candidate remains; with neither, the list is empty
    // and detection reports nothing found.
    if (home) {
        out.push_back(join(*home, ".var/app/org.telegram.desktop/data/TelegramDesktop"));
        out.push_back(join(*home, "snap/telegram-desktop/current/.local/share/TelegramDesktop"));
        out.push_back(join(*home, ".TelegramDesktop"));
    }
    return out;
}

TelegramDetectionResult result(bool installed, bool has_session, std::optional<std::string> data_path,
                               std::optional<bool> app_store) {
    return TelegramDetectionResult{installed, has_session, std::move(data_path), app_store};
}

void session_line(bool has_session) {
    base::console::out(has_session ? "✅ Found existing session" : "⚠️  No session found");
}

// Judges a bundle by the data folder under the home directory. The bundle itself is not probed;
// its path only appears in the failure text.
TelegramDetectionResult check_bundle(const std::string& path, const std::optional<std::string>& home) {
    base::console::out("🍎 Detected macOS .app bundle, checking data directory");
    if (!home) return result(false, false, "Cannot determine home directory path", std::nullopt);
    const std::string data = join(*home, HOME_DATA_SUFFIX);
    if (!exists(data)) {
        base::console::outf("❌ Data directory not found: {}", quoted_path(data));
        return result(false, false,
                      fmt::format("{}\nData directory does not exist: {}\nPlease make sure you have downloaded and "
                                  "logged into Telegram Desktop from {}",
                                  path, text_of(data), TELEGRAM_DOWNLOAD_HOST),
                      false);
    }
    const std::string tdata = join(data, "tdata");
    const bool session = exists(join(tdata, "key_datas"));
    if (session) {
        base::console::outf("✅ Found session at: {}", quoted_path(tdata));
    } else {
        base::console::out("⚠️  Data directory exists but no session found");
    }
    // The data folder alone counts as installed; a missing "tdata" or "key_datas" only clears the
    // session flag.
    return result(true, session, text_of(data), false);
}

// Messages quote `path` as the user entered it, while every file-system call uses `expanded`. The
// tests run from general to specific, so each failure gets its own text.
TelegramDetectionResult check_folder(const std::string& path, const std::string& expanded,
                                     const std::optional<std::string>& home) {
    if (!exists(expanded)) {
        base::console::outf("❌ Path does not exist: {}", quoted_path(expanded));
        return result(false, false, path + "\nPath does not exist, please check if the path is correct", std::nullopt);
    }
    if (!is_folder(expanded)) {
        base::console::outf("❌ Path is not a directory: {}", quoted_path(expanded));
        return result(false, false, path + " (not a directory)", std::nullopt);
    }
    const std::string tdata = join(expanded, "tdata");
    if (exists(tdata)) {
        base::console::outf("✅ Valid Telegram Desktop directory at: {}", quoted_path(expanded));
        const bool session = exists(join(tdata, "key_datas"));
        session_line(session);
        return result(true, session, text_of(expanded), false);
    }
    base::console::outf("❌ tdata directory not found at: {}", quoted_path(tdata));
    // A plain, case-sensitive text match on the whole path. "/Applications/Telegram.app/" gets
    // this far because its trailing slash keeps it from ending in ".app", which is what selects
    // check_bundle.
    const bool app_folder =
        expanded.find("Applications") != std::string::npos && expanded.find("Telegram") != std::string::npos;
    if (!app_folder) {
        return result(false, false,
                      path + " (tdata directory not found, this is not a Telegram Desktop data directory)",
                      std::nullopt);
    }
    base::console::out("💡 Hint: Found in Applications folder, auto-locating data directory");
    if (home) {
        const std::string data = join(*home, HOME_DATA_SUFFIX);
        // On success data_path names the data folder that was located, not the application folder
        // that was entered.
        if (exists(data)) return result(true, exists(join(data, "tdata/key_datas")), text_of(data), false);
    }
    // Still reported as installed although no data was found; data_path then holds a hint, so
    // callers cannot take `installed` as proof of a usable folder.
    return result(true, false,
                  path + " (data directory should be at: ~/Library/Application Support/Telegram Desktop/)", false);
}

}  // namespace

// Each round consumes either one whole UTF-8 character or one stray byte, so a damaged name still
// prints completely.
std::string quoted_path(const std::string& path) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < path.size()) {
        // Plain char may be signed, and bytes from 0x80 up would then be negative and fail the
        // range tests below.
        const unsigned char c = static_cast<unsigned char>(path[i]);
        // Bytes that do not start a valid sequence are shown one by one.
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        // The length test comes first and catches a sequence cut off at the end: a final byte c3
        // expects two bytes, finds one and prints as \xc3. A lone continuation byte is also given
        // length 2 and fails validation.
        if (c >= 0x80 && (i + len > path.size() || !base::utf8::is_valid(std::string_view(path).substr(i, len)))) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        if (len == 1) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '"': out += "\\\""; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += fmt::format("\\u{{{:x}}}", c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
        } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(path[i + 1]) < 0xA0) {
            // C1 control characters.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(path[i + 1]));
        } else {
            out.append(path, i, len);
        }
        i += len;
    }
    return out + "\"";
}

TelegramDetectionResult detect_telegram_desktop() {
    base::console::out("🔍 Detecting Telegram Desktop...");
    std::optional<std::string> found;
    // The first existing candidate wins, even when it holds no session; later ones are then not
    // looked at.
    for (const auto& candidate : data_folder_candidates()) {
        if (exists(candidate)) {
            found = candidate;
            break;
        }
    }
    if (!found) {
        base::console::out("❌ Telegram Desktop data directory not found");
        return result(false, false, std::nullopt, std::nullopt);
    }
    base::console::outf("✅ Found Telegram at: {}", quoted_path(*found));
    const bool session = exists(join(join(*found, "tdata"), "key_datas"));
    session_line(session);
    return result(true, session, text_of(*found), false);
}

TelegramDetectionResult check_custom_telegram_path(const std::string& path) {
    base::console::outf("🔍 Checking custom Telegram Desktop path: {}", path);
    const auto home = platform::env_var("HOME");
    std::string expanded = path;
    // Dropping just the tilde keeps the slash: "~/tg" with HOME "/home/a" becomes "/home/a/tg". A
    // bare "~" or "~name/" is not expanded, and without HOME the text is looked up as it stands.
    if (path.starts_with("~/") && home) expanded = *home + path.substr(1);
    if (path.ends_with(".app") || expanded.ends_with(".app")) return check_bundle(path, home);
    return check_folder(path, expanded, home);
}

base::json::OrderedJson to_json(const TelegramDetectionResult& r) {
    base::json::OrderedJson out = base::json::OrderedJson::object();
    out["installed"] = r.installed;
    out["has_session"] = r.has_session;
    // Nothing here reads accounts, so the list is always empty. Absent optionals below are written
    // as null, which keeps the set of keys constant.
    out["accounts"] = base::json::OrderedJson::array();
    out["data_path"] = r.data_path ? base::json::OrderedJson(*r.data_path) : base::json::OrderedJson(nullptr);
    out["is_app_store_version"] =
        r.is_app_store_version ? base::json::OrderedJson(*r.is_app_store_version) : base::json::OrderedJson(nullptr);
    return out;
}

}  // namespace tovrane
