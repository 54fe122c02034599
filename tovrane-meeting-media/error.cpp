/*
 * Builds errors as a chain of messages with the outermost at the front, plus a system code and
 * capture flags that belong to the whole chain.
 */
#include "tovrane-meeting-media/error.h"

#include "base/os_error.h"

namespace media {

Error Error::os(int code) {
    Error e(base::os_error_text(code));
    e.os_code_ = code;
    return e;
}

Error Error::from(const base::Error& e) {
    Error out(e.text());
    out.os_code_ = e.os_code;
    return out;
}

Error Error::capture(std::string diagnostic, bool device_not_found) {
    Error e(std::move(diagnostic));
    e.capture_failure_ = true;
    e.device_not_found_ = device_not_found;
    return e;
}

Error Error::context(std::string outer) && {
    // Only the chain grows, so the code and flags survive each added layer: "open" put over
    // "denied" reports as "open: denied".
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

std::string Error::report() const {
    std::string text = chain_.front();
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        text += ": ";
        text += chain_[i];
    }
    return text;
}

}  // namespace media
