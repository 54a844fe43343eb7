#include "net/tcpconnect.h"

#include "base/hostcheck.h"
#include "platform/asiosocket.h"
#include "runtime/runtime.h"

namespace vesk {

using asio::ip::tcp;

awaitable<Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port) {
    auto op = spawn_blocking([host, port] { return platform::resolve_tcp(host, port); });
    auto found = co_await std::move(op);
    if (!found) co_return found.release_error();
    if (!*found) co_return found->release_error();
    auto connecting = platform::connect_first_answering(found->release_value());
    auto connected = co_await std::move(connecting);
    co_return connected;
}

bool is_ip_literal(std::string_view host) {
    asio::error_code not_ip;
    const auto address = asio::ip::make_address(std::string(host), not_ip);
    return !not_ip && (address.is_v6() || is_ipv4_literal(host));
}

Result<TlsServerName> tls_server_name_of(std::string_view host) {
    if (is_ip_literal(host)) return TlsServerName{std::string(host), true};
    std::string_view name = host;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (is_dns_name(name)) return TlsServerName{std::string(host), false};
    return fail("invalid dns name");
}

}  // namespace vesk
