/*
 * Writes files under a random unused name and moves them to their real name by rename, so a reader
 * of the target name does not meet half-written content. A TempFile owns both the open handle and
 * the file on disk until `persist` succeeds; from then on its destructor leaves the file alone.
 * `put_file_in_place` runs the whole sequence, and the remaining functions answer questions about
 * paths and directories.
 */
#include "tovrane-meeting-media/archive_files.h"

#include <cerrno>
#include <random>

#include "base/utf8.h"

namespace media {
namespace {

// Bounds the retries in `create_in`; six characters out of 62 give about 56.8 billion names, so
// even one clash is rare.
constexpr int kNameAttempts = 65536;

std::string random_suffix() {
    static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    std::string s;
    for (int i = 0; i < 6; ++i) s += kChars[pick(rng)];
    return s;
}

}  // namespace

TempFile::TempFile(std::filesystem::path path, platform::File file)
    : path_(std::move(path)), file_(std::move(file)) {}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), persisted_(other.persisted_) {
    // The moved-from object must not delete the file that now belongs to this one.
    other.persisted_ = true;
}

TempFile::~TempFile() {
    file_.close();
    if (!persisted_) (void)platform::remove_file(path_.string());
}

Result<TempFile> TempFile::create_in(const std::filesystem::path& dir) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        auto path = dir / (".tmp" + random_suffix());
        auto file = platform::File::create_new(path.string());
        if (file) return TempFile(std::move(path), std::move(*file));
        // Only a taken name is worth another try; other failures end the loop at once.
        if (!file.error().is(base::ErrorKind::AlreadyExists)) return Error::from(file.error());
    }
    return Error::os(EEXIST).context("too many temporary files exist");
}

Status TempFile::write_all(std::string_view bytes) { return os_status(file_.write_all(bytes.data(), bytes.size())); }

Status TempFile::persist(const std::filesystem::path& target, bool replace) {
    const auto moved = replace ? platform::rename_replace(path_.string(), target.string())
                               : platform::rename_no_replace(path_.string(), target.string());
    // On failure the file stays open and still ours, so `move_to_destination` can compare it with
    // the existing target before the destructor removes it.
    if (!moved) return Error::from(moved.error()).context("failed to persist temporary file");
    persisted_ = true;
    file_.close();
    return {};
}

Status put_file_in_place(const std::filesystem::path& dir, std::string_view name, std::string_view content,
                         bool durable) {
    auto tmp = TempFile::create_in(dir);
    if (!tmp) return std::move(tmp).error();
    if (auto st = tmp->write_all(content); !st) return st;
    if (durable) {
        // Content goes to disk before the rename; otherwise a crash could leave the final name on
        // incomplete data.
        if (auto st = os_status(tmp->file().sync()); !st) return st;
    }
    if (auto st = tmp->persist(dir / name, true); !st) return st;
    if (durable) return os_status(platform::sync_directory(dir.string()));
    return {};
}

Result<std::vector<std::filesystem::path>> directory_entries(const std::filesystem::path& dir) {
    const auto listed = platform::list_dir(dir.string());
    if (!listed) return Error::from(listed.error());
    std::vector<std::filesystem::path> entries;
    entries.reserve(listed->size());
    for (const auto& entry : *listed) entries.push_back(dir / entry.name);
    return entries;
}

bool metadata_readable(const std::filesystem::path& path) { return platform::path_exists(path.string()); }

bool is_folder(const std::filesystem::path& path) {
    const auto info = platform::metadata(path.string(), true);
    return info && info->kind == platform::FileKind::Directory;
}

// `name` is filled even when the result is false, so callers must test the result before using it.
bool file_name_text(const std::filesystem::path& path, std::string& name) {
    name = path.filename().string();
    return base::utf8::is_valid(name);
}

}  // namespace media
