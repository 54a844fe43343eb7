// The handshake's Sec-WebSocket-Accept value. Kept apart from the pure framing module because
// its SHA-1 comes from the crypto library.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// Standard padded base64 of SHA-1 over the key (Unicode white space trimmed from both ends)
// followed by kWebSocketGuid: 28 characters. The gateway answers a client's key with it; the
// relay client checks the relay's answer to its own key with it.
std::string websocket_accept_key(std::string_view key);

}  // namespace vesk
