/*
 * Hands out one logger per target and decides where each record goes. The loggers share a
 * FilteredSink, which gives a record to the active capture and forwards it to standard error if
 * the target's stream level allows. Levels, loggers and the capture live in one Registry behind a
 * mutex, and init, get and Capture set the levels there. A logger's own level is the lower of its
 * stream level and the capture level, so records that neither side wants stop before the sink.
 */
#include "base/log.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/base_sink.h>

#include "base/utf8.h"

namespace base::log {
namespace {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Takes the base sink's mutex, which is also held around sink_it_, so the copy cannot overlap
    // with a record being added.
    std::vector<Capture::Record> taken() {
        std::lock_guard lock(mutex_);
        return records_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // A log_msg only views the logger name and payload, so both are copied to outlive the
        // call.
        records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                            std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Capture::Record> records_;
};

// The stderr sink applies the filter itself, so a capture can see records
// that the filter keeps off the stream.
struct Registry {
    std::mutex mutex;
    std::string filter;
    // Set once in registry() and not replaced afterwards, so FilteredSink can use the pointer
    // without holding the mutex.
    std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> stderr_sink;
    std::shared_ptr<CaptureSink> capture;
    // off is the highest level, so without a capture the minimum is the stream level.
    spdlog::level::level_enum capture_level = spdlog::level::off;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    // Kept apart from the logger's own level, which a capture may lower.
    std::map<std::string, spdlog::level::level_enum, std::less<>> stream_levels;
};

Registry& registry() {
    static Registry* r = [] {
        auto* reg = new Registry;  // never destroyed: threads may log at exit
        reg->stderr_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
        reg->stderr_sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "[%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n] %v", spdlog::pattern_time_type::utc));
        return reg;
    }();
    return *r;
}

// Gives nothing for an unknown or empty name, so level_for can skip the item and keep the level it
// has.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    const std::string t = utf8::ascii_lower(utf8::trim(text));
    if (t == "trace") return spdlog::level::trace;
    if (t == "debug") return spdlog::level::debug;
    if (t == "info") return spdlog::level::info;
    if (t == "warn" || t == "warning") return spdlog::level::warn;
    if (t == "error") return spdlog::level::err;
    if (t == "off") return spdlog::level::off;
    return std::nullopt;
}

// A filter for the stderr sink: it asks the logger's own stream level.
class FilteredSink : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        auto& reg = registry();
        spdlog::level::level_enum min;
        std::shared_ptr<CaptureSink> capture;
        spdlog::level::level_enum capture_level;
        {
            // The lock is held only to copy what is needed, so slow output does not block get or
            // other threads' lookups. The copied shared_ptr keeps the capture sink alive if the
            // Capture ends meanwhile.
            std::lock_guard lock(reg.mutex);
            auto it = reg.stream_levels.find(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
            min = it == reg.stream_levels.end() ? spdlog::level::err : it->second;
            capture = reg.capture;
            capture_level = reg.capture_level;
        }
        if (capture && msg.level >= capture_level) capture->log(msg);
        if (msg.level >= min && min != spdlog::level::off) reg.stderr_sink->log(msg);
    }
    void flush() override { registry().stderr_sink->flush(); }
    // Ignored, so the format set in registry() stays in force.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

std::shared_ptr<FilteredSink> filtered_sink() {
    static auto* sink = new std::shared_ptr<FilteredSink>(std::make_shared<FilteredSink>());
    return *sink;
}

// The caller holds reg.mutex, which is not recursive, so nothing called from here may take it.
void apply_levels_locked(Registry& reg) {
    for (auto& [name, logger] : reg.loggers) {
        const auto stream = level_for(reg.filter, name);
        reg.stream_levels[name] = stream;
        // The logger must pass whatever either side wants: with stream level error and capture
        // level debug it passes debug, and FilteredSink keeps the extra records off the stream.
        logger->set_level(std::min(stream, reg.capture_level));
    }
}

}  // namespace

spdlog::level::level_enum level_for(std::string_view filter, std::string_view target) {
    auto level = spdlog::level::err;
    // Length of the longest target name matched so far; 0 means that only the default or bare
    // levels have applied.
    std::size_t best = 0;
    std::size_t start = 0;
    while (start <= filter.size()) {
        std::size_t end = filter.find(',', start);
        if (end == std::string_view::npos) end = filter.size();
        const std::string_view item = utf8::trim(filter.substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto l = parse_level(item)) {
                // A matched target outranks a bare level wherever it stands: "tovrane=debug,warn"
                // gives debug for "tovrane" and warn for unrelated targets.
                if (best == 0) level = *l;
            }
            continue;
        }
        const std::string_view name = utf8::trim(item.substr(0, eq));
        const auto l = parse_level(item.substr(eq + 1));
        if (!l || name.empty()) continue;
        // A parent matches only at a "::" boundary: "tovrane" covers "tovrane::power" but not
        // "tovranex".
        const bool matches = target == name ||
                             (target.size() > name.size() + 1 && target.substr(0, name.size()) == name &&
                              target.substr(name.size(), 2) == "::");
        // The longest name wins whatever the order; between equal names the later item wins.
        if (matches && name.size() >= best) {
            best = name.size();
            level = *l;
        }
    }
    return level;
}

void init() {
    auto& reg = registry();
    const char* filter = std::getenv("TOVRANE_LOG");
    const char* style = std::getenv("TOVRANE_LOG_STYLE");
    std::lock_guard lock(reg.mutex);
    reg.filter = filter ? filter : "";
    const std::string s = style ? utf8::ascii_lower(utf8::trim(style)) : "";
    reg.stderr_sink->set_color_mode(s == "always"  ? spdlog::color_mode::always
                                    : s == "never" ? spdlog::color_mode::never
                                                   : spdlog::color_mode::automatic);
    // Updates the loggers that exist; get applies the stored filter to those created later.
    apply_levels_locked(reg);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.loggers.find(target);
    if (it != reg.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), filtered_sink());
    const auto stream = level_for(reg.filter, target);
    reg.stream_levels[std::string(target)] = stream;
    logger->set_level(std::min(stream, reg.capture_level));
    // trace is the lowest level, so each record is flushed as it is logged.
    logger->flush_on(spdlog::level::trace);
    reg.loggers.emplace(std::string(target), logger);
    return logger;
}

Capture::Capture(spdlog::level::level_enum min_level) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.capture = std::make_shared<CaptureSink>();
    // Must be set before the levels are applied, since that step lowers the loggers to it.
    reg.capture_level = min_level;
    apply_levels_locked(reg);
}

Capture::~Capture() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.capture.reset();
    reg.capture_level = spdlog::level::off;
    apply_levels_locked(reg);
}

std::vector<Capture::Record> Capture::records() const {
    // The pointer is copied under the registry lock and the records are read after its release, so
    // the two mutexes are not held together here.
    std::shared_ptr<CaptureSink> capture;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        capture = reg.capture;
    }
    return capture ? capture->taken() : std::vector<Record>{};
}

std::vector<std::string> Capture::messages() const {
    std::vector<std::string> result;
    for (auto& r : records()) result.push_back(r.message);
    return result;
}

}  // namespace base::log
