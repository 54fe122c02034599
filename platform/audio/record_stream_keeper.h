// Keeps one record stream on the kind of source it is meant to read.
//
// A system stream reads the monitor of the output the user hears now: when
// the server's default sink changes, or the monitored sink goes away, the
// stream follows to the new default sink's monitor. The sound server also
// moves streams on its own when the default source changes (a microphone
// unplugged and plugged back pulls a stream onto the microphone); such a
// move is undone. A system stream never reads a source that is not a
// monitor.
//
// A microphone stream reads a microphone: it follows the default source
// when the user picks another one, and when its source goes away and the
// server moves it onto a monitor, it follows the new default source as soon
// as that is a microphone, and reads nothing while there is none.
//
// While the stream sits on a source of the wrong kind its audio is not
// meant to be kept; `off_source` says so at once, for the capture to drop it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class StreamRole { SystemMonitor, Microphone };

class RecordStreamKeeper {
public:
    // Starts watching the server's record stream `stream_index` (the server
    // named by the environment, as its clients find it). Connecting and
    // learning the stream's source happen on the keeper's own thread, so
    // this never waits for the server; a keeper that cannot reach it stays
    // idle. `off_source` is set while the stream reads a source of the
    // wrong kind, and cleared once the keeper has seen the stream on a
    // source of the right kind (or cannot watch it at all), so a caller may
    // set it before the start to hold audio back until then. Nothing when the keeper's thread cannot start.
    static std::unique_ptr<RecordStreamKeeper> start(std::uint32_t stream_index, StreamRole role,
                                                     std::shared_ptr<std::atomic<bool>> off_source);
    ~RecordStreamKeeper();
    RecordStreamKeeper(const RecordStreamKeeper&) = delete;
    RecordStreamKeeper& operator=(const RecordStreamKeeper&) = delete;

    struct Change {
        enum class Kind {
            MovedBack,  // the server moved the stream off its source; moved back
            Followed    // the stream followed the default device
        };
        Kind kind = Kind::MovedBack;
        // Source names for a move undone; for a follow, the devices' names
        // (the sinks for a system stream, the sources for a microphone).
        std::string from;
        std::string to;
    };
    // The changes since the previous call, oldest first. At most a few dozen
    // are kept between calls; `dropped` counts those beyond.
    std::vector<Change> take_changes(std::uint64_t& dropped);

    class State;

private:
    explicit RecordStreamKeeper(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace platform
