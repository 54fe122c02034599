/*
 * Turns errno values into error sentences and into the kinds callers branch on. Error::os hands
 * one code to both the text and with_code, so sentence, code and kind agree.
 */
#include "base/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/result.h"

namespace base {

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errnum);
}

std::string last_os_error() { return os_error_text(errno); }

ErrorKind kind_of_os_code(int code) {
    switch (code) {
        case ENOENT: return ErrorKind::NotFound;
        case EEXIST: return ErrorKind::AlreadyExists;
        case EBUSY:
        // On Linux EAGAIN has the same value as EWOULDBLOCK, so it lands here too.
        case EWOULDBLOCK: return ErrorKind::Busy;
        default: return ErrorKind::Other;
    }
}

Error Error::os(int code) { return with_code(os_error_text(code), code); }

Error Error::last_os() { return os(errno); }

Status os_status(int code) {
    if (code == 0) return {};
    return Error::os(code);
}

}  // namespace base
