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

// What a caller may do about a failure, so that no branch is decided by
// reading an error's sentence.
enum class ErrorKind {
    Other,
    // Nothing is there (ENOENT).
    NotFound,
    // The name is already taken (EEXIST).
    AlreadyExists,
    // Someone else holds the object (EBUSY, EWOULDBLOCK).
    Busy,
    // A request went out and no answer came back (no connection, a reset,
    // a timeout): the far side said nothing about the request itself.
    Unanswered,
    // Nothing another attempt could do would end better: a caller that tries
    // alternatives stops at this one.
    Final,
};

// The kind the system's `code` stands for.
ErrorKind kind_of_os_code(int code);

// The text callers print, the errno behind it (0 when the failure did not
// come from the operating system) and its kind, so a caller can tell "not
// found" from the rest without reading the sentence. The error is its text:
// it goes into a message or a format as the string it always was.
struct Error : std::string {
    int os_code = 0;
    ErrorKind kind = ErrorKind::Other;

    // "{strerror} (os error {code})", keeping the code.
    static Error os(int code);
    // The same for the calling thread's current errno.
    static Error last_os();
    // `text` about a failure the system reported as `code`.
    static Error with_code(std::string text, int code) {
        return Error{{std::move(text)}, code, kind_of_os_code(code)};
    }

    const std::string& text() const { return *this; }
    bool is(ErrorKind k) const { return kind == k; }
    // The same failure told in a new sentence: the code and kind stay.
    Error retold(std::string new_text) const { return Error{{std::move(new_text)}, os_code, kind}; }
};

inline Error err(std::string text, ErrorKind kind = ErrorKind::Other) { return Error{{std::move(text)}, 0, kind}; }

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
