// The plaintext of a relay control message: the type byte 0x01 and the value's compact JSON
// text (separators "," and ":", every non-ASCII character as a \u escape, keys in their own
// order). The relay sends it sealed; the agent-commands listing measures its answers with it.
// Pure.
#pragma once

#include <string>

#include "base/json.h"

namespace vesk {

inline constexpr char kControlMessageType = '\x01';

std::string control_message_bytes(const Json& value);

}  // namespace vesk
