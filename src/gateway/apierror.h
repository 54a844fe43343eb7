// The failure of an /api route or of a handler it awaits, on both roads, in the kinds the
// dispatchers tell apart: a bad argument (400), a handler's failure record with its message and
// detail (502: a failed tavro call, a refused file request), an internal failure (500), and a
// refusal with a status of its own (403, 404, 409, 413, 503, ...). Each is answered with
// {"error": text}; the handler failure also with its "detail".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "tavro/run.h"

namespace vesk {

class ApiError {
public:
    enum class Kind { BadRequest, Failed, Internal, Status };

    static ApiError bad_request(std::string text) { return ApiError(Kind::BadRequest, std::move(text)); }
    static ApiError internal(std::string text) { return ApiError(Kind::Internal, std::move(text)); }
    static ApiError with_status(std::uint16_t status, std::string text) {
        ApiError failure(Kind::Status, std::move(text));
        failure.status_ = status;
        return failure;
    }
    // `detail` null: JSON null.
    static ApiError failed(std::string message, std::shared_ptr<const Json> detail) {
        ApiError failure(Kind::Failed, std::move(message));
        failure.detail_ = std::move(detail);
        return failure;
    }
    static ApiError tavro_failed(const TavroCallError& error);

    Kind kind() const { return kind_; }
    // The HTTP status the failure is answered with: 400, 502, 500, or a Status's own.
    std::uint16_t status() const;
    // The text answered as "error"; for a handler failure its message.
    const std::string& text() const { return text_; }
    // The detail of a Failed, answered as "detail"; null otherwise.
    const Json& detail() const;

private:
    ApiError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::uint16_t status_ = 0;  // Status only
    std::shared_ptr<const Json> detail_;
};

// A state-store failure as an API failure: a malformed stored value (ValueError) is a
// BadRequest with the failure's own text; every other failure is Internal with its
// state_error_text ("OSError('...')").
ApiError api_store_error(const Error& error);

}  // namespace vesk
