// The hand-over of an accepted WebSocket upgrade to the terminal socket. The connection loop
// has already checked the path, the origin, the caller's device and the key; what is left is
// the switching answer and the terminal session on the connection.
#pragma once

#include <string>

#include "async/async.h"
#include "gateway/serverstate.h"
#include "net/bytestream.h"
#include "net/httpparse.h"

namespace vesk {

enum class UpgradeResult {
    // The connection was taken over and is finished with (answered, served, shut down).
    handled,
    // This build cannot serve WebSocket terminals: nothing was written, and the connection
    // loop answers 404 "not found" instead.
    not_available,
};

// `buffered`: bytes the connection loop read past the request head; they belong to the
// WebSocket reader.
awaitable<UpgradeResult> upgrade_to_websocket(ServerStatePtr state, HttpRequest request,
                                              ByteStreamPtr stream, std::string buffered);

}  // namespace vesk
