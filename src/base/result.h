// The one error type of the program and the Result<T> that carries it.
//
// An Error is a message with a chain of causes, read outermost first:
// "cannot save state: cannot create temporary file: Permission denied (os error 13)".
// It also keeps the kind of its root cause (for I/O errors: not found, permission denied, ...),
// the OS error number when there is one, and an optional type name ("StateError", "OSError",
// "ValueError", ...) under which API answers report it. Errors are values: nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk {

enum class ErrorKind : std::uint8_t {
    Other,
    NotFound,
    PermissionDenied,
    AlreadyExists,
    NotADirectory,
    IsADirectory,
    InvalidInput,
    InvalidData,
    WriteZero,
    UnexpectedEof,
    Interrupted,
    TimedOut,
    WouldBlock,
    BrokenPipe,
    ConnectionRefused,
    ConnectionReset,
    Unsupported,
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
        : chain_{std::move(message)}, kind_(kind) {}

    // An operating-system failure: "<strerror text> (os error N)", its kind taken from the errno.
    static Error from_errno(int code);
#ifdef _WIN32
    // A Windows failure: the system's message for the code (FormatMessage) and " (os error N)",
    // its kind taken from the code.
    static Error from_windows_error(unsigned long code);
#endif

    // Adds an outer context: the text becomes "<outer>: <previous text>".
    Error& context(std::string outer) & {
        chain_.insert(chain_.begin(), std::move(outer));
        return *this;
    }
    Error&& context(std::string outer) && { return std::move(context(std::move(outer))); }

    Error& with_kind(ErrorKind kind) & { kind_ = kind; return *this; }
    Error&& with_kind(ErrorKind kind) && { return std::move(with_kind(kind)); }
    Error& with_type(std::string type) & { type_ = std::move(type); return *this; }
    Error&& with_type(std::string type) && { return std::move(with_type(std::move(type))); }

    // The whole text, causes joined by ": ".
    std::string text() const;
    // The innermost message alone (the root cause), without any context.
    const std::string& root_message() const;
    const std::vector<std::string>& chain() const { return chain_; }
    ErrorKind kind() const { return kind_; }
    int os_code() const { return os_code_; }
    // "" when no type name was given.
    const std::string& type() const { return type_; }

private:
    std::vector<std::string> chain_;  // outermost first; never empty once constructed
    ErrorKind kind_ = ErrorKind::Other;
    int os_code_ = 0;
    std::string type_;
};

// Python-like name of an error kind, used where a kind reaches a log line ("not found", ...).
std::string_view error_kind_text(ErrorKind kind);

inline Error fail(std::string message, ErrorKind kind = ErrorKind::Other) {
    return Error(std::move(message), kind);
}
inline Error fail(Error e) { return e; }

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T release_value() { return std::get<0>(std::move(v_)); }

    const Error& error() const { return std::get<1>(v_); }
    Error release_error() { return std::get<1>(std::move(v_)); }

    // Adds context to an error; a value passes through.
    Result context(std::string outer) && {
        if (!ok()) std::get<1>(v_).context(std::move(outer));
        return std::move(*this);
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const {}
    void release_value() {}
    const Error& error() const { return *e_; }
    Error release_error() { return std::move(*e_); }

    Result context(std::string outer) && {
        if (e_) e_->context(std::move(outer));
        return std::move(*this);
    }

private:
    std::optional<Error> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace vesk

// TRY(expr): evaluates a Result; on error returns the error from the enclosing function, else
// yields the value. Uses a statement expression (g++ and clang both have them).
#define TRY(...)                                              \
    ({                                                        \
        auto _vesk_try_result = (__VA_ARGS__);                \
        if (!_vesk_try_result.ok())                           \
            return _vesk_try_result.release_error();          \
        _vesk_try_result.release_value();                     \
    })
