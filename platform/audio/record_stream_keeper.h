// Keeps one record stream on the source it reads. The sound server moves
// every stream that did not ask to stay put when its default source changes:
// a microphone unplugged and plugged back pulls a stream that reads an
// output's monitor onto the microphone. The keeper sees each move of its
// stream and moves the stream back, which also tells the server to keep it
// there from then on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class RecordStreamKeeper {
public:
    // Starts watching the server's record stream `stream_index` (the server
    // named by the environment, as its clients find it). Connecting and
    // learning the stream's source happen on the keeper's own thread, so
    // this never waits for the server; a keeper that cannot reach it stays
    // idle. Nothing when the keeper's thread cannot start.
    static std::unique_ptr<RecordStreamKeeper> start(std::uint32_t stream_index);
    ~RecordStreamKeeper();
    RecordStreamKeeper(const RecordStreamKeeper&) = delete;
    RecordStreamKeeper& operator=(const RecordStreamKeeper&) = delete;

    struct Moves {
        std::uint64_t count = 0;
        std::string home;         // the source the stream read when watching began
        std::string last_target;  // where the latest move took it
    };
    // The moves seen so far.
    Moves moves() const;

    class State;

private:
    explicit RecordStreamKeeper(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace platform
