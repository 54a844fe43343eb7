// The control message plaintext; see controlmessage.h.
#include "base/controlmessage.h"

namespace vesk {

std::string control_message_bytes(const Json& value) {
    std::string bytes(1, kControlMessageType);
    json_dumps(value, kJsonCompact, bytes);
    return bytes;
}

}  // namespace vesk
