// Outgoing TCP connections by host name and port, for the HTTPS clients of the hosted relay
// and the push service: the system resolver's addresses tried in turn, and the TLS server
// name a host text stands for.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "async/async.h"
#include "base/result.h"
#include "net/tlsclient.h"

namespace vesk {

// Resolves `host` on the blocking pool and connects to its addresses in the resolver's order
// until one answers, on sockets the platform makes close-on-exec. The socket belongs to the
// calling task's executor. The error is the resolver's text, or the last connection error's.
awaitable<Result<asio::ip::tcp::socket>> connect_tcp(std::string host, std::uint16_t port);

// Whether `host` is an IP address: what the system's parser reads as one, an IPv4 address in
// its dotted-quad form only (Winsock also reads "1.2.3" or "0x7f.1" as addresses, which are
// names on every other system).
bool is_ip_literal(std::string_view host);

// An IP literal, or a DNS name (one trailing "." allowed); anything else fails with
// "invalid dns name".
Result<TlsServerName> tls_server_name_of(std::string_view host);

}  // namespace vesk
