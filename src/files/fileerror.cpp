// The file requests' failure record; see fileerror.h.
#include "files/fileerror.h"

#include <nlohmann/json.hpp>

namespace vesk {

FileError FileError::refusal(std::string message, std::uint16_t status) {
    FileError error;
    error.message = std::move(message);
    error.status = status;
    return error;
}

FileError FileError::from_tavro(const TavroCallError& failure) {
    FileError error;
    error.message = failure.message();
    if (!failure.data().is_null()) error.detail = std::make_shared<const Json>(failure.data());
    error.not_found = false;
    return error;
}

const Json& FileError::detail_value() const {
    static const Json kNull;
    return detail ? *detail : kNull;
}

}  // namespace vesk
