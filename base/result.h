// A value or an error: the one result type of the program. The error type
// defaults to `Error`, an English sentence with the operating system's code
// when the system reported the failure; a layer that needs more (the media
// program's chain of causes) names its own error type.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// The text callers print, and the errno behind it (0 when the failure did not
// come from the operating system), so a caller can tell "not found" from the
// rest without reading the sentence. The error is its text: it goes into a
// message, a comparison or a format as the string it always was.
struct Error : std::string {
    int os_code = 0;

    // "{strerror} (os error {code})", keeping the code.
    static Error os(int code);
    // The same for the calling thread's current errno.
    static Error last_os();
    // `text` about a failure the system reported as `code`.
    static Error with_code(std::string text, int code) { return Error{{std::move(text)}, code}; }

    const std::string& text() const { return *this; }
};

inline Error err(std::string text) { return Error{{std::move(text)}}; }

// The primary declaration carries the default error type.
template <class T, class E = Error>
class Result;

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    T value_or(T other) const& { return ok() ? value() : std::move(other); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E e) : error_(std::move(e)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

private:
    std::optional<E> error_;
};

using Status = Result<void>;

// Success when `code` is 0, otherwise the system's error for it.
Status os_status(int code);

}  // namespace base
