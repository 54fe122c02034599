// Console lines: the program's human-readable channel on standard output and
// standard error, separate from log records. Every line goes out in one
// write so lines of different threads never interleave; tests can divert
// them to read what was printed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base::console {

enum class Stream { Out, Err };

// Writes `line` and a line feed.
void out(std::string_view line);
void err(std::string_view line);

// Writes `text` as it is (the caller supplies any line feed).
void write(Stream stream, std::string_view text);

template <class... Args>
void outf(fmt::format_string<Args...> f, Args&&... args) {
    out(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void errf(fmt::format_string<Args...> f, Args&&... args) {
    err(fmt::format(f, std::forward<Args>(args)...));
}

// While alive, every console write goes to this object instead of the
// process's streams. One capture at a time.
class Capture {
public:
    struct Line {
        Stream stream;
        std::string text;  // without the final line feed
    };

    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Line> lines() const;
    std::vector<std::string> out_lines() const;
    std::vector<std::string> err_lines() const;
    // Whether some line (of either stream) contains `needle`.
    bool contains(std::string_view needle) const;
};

}  // namespace base::console
