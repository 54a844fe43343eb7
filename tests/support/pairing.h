// Pairing a device with a running gateway the way a user does: `vesk pair` in the gateway's
// home shows a code, and the phone redeems it with POST /api/pair.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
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

// Redeems `code` with POST /api/pair over plain HTTP on 127.0.0.1:`port`, naming the device
// `name`. A test failure, and an empty token, unless the gateway answers 200 with a token.
inline PairedDevice redeem_pairing_code(std::uint16_t port, const std::string& code,
                                        const std::string& name) {
    const std::string body = nlohmann::json{{"code", code}, {"name", name}}.dump();
    RawConnection conn(port);
    EXPECT_TRUE(conn.connected());
    conn.send("POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    conn.shutdown_send();  // the gateway answers, then sees the end and closes
    const auto got = conn.read_until_closed(kPairAnswerLimit);
    const auto end = got.bytes.find("\r\n\r\n");
    PairedDevice paired;
    if (!got.bytes.starts_with("HTTP/1.1 200 ") || end == std::string::npos) {
        ADD_FAILURE() << "pairing refused: " << got.bytes;
        return paired;
    }
    const auto answer = nlohmann::json::parse(got.bytes.substr(end + 4), nullptr, false);
    if (!answer.is_object() || !answer.contains("token") || !answer["token"].is_string() ||
        !answer.contains("device") || !answer["device"].is_string()) {
        ADD_FAILURE() << "no token in the pairing answer: " << got.bytes;
        return paired;
    }
    paired.token = answer["token"].get<std::string>();
    paired.device = answer["device"].get<std::string>();
    return paired;
}

// A device paired with the plain-HTTP gateway on `port` whose home is `home`: a code from
// `vesk pair --insecure`, redeemed under `name`.
inline PairedDevice pair_device(const std::string& vesk, const std::filesystem::path& home,
                                std::uint16_t port, const std::string& name = "e2e phone") {
    const std::string code = new_pairing_code(vesk, home);
    EXPECT_EQ(code.size(), 8u) << "no pairing code shown";
    if (code.size() != 8) return {};
    return redeem_pairing_code(port, code, name);
}

}  // namespace vesk::support
