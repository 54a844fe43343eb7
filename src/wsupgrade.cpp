// The WebSocket hand-over. Until the terminal socket is part of this build, upgrades are
// answered as a path that does not exist.
#include "wsupgrade.h"

namespace vesk {

awaitable<UpgradeResult> upgrade_to_websocket(ServerStatePtr, HttpRequest, ByteStreamPtr,
                                              std::string) {
    co_return UpgradeResult::not_available;
}

}  // namespace vesk
