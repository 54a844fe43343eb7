// What of the Asio sockets differs per system, beside wait_acceptable (asiosocket.h): the
// outgoing socket itself, made
// so that no child started meanwhile inherits it (close-on-exec on POSIX, no handle
// inheritance on Windows) and ready for Asio's kind of waiting (non-blocking on POSIX,
// overlapped on Windows).
#pragma once

#include "base/result.h"
#include "platform/net.h"

namespace vesk::platform {

// An unconnected socket of the family (IPv6 when `v6`): TCP, or UDP when `datagram`.
Result<Socket> new_uninherited_socket(bool v6, bool datagram);

}  // namespace vesk::platform
