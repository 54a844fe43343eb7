#include "apierror.h"

#include "auth.h"
#include "state.h"

namespace vesk {

ApiError api_store_error(const Error& error) {
    if (error.type() == kValueErrorType) return ApiError::bad_request(error.text());
    return ApiError::internal(state_error_text(error));
}

}  // namespace vesk
