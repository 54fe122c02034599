// The session's requests to end: SIGTERM (logout, shutdown, `kill`), SIGINT
// (Ctrl+C in a terminal) and SIGHUP (the terminal went away). They are
// delivered to the main loop of the default context rather than handled in
// the signal handler, so the work they start may take locks and talk to the
// toolkit.
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace platform {

class ExitSignals {
public:
    // `on_signal` runs on the default main context with the signal's number,
    // once per delivery, until this object is gone.
    explicit ExitSignals(std::function<void(int signo)> on_signal);
    ~ExitSignals();
    ExitSignals(const ExitSignals&) = delete;
    ExitSignals& operator=(const ExitSignals&) = delete;

    struct Watch;

private:
    std::function<void(int)> on_signal_;
    std::vector<std::unique_ptr<Watch>> watches_;
};

}  // namespace platform
