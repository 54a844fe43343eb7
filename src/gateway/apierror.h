// The failure of an /api route or of a handler it awaits, in the three kinds the router tells
// apart: a bad argument (400), a handler's failure record with its message and detail (502:
// a failed tavro call, a refused file request) and an internal failure (500).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "tavro/run.h"

namespace vesk {

class ApiError {
public:
    enum class Kind { BadRequest, Failed, Internal };

    static ApiError bad_request(std::string text) { return ApiError(Kind::BadRequest, std::move(text)); }
    static ApiError internal(std::string text) { return ApiError(Kind::Internal, std::move(text)); }
    // `detail` null: JSON null.
    static ApiError failed(std::string message, std::shared_ptr<const Json> detail) {
        ApiError failure(Kind::Failed, std::move(message));
        failure.detail_ = std::move(detail);
        return failure;
    }
    static ApiError tavro_failed(const TavroCallError& error);

    Kind kind() const { return kind_; }
    // The text answered as "error"; for a handler failure its message.
    const std::string& text() const { return text_; }
    // The detail of a Failed, answered as "detail"; null otherwise.
    const Json& detail() const;

private:
    ApiError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::shared_ptr<const Json> detail_;
};

// A state-store failure as an API failure: a malformed stored value (ValueError) is a
// BadRequest with the failure's own text; every other failure is Internal with its
// state_error_text ("OSError('...')").
ApiError api_store_error(const Error& error);

}  // namespace vesk
