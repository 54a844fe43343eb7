// Discovery of the host address that goes into pairing links and the gateway's printed
// address: the tailscale DNS name, the cloud instance-metadata service, the local address of
// the outbound route, and finally loopback. Never fails.
#pragma once

#include <string>

#include "async.h"

namespace vesk {

struct DetectedHost {
    std::string host;    // a DNS name or an IP literal; never a port, never brackets
    std::string source;  // "config", "tailscale", "ec2-metadata" or "lan"
};

// Runs in the caller's task; the sources are tried one after another, first answer wins.
awaitable<DetectedHost> detect_host_address();

}  // namespace vesk
