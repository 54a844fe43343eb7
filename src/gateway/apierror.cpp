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

ApiError api_store_error(const Error& error) {
    if (error.type() == kValueErrorType) return ApiError::bad_request(error.text());
    return ApiError::internal(state_error_text(error));
}

}  // namespace vesk
