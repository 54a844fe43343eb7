#include "push/https.h"

#include <mutex>

#include "net/tcpconnect.h"
#include "net/tlsclient.h"

namespace vesk {

namespace {

constexpr std::uint16_t kHttpsPort = 443;

// The configuration is immutable and its trust anchors are built in, so one serves every
// request of the process: making it parses every anchor and takes tens of milliseconds, which
// a fan-out of one connection per notification would pay again and again. A failed build is
// not kept; the next request tries again.
Result<TlsClientConfigPtr> shared_tls_client_config() {
    static std::mutex mutex;
    static TlsClientConfigPtr built;
    std::lock_guard<std::mutex> hold(mutex);
    if (!built) {
        auto made = tls_client_config();
        if (!made) return made.release_error();
        built = made.release_value();
    }
    return built;
}

HttpsOpened failed(HttpsStep step, std::string text) { return HttpsFailure{step, std::move(text)}; }

}  // namespace

std::string in_parens(std::string_view what, std::string_view why) {
    return std::string(what) + " (" + std::string(why) + ")";
}

std::string https_failure_text(const HttpsFailure& failure, const HttpsStepTexts& texts) {
    switch (failure.step) {
    case HttpsStep::Connect:
        return in_parens(texts.connect, failure.text);
    case HttpsStep::ServerName:
        return in_parens(texts.server_name, failure.text);
    case HttpsStep::Config:
        break;
    case HttpsStep::Handshake:
        return in_parens(texts.handshake, failure.text);
    case HttpsStep::Write:
        return in_parens(texts.write, failure.text);
    }
    return failure.text;
}

std::string host_header_value(const ParsedUrl& url) {
    if (url.port == kHttpsPort) return url.host;
    return url.host + ":" + std::to_string(url.port);
}

awaitable<HttpsOpened> open_https_and_send(const ParsedUrl& url, std::string_view request) {
    auto connecting = connect_tcp(url.host, url.port);
    auto socket = co_await std::move(connecting);
    if (!socket) co_return failed(HttpsStep::Connect, socket.error().text());
    auto name = tls_server_name_of(url.host);
    if (!name) co_return failed(HttpsStep::ServerName, name.error().text());
    auto config = connect_error_text(shared_tls_client_config());
    if (auto* text = std::get_if<std::string>(&config)) co_return failed(HttpsStep::Config, std::move(*text));
    auto handshake = tls_connect(std::get<TlsClientConfigPtr>(std::move(config)), socket.release_value(),
                                 name.release_value());
    auto stream = co_await std::move(handshake);
    if (!stream) co_return failed(HttpsStep::Handshake, stream.error().text());
    ByteStreamPtr opened = stream.release_value();
    auto writing = opened->write_all(request);
    auto written = co_await std::move(writing);
    if (!written) {
        opened->close();
        co_return failed(HttpsStep::Write, written.error().text());
    }
    co_return opened;
}

}  // namespace vesk
