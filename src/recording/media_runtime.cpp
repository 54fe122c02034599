/*
 * Assembles the command that starts the packaged media program, without running it. The folders
 * are looked up first, then the manifest's hash is read and checked, and only then are the cache
 * folder made and the environment set. A failing step returns its error at once, so callers get a
 * complete command or none.
 */
#include "src/recording/media_runtime.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "src/recording/recording_paths.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;

// Variables that would let an inherited setting reach past the runtime.
constexpr const char* kRemovedVariables[] = {
    "LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH", "DYLD_FRAMEWORK_PATH", "DYLD_FALLBACK_LIBRARY_PATH",
    "GST_PLUGIN_PATH", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SCANNER", "GST_REGISTRY",
};

// An unreadable file and bytes that are not UTF-8 share one message prefix, followed by the
// underlying reason.
base::Result<std::string> read_manifest(const std::string& runtime_folder) {
    const std::string path = join_path(runtime_folder, "manifest.json");
    auto read = platform::read_file(path);
    if (!read) return read.error().retold(fmt::format("Packaged media runtime is unavailable: {}", read.error().text()));
    std::string text = std::move(*read);
    if (auto valid = base::utf8::validate(text); !valid) {
        return base::err(fmt::format("Packaged media runtime is unavailable: {}", valid.error().text()));
    }
    return text;
}

// Tests the shape alone: 64 hex digits of either case. The hash becomes part of a file name, and
// this rule keeps path separators out of it.
bool is_source_hash(const base::json::Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 64) return false;
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

base::Result<std::string> manifest_source_hash(const std::string& runtime_folder) {
    auto text = read_manifest(runtime_folder);
    if (!text) return text;
    auto parsed = base::json::parse(*text);
    if (!parsed) return base::err(parsed.error());
    // A document that is not an object, a missing key and a malformed hash end in the same error,
    // whereas a JSON syntax error keeps the parser's text.
    const base::json::Json* hash = parsed->is_object() ? base::json::member(*parsed, "sourceHash") : nullptr;
    if (hash == nullptr || !is_source_hash(*hash)) return base::err("Invalid media runtime manifest");
    return hash->get<std::string>();
}

}  // namespace

base::Result<MediaRuntime> resolve_media_runtime(fw::AppHandle& app) {
    auto resources = app.resource_dir();
    if (!resources) return base::err(resources.error());
    auto cache = app.app_cache_dir();
    if (!cache) return base::err(cache.error());
    return MediaRuntime{join_path(resources->string(), kMediaRuntimeFolder), cache->string()};
}

base::Result<MediaCommand> build_media_command(const std::string& runtime_folder, const std::string& cache_folder) {
    // Comes before the folder is created, so a bad manifest leaves the cache untouched.
    auto hash = manifest_source_hash(runtime_folder);
    if (!hash) return base::err(hash.error());
    if (auto made = platform::create_folders(cache_folder); !made) return made.error();
    // A runtime with another hash gets another file, so GStreamer does not meet plugin data cached
    // for a different runtime. The name is 12 + 64 + 4 = 80 characters long.
    const std::string registry = join_path(cache_folder, "meeting-gst-" + *hash + ".bin");
    const std::string bin = join_path(runtime_folder, "bin");
    platform::Command command(join_path(bin, kMediaProgramName));
    // The unversioned GStreamer names go away here and the `_1_0` forms are set below, so
    // inherited values of either form do not reach the program.
    for (const char* name : kRemovedVariables) command.env_remove(name);
    command.cwd(runtime_folder);
    command.env("GST_PLUGIN_PATH_1_0", join_path(runtime_folder, "lib/gstreamer-1.0"));
    command.env("GST_PLUGIN_SYSTEM_PATH_1_0", "");
    command.env("GST_PLUGIN_SCANNER_1_0", join_path(bin, "gst-plugin-scanner"));
    command.env("GST_REGISTRY_1_0", registry);
    // getenv gives null when PATH is unset, a case media_program_path handles.
    command.env("PATH", media_program_path(bin, std::getenv("PATH")));
    return MediaCommand{std::move(command), registry};
}

base::Result<platform::Command> media_utility_command(fw::AppHandle& app) {
    auto runtime = resolve_media_runtime(app);
    if (!runtime) return base::err(runtime.error());
    auto built = build_media_command(runtime->runtime_folder, runtime->cache_folder);
    if (!built) return base::err(built.error());
    // The registry path is dropped here; a caller that needs it must use build_media_command.
    return std::move(built->command);
}

// "/r/bin" with "/usr/bin" gives "/r/bin:/usr/bin", so the runtime's own programs are found first.
// Without the early return an empty PATH would leave a trailing colon, which POSIX lookup reads as
// the current folder.
std::string media_program_path(const std::string& bin_folder, const char* inherited) {
    if (inherited == nullptr || *inherited == '\0') return bin_folder;
    return bin_folder + ":" + inherited;
}

}  // namespace tovrane
