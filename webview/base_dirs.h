// The base folders of the framework's path API: the numbers the pages' API
// gives them (`baseDir` options, `resolve_directory`), the variables the
// file scopes write them as ("$APPDATA", "$DOCUMENT", ...), and the folder
// each stands for here.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace fw {

class AppHandle;

enum class BaseDirectory {
    Audio = 1,
    Cache = 2,
    Config = 3,
    Data = 4,
    LocalData = 5,
    Document = 6,
    Download = 7,
    Picture = 8,
    Public = 9,
    Video = 10,
    Resource = 11,
    Temp = 12,
    AppConfig = 13,
    AppData = 14,
    AppLocalData = 15,
    AppCache = 16,
    AppLog = 17,
    Desktop = 18,
    Executable = 19,
    Font = 20,
    Home = 21,
    Runtime = 22,
    Template = 23,
};

// The base folder numbered `number`; none for a number the API does not use.
std::optional<BaseDirectory> base_directory_from_number(long long number);

// The base folder a scope variable names ("$APPLOCALDATA"); "$APP" is the
// per-application configuration folder and "$LOG" its log folder, as the
// scopes have always written them.
std::optional<BaseDirectory> base_directory_from_variable(std::string_view variable);

// The folder `dir` stands for; "unknown path" when the environment names
// none (no home folder, a user folder that is not set).
base::Result<std::filesystem::path> resolve_base_dir(AppHandle& app, BaseDirectory dir);

}  // namespace fw
