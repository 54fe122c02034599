/*
 * Sends console text to the process's streams or, while a Capture is alive, into a shared
 * in-memory list of lines. out and err add the line feed and go through write, which tries
 * write_captured first and falls back to the stream. The capture state is one process-wide object
 * behind a mutex; Capture itself holds no data, its constructor resets and activates that state
 * and its destructor deactivates it.
 */
#include "base/console.h"

#include <cstdio>
#include <mutex>

namespace base::console {
namespace {

struct CaptureState {
    std::mutex mutex;
    bool active = false;
    // Unfinished text, Out at 0 and Err at 1, kept apart so that a partial write to one stream
    // cannot join a line of the other.
    std::string pending[2];
    std::vector<Capture::Line> lines;
};

CaptureState& capture_state() {
    static CaptureState* state = new CaptureState;  // never destroyed: threads may print at exit
    return *state;
}

// Flushed at once, so the text is out before the call returns. A closed or
// broken stream loses the line, as a console would.
void write_stream(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

bool write_captured(Stream stream, std::string_view text) {
    auto& st = capture_state();
    std::lock_guard lock(st.mutex);
    if (!st.active) return false;
    std::string& pending = st.pending[stream == Stream::Out ? 0 : 1];
    pending.append(text);
    std::size_t pos;
    // Only finished lines are recorded: "ab" followed by "c\nd" stores "abc" and leaves "d"
    // pending, where lines() does not show it.
    while ((pos = pending.find('\n')) != std::string::npos) {
        st.lines.push_back({stream, pending.substr(0, pos)});
        pending.erase(0, pos + 1);
    }
    return true;
}

}  // namespace

void write(Stream stream, std::string_view text) {
    if (write_captured(stream, text)) return;
    write_stream(stream == Stream::Out ? stdout : stderr, text);
}

void out(std::string_view line) {
    // The line feed is joined on first so that text and ending go out in a single write.
    std::string text(line);
    text += '\n';
    write(Stream::Out, text);
}

void err(std::string_view line) {
    std::string text(line);
    text += '\n';
    write(Stream::Err, text);
}

Capture::Capture() {
    auto& st = capture_state();
    std::lock_guard lock(st.mutex);
    st.active = true;
    st.lines.clear();
    st.pending[0].clear();
    st.pending[1].clear();
}

Capture::~Capture() {
    auto& st = capture_state();
    std::lock_guard lock(st.mutex);
    st.active = false;
}

std::vector<Capture::Line> Capture::lines() const {
    auto& st = capture_state();
    std::lock_guard lock(st.mutex);
    // Returns a copy, so callers can walk it without the lock while other threads keep printing.
    return st.lines;
}

std::vector<std::string> Capture::out_lines() const {
    std::vector<std::string> result;
    for (auto& l : lines()) {
        if (l.stream == Stream::Out) result.push_back(l.text);
    }
    return result;
}

std::vector<std::string> Capture::err_lines() const {
    std::vector<std::string> result;
    for (auto& l : lines()) {
        if (l.stream == Stream::Err) result.push_back(l.text);
    }
    return result;
}

bool Capture::contains(std::string_view needle) const {
    for (auto& l : lines()) {
        if (l.text.find(needle) != std::string::npos) return true;
    }
    return false;
}

}  // namespace base::console
