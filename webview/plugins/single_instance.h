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

#include "webview/plugin.h"
#include "platform/desktop/single_instance.h"

namespace fw {

class SingleInstancePlugin : public Plugin {
public:
    // Called in the running instance, on the main thread, with the later
    // start's arguments (the program path first) and working folder.
    using Callback = std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;

    struct Options {
        platform::SingleInstanceTimings timings;
        // Ends a start with an exit code: 0 once it has handed over, 1 when
        // it could neither claim the instance nor hand over. By default the
        // process exits.
        std::function<void(int code)> end_process;
    };

    explicit SingleInstancePlugin(Callback callback, Options options = {});

    std::string_view name() const override { return "single-instance"; }
    // A later start ends here. A start that can neither claim the instance
    // nor hand over prints one line and ends with 1 (the build fails when
    // `end_process` returns).
    base::Status setup(const AppHandlePtr& app) override;
    void on_run_event(AppHandle& app, const RunEvent& event) override;

    // Whether this application holds the claim.
    bool is_primary() const { return claim_ != nullptr; }

private:
    base::Status end_start(const std::string& line);

    Callback callback_;
    Options options_;
    std::unique_ptr<platform::SingleInstance> claim_;
};

}  // namespace fw
