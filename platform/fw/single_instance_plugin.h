// The single-instance plugin: the first start of the application claims
// the instance; a later start hands its command line and working folder to
// the first and ends while the application is being built, before any window
// opens. The claim is given up when the event loop ends, so a program started
// after that (a relaunch) becomes the first instance itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fw/plugin.h"
#include "platform/single_instance.h"

namespace fw {

class SingleInstancePlugin : public Plugin {
public:
    // Called in the running instance, on the main thread, with the later
    // start's arguments (the program path first) and working folder.
    using Callback = std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;

    struct Options {
        platform::SingleInstanceTimings timings;
        // Ends a later start once it has handed over; by default the
        // process exits with 0.
        std::function<void()> end_process;
    };

    explicit SingleInstancePlugin(Callback callback, Options options = {});

    std::string_view name() const override { return "single-instance"; }
    // A later start ends here (or fails the build when the hand-over
    // failed). Without any way to claim the instance the application runs
    // unclaimed.
    base::Status setup(const AppHandlePtr& app) override;
    void on_run_event(AppHandle& app, const RunEvent& event) override;

    // Whether this application holds the claim.
    bool is_primary() const { return claim_ != nullptr; }

private:
    Callback callback_;
    Options options_;
    std::unique_ptr<platform::SingleInstance> claim_;
};

}  // namespace fw
