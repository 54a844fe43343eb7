// The relay dial's WebSocket client handshake: the URL parsed, TCP (and TLS for wss) within a
// time limit, the upgrade request written, the relay's answer head read and checked, and the
// client-role connection made over the stream with the bytes already read past the head.
#pragma once

#include <chrono>

#include "async/async.h"
#include "async/clock.h"
#include "net/wsconn.h"
#include "relay/wsurl.h"

namespace vesk {

// Whether a host text is a DNS name the TLS client can name a server by.
bool is_valid_dns_name(std::string_view host);

// `time_limit` bounds the connect phase (lookup, TCP, TLS) and, anew, the reading of the
// answer head; the request write has no limit of its own. Run it on the strand of the calling
// task: the stream and the connection's writer live there.
awaitable<ConnectResult<WsConnectionPtr>> ws_connect(std::string url, HeaderList extra_headers,
                                                     std::chrono::nanoseconds time_limit,
                                                     const Clock& clock = real_clock());

}  // namespace vesk
