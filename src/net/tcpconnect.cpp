#include "net/tcpconnect.h"

#include <asio/redirect_error.hpp>

#include <algorithm>
#include <vector>

#include "base/hostcheck.h"
#include "runtime/runtime.h"

namespace vesk {

using asio::ip::tcp;

tcp::endpoint tcp_endpoint_of(const platform::SocketAddress& address) {
    if (address.v6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
        return {asio::ip::address_v6(bytes, address.scope_id), address.port};
    }
    asio::ip::address_v4::bytes_type bytes;
    std::copy(address.bytes.begin(), address.bytes.begin() + 4, bytes.begin());
    return {asio::ip::address_v4(bytes), address.port};
}

awaitable<Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port) {
    auto op = spawn_blocking([host, port] { return platform::resolve_tcp(host, port); });
    auto found = co_await std::move(op);
    if (!found) co_return found.release_error();
    if (!*found) co_return found->release_error();
    const std::vector<platform::SocketAddress> addresses = found->release_value();

    auto ex = co_await asio::this_coro::executor;
    asio::error_code last = asio::error::host_not_found;
    for (const auto& address : addresses) {
        asio::error_code ec;
        tcp::socket attempt(ex);
        co_await attempt.async_connect(tcp_endpoint_of(address), asio::redirect_error(use_awaitable, ec));
        if (!ec) {
            asio::error_code ignored;
            attempt.set_option(tcp::no_delay(true), ignored);
            co_return std::move(attempt);
        }
        auto check = rethrow_if_cancelled(ec);
        co_await std::move(check);
        last = ec;
    }
    co_return asio_error(last);
}

Result<TlsServerName> tls_server_name_of(std::string_view host) {
    asio::error_code not_ip;
    (void)asio::ip::make_address(std::string(host), not_ip);
    if (!not_ip) return TlsServerName{std::string(host), true};
    std::string_view name = host;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (is_dns_name(name)) return TlsServerName{std::string(host), false};
    return fail("invalid dns name");
}

}  // namespace vesk
