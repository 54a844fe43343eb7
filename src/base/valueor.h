// A value, or the failure record of the call that should have given it, for the callers whose
// failures carry more than an Error: the tavro client's TavroCallError, the file requests'
// FileError.
#pragma once

#include <utility>
#include <variant>

namespace vesk {

template <class T, class E>
class [[nodiscard]] ValueOr {
public:
    ValueOr(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    ValueOr(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T release_value() { return std::get<0>(std::move(v_)); }
    const E& error() const { return std::get<1>(v_); }
    E release_error() { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

}  // namespace vesk
