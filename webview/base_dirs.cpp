/*
 * Maps the numbers and `$` variables that stand for base folders to one enumeration, and that
 * enumeration to a folder on the running system. The two lookups only identify a folder and may
 * answer none; `resolve_base_dir` then asks the platform or the application for the path. Platform
 * answers other than the temporary folder pass through `known`, which turns a missing or relative
 * one into an error, while the application's own folders are returned as the handle gives them.
 */
#include "webview/base_dirs.h"

#include <array>
#include <utility>

#include "webview/app_handle.h"
#include "platform/files/known_folders.h"

namespace fw {
namespace {

using Path = std::filesystem::path;

// `$APP` and `$LOG` are second spellings of `$APPCONFIG` and `$APPLOG`, which is why 25 rows cover
// 23 enumerators. Keep the array size equal to the row count: a larger size would add rows with an
// empty name, which an empty variable would match.
constexpr std::array<std::pair<std::string_view, BaseDirectory>, 25> VARIABLES{{
    {"$AUDIO", BaseDirectory::Audio},
    {"$CACHE", BaseDirectory::Cache},
    {"$CONFIG", BaseDirectory::Config},
    {"$DATA", BaseDirectory::Data},
    {"$LOCALDATA", BaseDirectory::LocalData},
    {"$DOCUMENT", BaseDirectory::Document},
    {"$DOWNLOAD", BaseDirectory::Download},
    {"$PICTURE", BaseDirectory::Picture},
    {"$PUBLIC", BaseDirectory::Public},
    {"$VIDEO", BaseDirectory::Video},
    {"$RESOURCE", BaseDirectory::Resource},
    {"$TEMP", BaseDirectory::Temp},
    {"$APP", BaseDirectory::AppConfig},
    {"$APPCONFIG", BaseDirectory::AppConfig},
    {"$APPDATA", BaseDirectory::AppData},
    {"$APPLOCALDATA", BaseDirectory::AppLocalData},
    {"$APPCACHE", BaseDirectory::AppCache},
    {"$APPLOG", BaseDirectory::AppLog},
    {"$LOG", BaseDirectory::AppLog},
    {"$DESKTOP", BaseDirectory::Desktop},
    {"$EXE", BaseDirectory::Executable},
    {"$FONT", BaseDirectory::Font},
    {"$HOME", BaseDirectory::Home},
    {"$RUNTIME", BaseDirectory::Runtime},
    {"$TEMPLATE", BaseDirectory::Template},
}};

base::Result<Path> known(const std::optional<std::string>& dir) {
    // Only an absolute path counts: `/run/user/1000` passes, while an unset, empty or relative
    // value such as `run` is an error, so the result never depends on the working directory.
    if (!dir || dir->empty() || (*dir)[0] != '/') return base::err("unknown path");
    return Path(*dir);
}

base::Result<Path> below(const std::optional<std::string>& dir, const char* name) {
    auto base = known(dir);
    if (!base) return base;
    return *base / name;
}

base::Result<Path> user(platform::UserFolder folder) { return known(platform::user_folder(folder)); }

}  // namespace

std::optional<BaseDirectory> base_directory_from_number(long long number) {
    // The comparison is made in `long long`, before the cast, so 0, 24 and far larger numbers are
    // refused. It relies on the enumerators running from 1 to 23 without gaps.
    if (number < static_cast<long long>(BaseDirectory::Audio) ||
        number > static_cast<long long>(BaseDirectory::Template)) {
        return std::nullopt;
    }
    return static_cast<BaseDirectory>(number);
}

std::optional<BaseDirectory> base_directory_from_variable(std::string_view variable) {
    for (const auto& [name, dir] : VARIABLES) {
        // The whole text must match, case included: neither `$HOME/x` nor `$home` finds a row.
        if (name == variable) return dir;
    }
    return std::nullopt;
}

base::Result<Path> resolve_base_dir(AppHandle& app, BaseDirectory dir) {
    using platform::UserFolder;
    switch (dir) {
        case BaseDirectory::Audio: return user(UserFolder::Music);
        case BaseDirectory::Cache: return known(platform::cache_dir());
        // The per-application folders are named inside these three, so
        // each answers the folder its application folder lies in.
        case BaseDirectory::Config:
        case BaseDirectory::Data: return known(platform::roaming_app_data_dir());
        case BaseDirectory::LocalData: return known(platform::local_app_data_dir());
        case BaseDirectory::Document: return user(UserFolder::Documents);
        case BaseDirectory::Download: return user(UserFolder::Download);
        case BaseDirectory::Picture: return user(UserFolder::Pictures);
        case BaseDirectory::Public: return user(UserFolder::PublicShare);
        case BaseDirectory::Video: return user(UserFolder::Videos);
        case BaseDirectory::Resource: return app.resource_dir();
        case BaseDirectory::Temp: return Path(platform::temp_dir());
        case BaseDirectory::AppConfig: return app.app_config_dir();
        case BaseDirectory::AppData: return app.app_data_dir();
        case BaseDirectory::AppLocalData: return app.app_local_data_dir();
        case BaseDirectory::AppCache: return app.app_cache_dir();
        case BaseDirectory::AppLog: return app.app_log_dir();
        case BaseDirectory::Desktop: return user(UserFolder::Desktop);
        case BaseDirectory::Executable: {
            // An unset, empty or relative `XDG_BIN_HOME` is skipped, not reported; with a home of
            // `/home/u` the answer is then `/home/u/.local/bin`.
            if (auto bin = known(platform::env_var("XDG_BIN_HOME"))) return bin;
            auto home = known(platform::user_profile_dir());
            if (!home) return home;
            return *home / ".local/bin";
        }
        case BaseDirectory::Font: return below(platform::local_app_data_dir(), "fonts");
        case BaseDirectory::Home: return known(platform::user_profile_dir());
        case BaseDirectory::Runtime: return known(platform::env_var("XDG_RUNTIME_DIR"));
        case BaseDirectory::Template: return user(UserFolder::Templates);
    }
    // Reached only by a value outside the enumerators, since each of them returns in its case.
    return base::err("unknown path");
}

}  // namespace fw
