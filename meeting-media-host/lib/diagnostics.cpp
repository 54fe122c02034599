/*
 * Sorts the media process's standard error into start-up stages and a bounded tail, and writes
 * failures out as JSON. The reader thread cuts the byte stream into lines and passes each to the
 * sorter while holding the state's mutex. The JSON part works on a finished failure and touches no
 * shared state.
 */
#include "meeting-media-host/lib/diagnostics.h"

#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/files/files.h"
#include "platform/process/std_streams.h"

namespace media_host {
namespace {

constexpr std::string_view kStagePrefix = "native_startup_stage ";
constexpr std::size_t kMaxStages = 32;
constexpr std::size_t kMaxStageName = 48;
constexpr std::size_t kMaxLineBytes = 4096;
constexpr std::size_t kChunkBytes = 1024;

bool is_stage_name_byte(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_'; }

std::optional<std::string_view> stage_name(std::string_view text) {
    // The prefix has 21 bytes, so only texts of 22 to 69 bytes can hold a name of 1 to 48 bytes.
    if (text.size() <= kStagePrefix.size() || text.size() > kStagePrefix.size() + kMaxStageName) return std::nullopt;
    if (text.substr(0, kStagePrefix.size()) != kStagePrefix) return std::nullopt;
    const std::string_view name = text.substr(kStagePrefix.size());
    for (char c : name) {
        if (!is_stage_name_byte(c)) return std::nullopt;
    }
    return name;
}

base::json::OrderedJson startup_json(const StartupReport& report) {
    base::json::OrderedJson j;
    j["stage"] = report.stage;
    j["elapsedMs"] = report.elapsed_ms;
    j["stages"] = base::json::OrderedJson::array();
    for (const auto& s : report.stages) {
        base::json::OrderedJson e;
        e["stage"] = s.stage;
        e["elapsedMs"] = s.elapsed_ms;
        j["stages"].push_back(std::move(e));
    }
    if (!report.warnings.empty()) j["warnings"] = report.warnings;
    return j;
}

}  // namespace

void handle_stderr_line(MediaStateFields& fields, std::string_view line) {
    const std::string decoded = base::utf8::decode_lossy(line);
    // Trimming removes the line feed, which would otherwise fail the name check. The views point
    // into `decoded`, which has to outlive them.
    const std::string_view text = base::utf8::trim_end(decoded);
    if (auto name = stage_name(text)) {
        // A stage line beyond the 32nd stage, or one repeating a known stage, is dropped and does
        // not reach the tail. A repeated stage keeps its first time.
        if (fields.startup_stages.size() >= kMaxStages) return;
        for (const auto& s : fields.startup_stages) {
            if (s.stage == *name) return;
        }
        fields.startup_stages.push_back({std::string(*name), elapsed_ms(fields.spawned_at, Clock::now())});
        return;
    }
    fields.stderr_tail.append(line);
    if (fields.stderr_tail.size() > kStderrTailBytes) {
        // The oldest bytes go first, so the tail may begin in the middle of a line.
        fields.stderr_tail.erase(0, fields.stderr_tail.size() - kStderrTailBytes);
    }
}

void run_stderr_reader(platform::UniqueFd stderr_pipe, std::shared_ptr<MediaSupervisorState> state) {
    std::string line;
    char chunk[kChunkBytes];
    for (;;) {
        auto got = platform::read_some(stderr_pipe.get(), chunk, sizeof chunk);
        if (!got || *got == 0) break;
        // The lock is taken after the read, which can block, so a silent process does not hold up
        // other users of the state.
        std::lock_guard lock(state->mutex);
        for (std::size_t i = 0; i < *got; ++i) {
            line.push_back(chunk[i]);
            // The length limit bounds memory when no line feed comes: 5000 bytes without one are
            // handled as 4096 and then 904.
            if (chunk[i] == '\n' || line.size() >= kMaxLineBytes) {
                handle_stderr_line(state->fields, line);
                line.clear();
            }
        }
    }
    if (!line.empty()) {
        std::lock_guard lock(state->mutex);
        handle_stderr_line(state->fields, line);
    }
    // Signalled only after the unfinished last line has been stored, so the tail is complete by
    // then.
    reader_finished(*state, kStderrReaderBit);
}

std::string media_failure_json(const MediaFailure& failure) {
    base::json::OrderedJson j;
    j["kind"] = std::string(kind_text(failure));
    j["message"] = failure.message;
    if (failure.startup) j["startup"] = startup_json(*failure.startup);
    return base::json::dump(j);
}

void write_host_failure_file(const std::string& recording_dir, std::uint32_t pid, const MediaFailure& failure) {
    const std::string path = recording_dir + "/host-failure-" + std::to_string(pid) + ".json";
    auto file = platform::File::create_new(path);
    if (!file) return;
    const std::string text = media_failure_json(failure);
    (void)file->write_all(text.data(), text.size());
    (void)file->sync();
}

}  // namespace media_host
