// Log records: the diagnostic channel, separate from console lines. One
// logger per target ("tovrane", "tovrane::power", ...). The filter comes from
// TOVRANE_LOG ("warn", "tovrane::power=info,error", ...: a bare level sets the
// default, target=level sets a target and the targets below it); without it
// only errors pass. TOVRANE_LOG_STYLE is "always", "never" or "auto" colour.
// Records go to standard error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace base::log {

// Reads the two variables and applies them to every logger, present and
// future. Safe to call again.
void init();

std::shared_ptr<spdlog::logger> get(std::string_view target);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    get(target)->error(f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    get(target)->warn(f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    get(target)->info(f, std::forward<Args>(args)...);
}

// The level a target gets under a filter text (exposed for tests).
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target);

// While alive, every record at `min_level` or above is kept here (and still
// written to standard error when the filter lets it through there).
class Capture {
public:
    struct Record {
        spdlog::level::level_enum level;
        std::string target;
        std::string message;
    };

    explicit Capture(spdlog::level::level_enum min_level = spdlog::level::trace);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    std::vector<std::string> messages() const;
};

}  // namespace base::log
