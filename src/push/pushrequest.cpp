#include "push/pushrequest.h"

#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "push/hostedclient.h"
#include "push/hostedrelay.h"
#include "push/httpreply.h"
#include "push/https.h"

namespace vesk {

namespace {

constexpr JsonDumpOptions kCompactUtf8{",", ":", false};

constexpr HttpsStepTexts kStepTexts{"cannot reach the push service", "bad push service host",
                                    "TLS to the push service failed", "push service write failed"};

// The first line of the answer, through its line feed, from at most kPushStatusLineMaxBytes.
awaitable<Result<std::string>> read_status_line(ByteStream& stream) {
    std::string gathered;
    std::string buffer(kPushReadBufferBytes, '\0');
    while (gathered.size() < kPushStatusLineMaxBytes && gathered.find('\n') == std::string::npos) {
        const std::size_t room = std::min(buffer.size(), kPushStatusLineMaxBytes - gathered.size());
        auto reading = stream.read_some(buffer.data(), room);
        auto got = co_await std::move(reading);
        if (!got) co_return got.release_error();
        if (*got == 0) break;
        gathered.append(buffer.data(), *got);
    }
    co_return push_status_line(gathered);
}

awaitable<PushOutcome> exchange(PushTarget target, std::string kind, std::string ct, std::string collapse) {
    auto url = validate_push_url(target.url);
    if (!url) co_return PushFailed{url.error().text()};
    if (!url->https) co_return PushFailed{"url must be https"};
    const std::string request =
        push_request_text(target, host_header_value(*url), url->path, kind, ct, collapse);
    auto opening = open_https_and_send(*url, request);
    HttpsOpened opened = co_await std::move(opening);
    if (auto* failure = std::get_if<HttpsFailure>(&opened)) {
        co_return PushFailed{https_failure_text(*failure, kStepTexts)};
    }
    ByteStreamPtr stream = std::get<ByteStreamPtr>(std::move(opened));
    auto reading = read_status_line(*stream);
    auto line = co_await std::move(reading);
    stream->close();  // the request asked the service to close; the rest is never read
    if (!line) co_return PushFailed{in_parens("push service read failed", line.error().text())};
    co_return push_outcome_of_line(*line);
}

}  // namespace

std::string push_request_text(const PushTarget& target, std::string_view host, std::string_view url_path,
                              std::string_view kind, std::string_view ct, std::string_view collapse) {
    Json body_object = Json::object();
    body_object["kind"] = std::string(kind);
    body_object["ct"] = std::string(ct);
    body_object["collapse"] = std::string(collapse);
    const std::string body = json_dumps(body_object, kCompactUtf8);
    std::string text = "POST ";
    text += url_path;
    text += "/v1/registrations/" + target.registration_id + "/notifications HTTP/1.1\r\nHost: ";
    text += host;
    text += "\r\nAuthorization: Bearer " + target.secret;
    text += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size());
    text += "\r\nUser-Agent: ";
    text += kProgramUserAgent;
    text += "\r\nConnection: close\r\n\r\n";
    text += body;
    return text;
}

awaitable<PushOutcome> push_request(PushTarget target, std::string kind, std::string ct, std::string collapse,
                                    const Clock& clock) {
    struct Boxed {  // the race would flatten a bare variant into its own result
        PushOutcome outcome;
    };
    auto op = [](PushTarget target, std::string kind, std::string ct, std::string collapse) -> awaitable<Boxed> {
        auto inner = exchange(std::move(target), std::move(kind), std::move(ct), std::move(collapse));
        PushOutcome outcome = co_await std::move(inner);
        co_return Boxed{std::move(outcome)};
    }(std::move(target), std::move(kind), std::move(ct), std::move(collapse));
    auto timed = with_timeout(clock, kPushRequestDeadline, std::move(op));
    auto done = co_await std::move(timed);
    if (!done) co_return PushFailed{"push service timed out"};
    co_return std::move(done->outcome);
}

}  // namespace vesk
