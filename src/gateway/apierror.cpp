#include "gateway/apierror.h"

#include <nlohmann/json.hpp>

#include "gateway/auth.h"
#include "state/state.h"

namespace vesk {

ApiError ApiError::tavro_failed(const TavroCallError& error) {
    std::shared_ptr<const Json> data;
    if (!error.data().is_null()) data = std::make_shared<const Json>(error.data());
    return failed(error.message(), std::move(data));
}

const Json& ApiError::detail() const {
    static const Json kNull;
    return detail_ ? *detail_ : kNull;
}

std::uint16_t ApiError::status() const {
    switch (kind_) {
        case Kind::BadRequest: return 400;
        case Kind::Failed: return 502;
        case Kind::Internal: return 500;
        case Kind::Status: return status_;
    }
    return 500;
}

ApiError api_store_error(const Error& error) {
    if (error.type() == kValueErrorType) return ApiError::bad_request(error.text());
    return ApiError::internal(state_error_text(error));
}

}  // namespace vesk
