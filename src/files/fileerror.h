// The failure record of the phone's file requests: a message for the phone (zh-CN), a JSON
// detail (null for most), whether it is a refusal of the request itself (`not_found`: no such
// pane, a path outside the folder, a secret file...) rather than a failed tavro call, and the
// HTTP status that the download chooses by stage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/valueor.h"
#include "tavro/run.h"

namespace vesk {

struct FileError {
    std::string message;
    std::shared_ptr<const Json> detail;  // null pointer: JSON null
    bool not_found = true;
    std::uint16_t status = 0;  // the download's; 0 where the caller chooses

    // A refusal: the message, a null detail, `not_found` set.
    static FileError refusal(std::string message, std::uint16_t status = 0);
    // A failed tavro call handed on: its message and data, `not_found` clear.
    static FileError from_tavro(const TavroCallError& error);

    const Json& detail_value() const;
};

template <class T>
using FileResult = ValueOr<T, FileError>;

}  // namespace vesk
