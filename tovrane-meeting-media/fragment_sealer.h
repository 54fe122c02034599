// Seals closed fragments on a thread of its own. Sealing flushes a fragment
// to disk before it takes its sealed name, and a flush can take a long time
// on a busy disk; the owner loop, which also answers polls, only hands the
// fragments over and reads the outcomes on a later pass. A fragment counts
// as sealed only once its outcome came back, so nothing is reported sealed
// before it is durable.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/wake_signal.h"
#include "platform/process/thread.h"
#include "tovrane-meeting-media/archive.h"
#include "tovrane-meeting-media/error.h"

namespace media {

using SealFragment = std::function<Status(const ArchiveOwner&, const path&, bool)>;

class FragmentSealer {
public:
    struct Job {
        std::size_t track = 0;
        std::string path;
        bool keep = false;
        SealFragment seal;
        const ArchiveOwner* owner = nullptr;  // outlives the job: see `wait_idle`
    };
    struct Outcome {
        std::size_t track = 0;
        std::string path;
        Status status;
        std::uint64_t elapsed_ms = 0;
    };

    // `wake` is raised when a fragment is sealed or fails for good; one
    // still busy elsewhere ("EBUSY") comes back quietly, to be handed over
    // again on a later pass.
    explicit FragmentSealer(std::shared_ptr<base::WakeSignal> wake) : wake_(std::move(wake)) {}
    // Lets the fragment in hand finish, drops the rest.
    ~FragmentSealer();
    FragmentSealer(const FragmentSealer&) = delete;
    FragmentSealer& operator=(const FragmentSealer&) = delete;

    // Queues the job; false when the sealing thread cannot start, and the
    // caller seals it itself.
    bool submit(Job job);
    // The outcomes since the previous call, in the order they came.
    std::vector<Outcome> take_outcomes();
    // Waits until every job handed over has its outcome (the archive may
    // then be released).
    void wait_idle();

private:
    void run();

    std::shared_ptr<base::WakeSignal> wake_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::vector<Outcome> outcomes_;
    std::size_t unfinished_ = 0;  // queued or in hand
    bool closing_ = false;
    bool failed_to_start_ = false;
    std::optional<platform::JoinHandle> thread_;
};

}  // namespace media
