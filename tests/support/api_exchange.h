// One /api request handed to dispatch_api_request over a real loopback TCP connection: the
// gateway side is a plain-TCP ByteStream on a strand of the runtime, the test side a blocking
// socket that reads back the answer bytes, which are then split into status, headers and body.
#pragma once

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <cstdint>
#include <future>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/dispatch.h"
#include "base/json.h"
#include "gateway/serverstate.h"
#include "net/httpparse.h"
#include "net/tlsserver.h"

namespace vesk::support {

struct ApiExchange {
    ApiOutcome outcome;
    std::string bytes;  // everything the gateway wrote
    int status = 0;     // 0 when nothing was written
    std::string head;   // status line and headers
    std::string body;

    bool answered() const { return std::holds_alternative<ApiAnswered>(outcome); }
    bool not_found() const { return std::holds_alternative<ApiNotFound>(outcome); }
    // The text of a 400 outcome; "" for any other.
    std::string bad_request() const {
        auto* bad = std::get_if<ApiBadRequest>(&outcome);
        return bad ? bad->text : std::string();
    }
    const ApiTavroFailure* tavro_failure() const { return std::get_if<ApiTavroFailure>(&outcome); }
};

// GET `target` (path and query, as sent) or POST `target` with `body`.
inline HttpRequest api_request(std::string method, const std::string& target, std::string body = {}) {
    HttpRequest request;
    request.method = std::move(method);
    request.target = target;
    const auto question = target.find('?');
    request.path = percent_decode(target.substr(0, question));
    if (question != std::string::npos) request.query = parse_query(target.substr(question + 1));
    request.body = std::move(body);
    return request;
}

// `ex`: the runtime's executor (the gateway side runs on a strand of it).
inline ApiExchange exchange_api(const Executor& ex, const ServerStatePtr& state, const HttpRequest& request,
                                const Json& device) {
    using asio::ip::tcp;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex);
    client.connect(acceptor.local_endpoint());
    tcp::socket server(asio::make_strand(ex));
    acceptor.accept(server);
    ByteStreamPtr stream = plain_tcp_stream(std::move(server));

    auto run = [](ServerStatePtr state, const HttpRequest* request, ByteStreamPtr stream,
                  const Json* device) -> awaitable<ApiOutcome> {
        auto op = dispatch_api_request(std::move(state), *request, *stream, *device);
        ApiOutcome outcome = co_await std::move(op);
        stream->close();
        co_return outcome;
    };
    std::future<ApiOutcome> done =
        asio::co_spawn(stream->executor(), run(state, &request, stream, &device), asio::use_future);

    ApiExchange result;
    asio::error_code ec;
    char buffer[8192];
    for (;;) {
        const std::size_t got = client.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        result.bytes.append(buffer, got);
    }
    result.outcome = done.get();
    const auto end = result.bytes.find("\r\n\r\n");
    if (end != std::string::npos) {
        result.head = result.bytes.substr(0, end);
        result.body = result.bytes.substr(end + 4);
        if (result.head.rfind("HTTP/1.1 ", 0) == 0) result.status = std::stoi(result.head.substr(9, 3));
    }
    return result;
}

}  // namespace vesk::support
