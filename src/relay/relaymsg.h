// The relay's own message layer: the compact JSON objects keyed "t" that pass between this
// host and the relay, how one received message is read, the lenient base64 of their "d"
// payloads, and the words for the relay's close codes. Pure: no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vesk {

// The host's keep-alive, sent after a minute without a word from the relay.
inline constexpr std::string_view kRelayPingText = R"({"t":"ping"})";

// One message from the relay, as the session loop acts on it.
struct RelayMessage {
    enum class Kind : std::uint8_t {
        ignored,     // not an object, no or a falsy "t", or a type nobody handles
        type_error,  // a truthy "t" that is not a text: `text` is Python's AttributeError
        peer,        // "$peer": `online` is Python's truth of "online"
        error,       // "$error": `text` is Python's str() of "m" ("None" when missing)
        hello,       // "hello", "confirm", "f": `d` when "d" is a text
        confirm,
        frame,
    };
    Kind kind = Kind::ignored;
    std::string text;
    bool online = false;
    std::optional<std::string> d;
};

// Reads one message: its bytes as UTF-8 (invalid sequences as U+FFFD) parsed as JSON, any
// failure or non-object counting as an empty object.
RelayMessage read_relay_message(std::string_view payload);

// Python's base64.b64decode with its defaults (binascii's non-strict decoding): characters
// outside A-Z, a-z, 0-9, "+", "/" and "=" are skipped, a quad left open needs its padding, a
// pad sequence that completes a quad ends the input, spare bits in the last character are
// accepted. Fails with "Incorrect padding or bad base64: " and binascii's own words.
Result<std::string> py_b64decode(std::string_view text);

// {"t":<t>,"d":<standard padded base64 of bytes>}, compact, ASCII only.
std::string relay_message_json(std::string_view t, std::string_view bytes);

// The words for a code the relay closed with: 1000, 1001, 1009 and 1011 have some, others
// none ("").
std::string_view relay_close_description(std::uint16_t code);

}  // namespace vesk
