// Pairing a device with a running gateway the way a user does: `vesk pair` in the gateway's
// home shows a code, and the phone redeems it with POST /api/pair (over plain HTTP, or over TLS
// where the gateway speaks it).
#pragma once

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_run.h"
#include "support/serve_process.h"
#include "support/strings.h"

namespace vesk::support {

// How long the gateway may take to answer a pairing request.
inline constexpr auto kPairAnswerLimit = std::chrono::seconds(30);

// The code `vesk pair` shows on an indented line of its own ("      1234 5678"), as its eight
// digits; "" when the output shows none.
inline std::string shown_pairing_code(const std::string& pair_output) {
    const auto digits = [](auto from, auto to) {
        return std::all_of(from, to, [](unsigned char c) { return std::isdigit(c) != 0; });
    };
    std::string code;
    for (const auto& line : split_lines(pair_output)) {
        const auto start = line.find_first_not_of(' ');
        if (start == 0 || start == std::string::npos) continue;
        const std::string text = line.substr(start);
        if (text.size() == 9 && text[4] == ' ' && digits(text.begin(), text.begin() + 4) &&
            digits(text.begin() + 5, text.end())) {
            code = text.substr(0, 4) + text.substr(5);
        }
    }
    return code;
}

// Runs `vesk pair <options>` in the private home `home`; the code it shows. A test failure
// when it fails.
inline std::string new_pairing_code(const std::string& vesk, const std::filesystem::path& home,
                                    const std::vector<std::string>& options = {"--insecure"}) {
    std::vector<std::string> args{"pair"};
    args.insert(args.end(), options.begin(), options.end());
    const auto pair = run_to_end(vesk, args, private_home_env(home), home, "pair");
    EXPECT_EQ(pair.status, 0) << pair.err;
    return shown_pairing_code(pair.out);
}

struct PairedDevice {
    std::string token;   // "" when the pairing failed
    std::string device;  // the device id the gateway gave
};

// Whether `bytes` hold a whole HTTP answer: its head and the body its Content-Length announces.
// An answer without a Content-Length is whole only once the peer closes.
inline bool whole_http_answer(std::string_view bytes) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    std::string head(bytes.substr(0, end + 2));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto field = head.find("\r\ncontent-length:");
    if (field == std::string::npos) return false;
    const std::size_t length = std::strtoull(head.c_str() + field + 17, nullptr, 10);
    return bytes.size() >= end + 4 + length;
}

// Sends `request` over TLS to 127.0.0.1:`port` (the gateway's certificate is not checked) and
// reads until the answer is whole, the gateway closes, or `limit` passes; what came back.
inline std::string tls_exchange(std::uint16_t port, const std::string& request,
                                std::chrono::milliseconds limit) {
    using asio::ip::tcp;
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> tls(io, context);
    std::string bytes;
    char buffer[8192];
    std::function<void()> read_more = [&] {
        tls.async_read_some(asio::buffer(buffer), [&](const asio::error_code& read_error, std::size_t n) {
            bytes.append(buffer, n);
            if (!read_error && !whole_http_answer(bytes)) read_more();
        });
    };
    tls.next_layer().async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](const asio::error_code& connect_error) {
            if (connect_error) return;
            tls.async_handshake(asio::ssl::stream_base::client, [&](const asio::error_code& handshake_error) {
                if (handshake_error) return;
                asio::async_write(tls, asio::buffer(request), [&](const asio::error_code& write_error, std::size_t) {
                    if (!write_error) read_more();
                });
            });
        });
    io.run_for(limit);
    // Whatever is still pending ends here, before the buffers it writes to go away.
    asio::error_code ignored;
    tls.next_layer().close(ignored);
    io.restart();
    io.run();
    return bytes;
}

// Redeems `code` with POST /api/pair on 127.0.0.1:`port`, over TLS when `tls` and plain HTTP
// otherwise, naming the device `name`. A test failure, and an empty token, unless the gateway
// answers 200 with a token.
inline PairedDevice redeem_pairing_code(std::uint16_t port, const std::string& code,
                                        const std::string& name, bool tls = false) {
    const std::string body = nlohmann::json{{"code", code}, {"name", name}}.dump();
    const std::string request = "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string bytes;
    if (tls) {
        bytes = tls_exchange(port, request, kPairAnswerLimit);
    } else {
        RawConnection conn(port);
        EXPECT_TRUE(conn.connected());
        conn.send(request);
        conn.shutdown_send();  // the gateway answers, then sees the end and closes
        bytes = conn.read_until_closed(kPairAnswerLimit).bytes;
    }
    const auto end = bytes.find("\r\n\r\n");
    PairedDevice paired;
    if (!bytes.starts_with("HTTP/1.1 200 ") || end == std::string::npos) {
        ADD_FAILURE() << "pairing refused: " << bytes;
        return paired;
    }
    const auto answer = nlohmann::json::parse(bytes.substr(end + 4), nullptr, false);
    if (!answer.is_object() || !answer.contains("token") || !answer["token"].is_string() ||
        !answer.contains("device") || !answer["device"].is_string()) {
        ADD_FAILURE() << "no token in the pairing answer: " << bytes;
        return paired;
    }
    paired.token = answer["token"].get<std::string>();
    paired.device = answer["device"].get<std::string>();
    return paired;
}

// A device paired with the gateway on `port` whose home is `home`: a code from `vesk pair`
// (with --insecure unless the gateway speaks TLS), redeemed under `name`.
inline PairedDevice pair_device(const std::string& vesk, const std::filesystem::path& home,
                                std::uint16_t port, const std::string& name = "e2e phone",
                                bool tls = false) {
    const std::string code =
        new_pairing_code(vesk, home, tls ? std::vector<std::string>{} : std::vector<std::string>{"--insecure"});
    EXPECT_EQ(code.size(), 8u) << "no pairing code shown";
    if (code.size() != 8) return {};
    return redeem_pairing_code(port, code, name, tls);
}

}  // namespace vesk::support
