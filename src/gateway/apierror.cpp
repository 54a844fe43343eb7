#include "gateway/apierror.h"

#include "gateway/auth.h"
#include "state/state.h"

namespace vesk {

ApiError api_store_error(const Error& error) {
    if (error.type() == kValueErrorType) return ApiError::bad_request(error.text());
    return ApiError::internal(state_error_text(error));
}

}  // namespace vesk
