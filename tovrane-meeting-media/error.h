// Errors of the media program carry a chain of causes: each layer that
// knows why an operation ran puts its context over the lower error, and a
// report prints the chain outermost first, joined by ": ".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace media {

class Error {
public:
    explicit Error(std::string message) : chain_{std::move(message)} {}

    // "{strerror} (os error {errno})", keeping the code for callers that
    // treat one kind of failure apart (a file that is not there, say).
    static Error os(int code);
    // A platform failure at the bottom of a chain, keeping its system code.
    static Error from(const base::Error& e);

    // The failure of one capture pipeline: its diagnostic is its whole text;
    // `device_not_found` says the device the track asked for is not there.
    static Error capture(std::string diagnostic, bool device_not_found);

    // This error as the cause of a new outer message.
    Error context(std::string outer) &&;
    Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    const std::string& message() const { return chain_.front(); }
    const std::vector<std::string>& chain() const { return chain_; }
    // The whole chain, outermost first, joined by ": ".
    std::string report() const;
    // The errno of the operating-system failure at the bottom of the chain;
    // 0 when the chain holds none.
    int os_code() const { return os_code_; }
    // Whether the chain holds a capture pipeline failure, and its flag.
    bool is_capture_failure() const { return capture_failure_; }
    bool device_not_found() const { return device_not_found_; }

private:
    std::vector<std::string> chain_;
    int os_code_ = 0;
    bool capture_failure_ = false;
    bool device_not_found_ = false;
};

// The program's results carry its own error type.
template <class T>
using Result = base::Result<T, Error>;

using Status = Result<void>;

// A failed status gets `outer` over its error; success stays success.
inline Status with_context(Status status, std::string outer) {
    if (status) return status;
    return std::move(status).error().context(std::move(outer));
}

// A platform step's status as the program's, keeping its system code.
inline Status os_status(const base::Status& status) {
    if (status) return {};
    return Error::from(status.error());
}

}  // namespace media
