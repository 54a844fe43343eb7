// The failure of an /api route or of a handler it awaits, in the three kinds the router tells
// apart: a bad argument (400), a failed tavro call (502) and an internal failure (500).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "tavro/run.h"

namespace vesk {

class ApiError {
public:
    enum class Kind { BadRequest, TavroFailed, Internal };

    static ApiError bad_request(std::string text) { return ApiError(Kind::BadRequest, std::move(text)); }
    static ApiError internal(std::string text) { return ApiError(Kind::Internal, std::move(text)); }
    static ApiError tavro_failed(TavroCallError error) {
        ApiError failure(Kind::TavroFailed, error.message());
        failure.tavro_.emplace(std::move(error));
        return failure;
    }

    Kind kind() const { return kind_; }
    // The text answered as "error"; for a tavro failure its message.
    const std::string& text() const { return text_; }
    // The tavro call's error (message and data) of a TavroFailed; null otherwise.
    const TavroCallError* tavro() const { return tavro_ ? &*tavro_ : nullptr; }

private:
    ApiError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::optional<TavroCallError> tavro_;
};

// A state-store failure as an API failure: a malformed stored value (ValueError) is a
// BadRequest with the failure's own text; every other failure is Internal with its
// state_error_text ("OSError('...')").
ApiError api_store_error(const Error& error);

}  // namespace vesk
