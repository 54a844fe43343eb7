#include "relay/apiproxy.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "base/controlmessage.h"
#include "base/pytext.h"
#include "relay/sealsend.h"

namespace vesk {

namespace {

constexpr std::size_t kSealedFrameExtraBytes = 24;  // the sequence and the tag
constexpr std::size_t kEnvelopeChars = 16;          // {"t":"f","d":""}
constexpr std::uint16_t kAnswerStatus = 200;

std::string too_large_text(std::size_t envelope_chars) {
    return "响应过大（" + std::to_string(envelope_chars / 1024) + " KB），超过中继单条消息上限";
}

Json error_body(const ApiError& failure) {
    Json body = Json::object();
    body["error"] = failure.text();
    if (failure.kind() == ApiError::Kind::Failed && !failure.detail().is_null()) body["detail"] = failure.detail();
    return body;
}

std::string api_res_bytes(const Json& id, std::uint16_t status, const Json& body) {
    Json answer = Json::object();
    answer["t"] = "api_res";
    answer["id"] = id;
    answer["status"] = status;
    answer["body"] = body;
    return control_message_bytes(answer);
}

}  // namespace

std::size_t relay_envelope_chars(std::size_t plaintext_bytes) {
    return 4 * ((plaintext_bytes + kSealedFrameExtraBytes + 2) / 3) + kEnvelopeChars;
}

std::string relay_api_answer_bytes(RelayBridgeContext& ctx, const Json& id, std::uint16_t status, const Json& body,
                                   std::string_view path) {
    std::string bytes = api_res_bytes(id, status, body);
    const std::size_t envelope = relay_envelope_chars(bytes.size());
    // Failures are measured too: the relay would close the whole session on a message it
    // cannot carry.
    if (envelope <= kRelayAnswerMaxChars) return bytes;
    ctx.log("relay " + ctx.pair_id + ": " + std::string(path) + " response of " + std::to_string(envelope) +
            " bytes refused");
    Json refusal = Json::object();
    refusal["error"] = too_large_text(envelope);
    return api_res_bytes(id, kAnswerTooLargeStatus, refusal);
}

awaitable<void> relay_api_proxy(RelayBridgeContext& ctx, const Json& request) {
    Json id;
    std::string path;
    Json body = Json::object();
    if (auto it = request.find("id"); it != request.end()) id = *it;
    if (auto it = request.find("path"); it != request.end()) {
        path = it->is_string() ? it->get<std::string>() : py_repr(*it);
    }
    if (auto it = request.find("body"); it != request.end() && py_bool(*it)) body = *it;

    auto dispatched = ctx.api_dispatcher(ctx, path, body);
    std::string bytes;
    {
        RelayApiAnswer answer = co_await std::move(dispatched);
        bytes = answer ? relay_api_answer_bytes(ctx, id, kAnswerStatus, **answer, path)
                       : relay_api_answer_bytes(ctx, id, answer.error().status(), error_body(answer.error()), path);
    }
    auto sent = seal_and_send(ctx, std::move(bytes));
    co_await std::move(sent);
}

}  // namespace vesk
