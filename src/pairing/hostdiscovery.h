// Discovery of the host address that goes into pairing links and the gateway's printed
// address: the tailscale DNS name, the cloud instance-metadata service, the local address of
// the outbound route, and finally loopback. Every answer passes valid_host_text; a source
// whose answer does not is passed over like one that failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/async.h"
#include "base/result.h"

namespace vesk {

struct DetectedHost {
    std::string host;    // a DNS name or an IP literal; never a port, never brackets
    std::string source;  // "config", "tailscale", "ec2-metadata" or "lan"
};

inline constexpr auto kTailscaleStatusTimeout = std::chrono::seconds(6);
// Each of connect, write and read of one metadata request.
inline constexpr auto kMetadataStepTimeout = std::chrono::milliseconds(1500);
// A metadata reply (head and body) longer than this fails its request.
inline constexpr std::size_t kMetadataReplyLimit = 64 * 1024;  // bytes
inline constexpr std::string_view kMetadataServiceAddr = "169.254.169.254:80";
// Only a route lookup: the UDP socket is connected to it, nothing is ever sent.
inline constexpr std::string_view kLanProbeAddr = "198.51.100.1";
inline constexpr std::uint16_t kLanProbePort = 80;
inline constexpr std::string_view kTailscaleMacPath =
    "/Applications/Tailscale.app/Contents/MacOS/Tailscale";

// Runs in the caller's task; the sources are tried one after another, first answer wins;
// ("127.0.0.1", "lan") when none answers. Never fails.
awaitable<DetectedHost> detect_host_address();

// The sources, one by one; none when the source gives no usable host.
// `tailscale status --json`: Self.DNSName without its trailing dots.
awaitable<std::optional<std::string>> tailscale_host();
// public-hostname, else public-ipv4, through the token protocol of the service at `addr`.
awaitable<std::optional<std::string>> metadata_host(
    std::string addr = std::string(kMetadataServiceAddr));
// The local address of the IPv4 route towards kLanProbeAddr.
std::optional<std::string> lan_host();

struct HttpReply {
    std::uint16_t status = 0;
    std::string body;  // after chunked decoding or Content-Length truncation
};
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.1 exchange over plain TCP with "Connection: close", read until the server
// closes; for the metadata service only. Fails on a time limit, an I/O error, a reply over
// kMetadataReplyLimit, or a reply that parse_http_reply refuses. The stream is closed when
// the call ends.
awaitable<Result<HttpReply>> metadata_http_request(std::string addr, std::string method,
                                                   std::string path, HttpHeaders headers);
// The request text metadata_http_request sends.
std::string metadata_request_text(std::string_view host, std::string_view method,
                                  std::string_view path, const HttpHeaders& headers);
// Parses a whole reply: "incomplete HTTP response", "bad HTTP status line", invalid UTF-8
// in the head or a chunk-size line, or a chunk size that is not hexadecimal.
Result<HttpReply> parse_http_reply(std::string_view reply);

}  // namespace vesk
