// One running instance per user. The first start holds a lock file and
// listens on a Unix socket beside it, both in $XDG_RUNTIME_DIR; a later start
// finds the lock taken, hands its command line and working folder to the
// first over the socket and is told to end. Both sides check that the peer
// runs as the same user.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/files/fd.h"
#include "platform/process/thread.h"

namespace platform {

// What a later start hands over.
struct SecondStart {
    std::vector<std::string> args;  // the program path first
    std::string cwd;
};

// Called on the instance's listener thread; it must not wait for the main
// thread, which may be releasing the instance at that moment.
using SecondStartHandler = std::function<void(SecondStart)>;

struct SingleInstanceTimings {
    // How long a later start keeps trying to reach a first one that holds
    // the lock but does not listen yet (it may be starting or ending).
    std::chrono::milliseconds handover_wait{5000};
    std::chrono::milliseconds retry_interval{50};
    // Reading or writing one hand-over, on either side: the whole exchange
    // with one peer.
    std::chrono::milliseconds io_timeout{2000};
};

// The first instance's claim. Dropping it, or `release`, stops listening,
// removes the socket and frees the lock, so a new start becomes the first.
class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    void release();
    const std::string& socket_path() const { return socket_path_; }

private:
    friend class InstanceClaimer;
    SingleInstance() = default;

    std::string socket_path_;
    UniqueFd lock_;
    UniqueFd listener_;
    UniqueFd wake_;
    JoinHandle thread_;
};

struct InstanceClaim {
    // Set when this process is the first instance.
    std::unique_ptr<SingleInstance> primary;
    // Without `primary`: why the hand-over to the first failed, if it did.
    std::optional<std::string> handover_error;

    bool handed_over() const { return primary == nullptr; }
};

// The folder that holds the lock and the socket: $XDG_RUNTIME_DIR (which
// must be ours), else a private folder "{id}" in the user's cache folder,
// else (no home folder at all) "{id}-{uid}" in the temporary folder.
base::Result<std::string> instance_dir(const std::string& id);

// Claims the instance named `id`. An error means no claim could be made at
// all: the claim place is not safely ours (a link, another user's folder or
// file) or cannot be made.
base::Result<InstanceClaim> claim_single_instance(const std::string& id, const SecondStart& self,
                                                  SecondStartHandler on_second,
                                                  const SingleInstanceTimings& timings = {});

}  // namespace platform
