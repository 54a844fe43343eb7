// Outgoing sockets for Asio: the system's socket (asiosocket_os.h) assigned to an Asio socket,
// and the connection to the first address that answers. Portable Asio code.
#include "platform/asiosocket.h"

#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>

#include <algorithm>
#include <utility>

#include "platform/asiosocket_os.h"

namespace vesk::platform {

namespace {

template <class Protocol>
Result<typename Protocol::socket> handed_to_asio(const Executor& ex, Protocol protocol, Socket made) {
    typename Protocol::socket socket(ex);
    asio::error_code ec;
    socket.assign(protocol, made.native(), ec);
    if (ec) return asio_error(ec);  // `made` still owns the socket and closes it
    made.release();
    return socket;
}

}  // namespace

std::optional<std::string> udp_route_source(std::string_view target, std::uint16_t port) {
    using asio::ip::udp;
    asio::error_code ec;
    const auto address = asio::ip::make_address_v4(std::string(target), ec);
    if (ec) return std::nullopt;
    asio::io_context io;
    auto made = new_udp_socket(io.get_executor(), false);
    if (!made) return std::nullopt;
    udp::socket socket = made.release_value();
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) return std::nullopt;
    socket.connect(udp::endpoint(address, port), ec);
    if (ec) return std::nullopt;
    const auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    return local.address().to_string();
}

asio::ip::tcp::endpoint tcp_endpoint_of(const SocketAddress& address) {
    if (address.v6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
        return {asio::ip::address_v6(bytes, address.scope_id), address.port};
    }
    asio::ip::address_v4::bytes_type bytes;
    std::copy(address.bytes.begin(), address.bytes.begin() + 4, bytes.begin());
    return {asio::ip::address_v4(bytes), address.port};
}

Result<asio::ip::tcp::socket> new_tcp_socket(const Executor& ex, bool v6) {
    Socket made = TRY(new_uninherited_socket(v6, false));
    return handed_to_asio(ex, v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), std::move(made));
}

Result<asio::ip::udp::socket> new_udp_socket(const Executor& ex, bool v6) {
    Socket made = TRY(new_uninherited_socket(v6, true));
    return handed_to_asio(ex, v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), std::move(made));
}

awaitable<Result<asio::ip::tcp::socket>> connect_first_answering(std::vector<SocketAddress> addresses) {
    using asio::ip::tcp;
    auto ex = co_await asio::this_coro::executor;
    asio::error_code last = asio::error::host_not_found;
    for (const auto& address : addresses) {
        auto made = new_tcp_socket(ex, address.v6);
        if (!made) co_return made.release_error();
        tcp::socket attempt = made.release_value();
        asio::error_code ec;
        // The socket is open, so Asio connects it as it is instead of opening one of its own.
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

}  // namespace vesk::platform
