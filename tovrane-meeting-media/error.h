// Errors of the media program carry a chain of causes: each layer that
// knows why an operation ran puts its context over the lower error, and a
// report prints the chain outermost first, joined by ": ".
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace media {

class Error {
public:
    explicit Error(std::string message) : chain_{std::move(message)} {}

    // "{strerror} (os error {errno})", keeping the code for callers that
    // treat one kind of failure apart (a file that is not there, say).
    static Error os(int code);
    static Error os(const std::error_code& ec) { return os(ec.value()); }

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

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : error_(std::move(e)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *error_; }
    Error&& error() && { return std::move(*error_); }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

// A failed status gets `outer` over its error; success stays success.
inline Status with_context(Status status, std::string outer) {
    if (status) return status;
    return std::move(status).error().context(std::move(outer));
}

// Success, or the operating-system error that `ec` holds.
inline Status os_status(const std::error_code& ec) {
    if (ec) return Error::os(ec);
    return {};
}

}  // namespace media
