// The sound server's capture sessions: every record stream that is running
// on one of the server's sources, with the process that owns it. Read
// through libpulse from whatever server the environment names (PulseAudio
// or PipeWire's pulse server); a server is never spawned for the question.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

struct CaptureSession {
    // The source's name, or "capture-endpoint-{i}" when that name is not
    // UTF-8 (i: the source's zero-based place in the server's list).
    std::string source;
    // The owning process's executable, decoded lossily; absent when
    // unreadable.
    std::optional<std::string> process_path;
    // The stream's "application.process.binary".
    std::optional<std::string> second_identity;
    // The stream's "application.name".
    std::optional<std::string> third_identity;
    // The owning process; never 0.
    std::uint32_t pid = 0;
    bool first_skip_flag = false;
    bool second_skip_flag = false;
};

struct CaptureSessionTimings {
    // The whole call, connection included, so a hung server cannot stall
    // the caller.
    std::chrono::milliseconds bound{2000};
};

// The running (not corked) capture sessions, grouped under their source in
// the server's source order. Failure texts name the step that failed:
// "COM initialization failed: {}" (main loop or context), "MMDeviceEnumerator
// unavailable: {}" (no server, refused, not ready in time), "capture endpoint
// enumeration failed: {}" (source list), "capture endpoint count failed: {}"
// (record stream list); "{}" is the libpulse error text and its code as
// "(0x{:08X})".
base::Result<std::vector<CaptureSession>> enumerate_capture_sessions(CaptureSessionTimings timings = {});

// The same listing over one connection kept between calls, for a caller
// that asks every few seconds: the server is not connected to, and the
// connection not negotiated, anew each time. A connection the server has
// closed since the last call is made anew; one that fails during a listing
// is dropped, so the next call starts afresh. One thread at a time.
class CaptureSessionReader {
public:
    CaptureSessionReader();
    ~CaptureSessionReader();
    CaptureSessionReader(const CaptureSessionReader&) = delete;
    CaptureSessionReader& operator=(const CaptureSessionReader&) = delete;

    base::Result<std::vector<CaptureSession>> enumerate(CaptureSessionTimings timings = {});

private:
    class Connection;
    std::unique_ptr<Connection> connection_;
};

// The executable of process `pid` (the target of /proc/{pid}/exe), decoded
// lossily; absent when it cannot be read.
std::optional<std::string> process_image_path(std::uint32_t pid);

}  // namespace platform
