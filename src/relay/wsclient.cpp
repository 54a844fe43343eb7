#include "relay/wsclient.h"

#include <asio/ip/tcp.hpp>

#include <utility>
#include <vector>

#include "base/base64.h"
#include "net/tlsclient.h"
#include "net/tcpconnect.h"
#include "net/tlsserver.h"
#include "net/wskey.h"
#include "platform/asiosocket.h"
#include "platform/net.h"
#include "runtime/runtime.h"
#include "state/tokens.h"

namespace vesk {

namespace {

using asio::ip::tcp;

constexpr std::size_t kWsKeyBytes = 16;
constexpr std::size_t kMaxDnsNameChars = 253;
constexpr std::size_t kMaxDnsLabelChars = 63;
constexpr std::string_view kNoAddress = "could not resolve to any address";

// The addresses to try, on the blocking pool. A ws:// "localhost" is held to loopback.
awaitable<ConnectResult<std::vector<platform::SocketAddress>>> look_up(const WsUrl& url) {
    auto op = spawn_blocking([host = url.host, port = url.port] { return platform::resolve_tcp(host, port); });
    auto found = co_await std::move(op);
    if (!found) co_return ConnectError::io(found.error().text());
    if (!*found) {
        const std::string text = found->error().text();
        if (text == "no address for " + url.host) co_return ConnectError::io(std::string(kNoAddress));
        co_return ConnectError::io(text);
    }
    std::vector<platform::SocketAddress> addresses = found->release_value();
    if (!url.secure && url.host == "localhost") {
        std::erase_if(addresses, [](const platform::SocketAddress& a) { return !platform::is_loopback(a); });
    }
    if (addresses.empty()) co_return ConnectError::io(std::string(kNoAddress));
    co_return addresses;
}

// The stream or the failure, in a struct: Asio's race operator would flatten a bare variant
// into its own result.
struct Connected {
    ConnectResult<ByteStreamPtr> value;
};

// TCP to the first address that answers, then TLS for wss.
awaitable<ConnectResult<ByteStreamPtr>> connect_stream(WsUrl url) {
    auto looking = look_up(url);
    auto addresses = co_await std::move(looking);
    if (auto* error = std::get_if<ConnectError>(&addresses)) co_return std::move(*error);

    auto dialling = platform::connect_first_answering(std::get<0>(std::move(addresses)));
    auto connected = co_await std::move(dialling);
    if (!connected) co_return ConnectError::io(connected.error().text());
    tcp::socket socket = connected.release_value();

    if (!url.secure) co_return plain_tcp_stream(std::move(socket));
    TlsServerName name;
    if (is_ip_literal(url.host)) {
        name = {url.host, true};
    } else if (is_valid_dns_name(url.host)) {
        name = {url.host, false};
    } else {
        co_return ConnectError::invalid("invalid dns name");
    }
    auto config = tls_client_config();
    if (!config) co_return ConnectError::io(config.error().text());
    auto handshake = tls_connect(config.release_value(), std::move(socket), std::move(name));
    auto stream = co_await std::move(handshake);
    if (!stream) co_return ConnectError::io(stream.error().text());
    co_return stream.release_value();
}

// The answer head, through its blank line, and what followed it in the last read.
struct AnswerHead {
    std::string head;
    std::string rest;
};

awaitable<std::optional<AnswerHead>> read_answer_head(ByteStream& stream) {
    std::string gathered;
    std::string buffer(kWsClientReadBufferBytes, '\0');
    for (;;) {
        auto op = stream.read_some(buffer.data(), buffer.size());
        auto got = co_await std::move(op);
        if (!got || *got == 0) co_return std::nullopt;
        const std::size_t new_from = gathered.size();
        gathered.append(buffer.data(), *got);
        if (auto end = find_answer_head_end(gathered, new_from)) {
            AnswerHead answer;
            answer.rest = gathered.substr(*end);
            gathered.resize(*end);
            answer.head = std::move(gathered);
            co_return answer;
        }
        if (gathered.size() > kWsAnswerHeadMaxBytes) co_return std::nullopt;
    }
}

}  // namespace

bool is_valid_dns_name(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > kMaxDnsNameChars) return false;
    std::size_t start = 0;
    bool all_numeric_last = true;
    while (start <= host.size()) {
        const std::size_t end = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > kMaxDnsLabelChars) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        all_numeric_last = true;
        for (char c : label) {
            const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            const bool digit = c >= '0' && c <= '9';
            if (!alpha && !digit && c != '-' && c != '_') return false;
            if (!digit) all_numeric_last = false;
        }
        start = end + 1;
    }
    return !all_numeric_last;  // "1.2.3.4"-like names are addresses, not names
}

awaitable<ConnectResult<WsConnectionPtr>> ws_connect(std::string url, HeaderList extra_headers,
                                                     std::chrono::nanoseconds time_limit, const Clock& clock) {
    auto parsed = parse_ws_url(url);
    if (auto* error = std::get_if<ConnectError>(&parsed)) co_return std::move(*error);
    const WsUrl target = std::get<WsUrl>(std::move(parsed));

    auto connecting = [](WsUrl url) -> awaitable<Connected> {
        auto op = connect_stream(std::move(url));
        ConnectResult<ByteStreamPtr> result = co_await std::move(op);
        Connected connected{std::move(result)};
        co_return connected;
    }(target);
    auto timed = with_timeout(clock, time_limit, std::move(connecting));
    auto connected = co_await std::move(timed);
    if (!connected) co_return ConnectError{ConnectError::Kind::TimedOut, {}, 0};
    if (auto* error = std::get_if<ConnectError>(&connected->value)) co_return std::move(*error);
    ByteStreamPtr stream = std::get<ByteStreamPtr>(std::move(connected->value));

    const std::string key = base64_encode(random_bytes(kWsKeyBytes));
    auto request = build_upgrade_request(target, key, extra_headers);
    if (auto* error = std::get_if<ConnectError>(&request)) {
        stream->close();
        co_return std::move(*error);
    }
    const std::string bytes = std::get<std::string>(std::move(request));
    auto writing = stream->write_all(bytes);
    auto written = co_await std::move(writing);
    if (!written) {
        stream->close();
        co_return ConnectError::io(written.error().text());
    }

    auto reading = read_answer_head(*stream);
    auto timed_read = with_timeout(clock, time_limit, std::move(reading));
    auto answer = co_await std::move(timed_read);
    if (!answer || !*answer) {
        stream->close();
        co_return ConnectError::handshake("no handshake response");
    }
    if (auto refused = check_upgrade_answer((*answer)->head, websocket_accept_key(key))) {
        stream->close();
        co_return std::move(*refused);
    }
    co_return make_ws_connection(std::move(stream), std::move((*answer)->rest), WsRole::client);
}

}  // namespace vesk
