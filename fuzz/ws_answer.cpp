// libFuzzer target for the text side of the relay dial: a relay URL, the upgrade request made
// from it, and the relay's answer head.
//
// The input is split at its first NUL: the URL, then the answer head (and the credential, up
// to the next NUL). Checks, beyond "no crash": a URL that parses gives a request whose first
// two lines hold no control character or blank beyond their separators, a ws:// URL is local,
// the head's end is found the same whether the bytes come at once or one by one, and every
// error text is one of the dial's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/wsurl.h"

namespace {

using namespace vesk;

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = std::min(input.find('\0'), input.size());
    const std::string_view url = input.substr(0, cut);
    std::string_view head = cut < input.size() ? input.substr(cut + 1) : std::string_view();
    const std::size_t cut2 = std::min(head.find('\0'), head.size());
    const std::string_view credential = head.substr(0, cut2);
    head = cut2 < head.size() ? head.substr(cut2 + 1) : head;

    auto parsed = parse_ws_url(url);
    if (auto* url_ok = std::get_if<WsUrl>(&parsed)) {
        check(!url_ok->host.empty());
        check(url_ok->port != 0);
        check(!url_ok->target.empty() && url_ok->target[0] == '/');
        if (!url_ok->secure) check(is_local_relay_host(url_ok->host));
        auto request = build_upgrade_request(*url_ok, "a2V5a2V5a2V5a2V5a2V5aw==",
                                             {{"Authorization", "Bearer " + std::string(credential)}});
        if (auto* bytes = std::get_if<std::string>(&request)) {
            const std::size_t line1 = bytes->find("\r\n");
            const std::size_t line2 = bytes->find("\r\n", line1 + 2);
            check(line1 != std::string::npos && line2 != std::string::npos);
            for (std::size_t i = 0; i < line2; ++i) {
                const auto b = static_cast<unsigned char>((*bytes)[i]);
                if (i == line1 || i == line1 + 1) continue;
                check(b >= 0x20 && b != 0x7f);
            }
            check(bytes->ends_with("\r\n\r\n"));
        } else {
            const auto& e = std::get<ConnectError>(request);
            check(e.kind == ConnectError::Kind::Invalid);
        }
    } else {
        check(std::get<ConnectError>(parsed).kind == ConnectError::Kind::Invalid);
    }

    // The head's end: found at once, and found the same byte by byte.
    const auto whole = find_answer_head_end(head, 0);
    std::optional<std::size_t> stepwise;
    for (std::size_t n = 1; n <= head.size() && !stepwise; ++n) stepwise = find_answer_head_end(head.substr(0, n), n - 1);
    check(whole == stepwise);
    if (whole) {
        auto answer = check_upgrade_answer(head.substr(0, *whole), kAccept);
        if (answer) {
            const std::string text = fmt_connect_error(*answer);
            check(answer->kind == ConnectError::Kind::Refused
                      ? text.starts_with("relay refused the upgrade: ")
                      : (text == "bad Sec-WebSocket-Accept" || text == "handshake response had no Sec-WebSocket-Accept"));
            if (answer->kind != ConnectError::Kind::Refused) check(answer->status == 0);
        }
    }
    return 0;
}
