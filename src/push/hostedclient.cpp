#include "push/hostedclient.h"

#include <utility>

#include "push/https.h"

namespace vesk {

namespace {

constexpr HttpsStepTexts kStepTexts{"cannot reach it", "bad host name", "TLS failed", "sending failed"};

awaitable<Result<HostedRelayReply>> exchange(std::string method, std::string base_url, std::string api_path,
                                             std::optional<std::string> credential) {
    auto url = validate_push_url(base_url);
    if (!url) co_return url.release_error();
    if (!url->https) co_return fail("url must be https");
    if (credential && !is_relay_credential(*credential)) co_return fail("the stored credential is malformed");
    const std::string request = hosted_request_text(method, *url, api_path, credential);

    auto opening = open_https_and_send(*url, request);
    HttpsOpened opened = co_await std::move(opening);
    if (auto* failure = std::get_if<HttpsFailure>(&opened)) co_return fail(https_failure_text(*failure, kStepTexts));
    ByteStreamPtr stream = std::get<ByteStreamPtr>(std::move(opened));

    std::string answer;
    std::string piece(kHostedReadPieceBytes, '\0');
    for (;;) {
        auto reading = stream->read_some(piece.data(), piece.size());
        auto got = co_await std::move(reading);
        // A peer that closes without the TLS closing alert reads as the end of the stream.
        if (!got) {
            stream->close();
            co_return fail(in_parens("reading the answer failed", got.error().text()));
        }
        answer.append(piece.data(), *got);
        if (answer.size() > kHostedReplyMaxBytes) {
            stream->close();
            co_return fail("its answer is too long");
        }
        ReplyProgress progress = parse_http_reply(answer, *got == 0);
        if (progress.state == ReplyState::Complete) {
            stream->close();
            co_return std::move(progress.reply);
        }
        if (progress.state == ReplyState::Broken) {
            stream->close();
            co_return fail(progress.broken);
        }
        // An answer judged with `closed` is complete or broken, never "read on".
    }
}

}  // namespace

std::string hosted_request_text(std::string_view method, const ParsedUrl& base, std::string_view api_path,
                                const std::optional<std::string>& credential) {
    std::string text;
    text += method;
    text += " ";
    text += base.path;
    text += api_path;
    text += " HTTP/1.1\r\nHost: ";
    text += host_header_value(base);
    text += "\r\n";
    if (credential) text += "Authorization: Bearer " + *credential + "\r\n";
    if (method != "GET") text += "Content-Length: 0\r\n";
    text += "Accept: application/json\r\nUser-Agent: ";
    text += kProgramUserAgent;
    text += "\r\nConnection: close\r\n\r\n";
    return text;
}

awaitable<Result<HostedRelayReply>> hosted_relay_request(std::string method, std::string base_url,
                                                         std::string api_path,
                                                         std::optional<std::string> credential,
                                                         const Clock& clock) {
    auto op = exchange(std::move(method), std::move(base_url), std::move(api_path), std::move(credential));
    auto timed = with_timeout(clock, kHostedRequestDeadline, std::move(op));
    auto done = co_await std::move(timed);
    if (!done) co_return fail("it did not answer in time");
    co_return std::move(*done);
}

}  // namespace vesk
