// The /api dispatcher: finds the route by exact path and method, reads the body of a POST
// once, awaits the route's handler and answers its result.
#include "api/dispatch.h"

#include <nlohmann/json.hpp>

#include "api/routes.h"
#include "gateway/apiargs.h"
#include "net/httpresponse.h"

namespace vesk {

namespace {

std::optional<ApiMethod> api_method(std::string_view method) {
    if (method == "GET") return ApiMethod::Get;
    if (method == "POST") return ApiMethod::Post;
    return std::nullopt;
}

bool route_matches(const ApiRoute& route, ApiMethod method, std::string_view path) {
    if (route.method != method) return false;
    return route.prefix ? path.starts_with(route.path) : path == route.path;
}

awaitable<ApiOutcome> write_answer(const ServerState& state, ByteStream& stream, const Json& body,
                                   std::uint16_t status) {
    auto sent_op = status == 200 ? send_json_ok(state, stream, body)
                                 : write_json_response(state.tls, stream, body, status);
    const Sent sent = co_await std::move(sent_op);
    if (sent == Sent::answered) co_return ApiAnswered{};
    co_return ApiConnectionFailure{};
}

}  // namespace

awaitable<ApiOutcome> dispatch_api_request(ServerStatePtr state, const HttpRequest& request,
                                           ByteStream& stream, const Json& device) {
    const auto method = api_method(request.method);
    if (!method) co_return ApiNotFound{};
    ApiCall call{state, request, stream, device, Json::object()};
    bool body_read = false;
    for (const ApiRoute& route : api_route_table()) {
        if (!route_matches(route, *method, request.path)) continue;
        if (!route.handler) co_return ApiNotFound{};
        if (*method == ApiMethod::Post && !body_read) {
            call.body = api_body_object(request.body);
            body_read = true;
        }
        auto result_op = route.handler(call);
        ApiRouteResult result = co_await std::move(result_op);
        if (std::holds_alternative<ApiDeclined>(result)) continue;
        if (auto* own = std::get_if<ApiOwnAnswer>(&result)) co_return std::move(own->outcome);
        if (auto* reply = std::get_if<ApiReply>(&result)) {
            auto answer_op = write_answer(*state, stream, reply->body, reply->status);
            ApiOutcome answered = co_await std::move(answer_op);
            co_return answered;
        }
        const ApiError& failure = std::get<ApiError>(result);
        switch (failure.kind()) {
            case ApiError::Kind::BadRequest: co_return ApiBadRequest{failure.text()};
            case ApiError::Kind::Failed:
                co_return ApiTavroFailure{failure.text(), std::make_shared<const Json>(failure.detail())};
            case ApiError::Kind::Internal:
            case ApiError::Kind::Status: {
                // Answered, so the phone sees the failure instead of a dropped connection.
                Json body = Json::object();
                body["error"] = failure.text();
                auto answer_op = write_answer(*state, stream, body, failure.status());
                ApiOutcome answered = co_await std::move(answer_op);
                co_return answered;
            }
        }
    }
    co_return ApiNotFound{};
}

}  // namespace vesk
