#include "hostdiscovery.h"

namespace vesk {

awaitable<DetectedHost> detect_host_address() {
    co_return DetectedHost{"127.0.0.1", "lan"};
}

}  // namespace vesk
