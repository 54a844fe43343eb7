// One request over a fresh TLS connection, the road both outside services share (the hosted
// relay and the push service): TCP to the URL's host and port, the server name, the TLS client
// configuration with the built-in trust anchors, the handshake, and the whole request written.
// Each caller words the failures of the steps in its own texts.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "async/async.h"
#include "net/bytestream.h"
#include "push/hostedrelay.h"

namespace vesk {

enum class HttpsStep { Connect, ServerName, Config, Handshake, Write };

struct HttpsFailure {
    HttpsStep step;
    std::string text;  // the underlying error's text
};

using HttpsOpened = std::variant<ByteStreamPtr, HttpsFailure>;

// Connects, runs the handshake and writes `request` (which must stay alive until this is
// done). The caller bounds the time and reads the answer from the stream.
awaitable<HttpsOpened> open_https_and_send(const ParsedUrl& url, std::string_view request);

// How a caller names the failed step; each text is followed by the underlying error's text in
// parentheses (the configuration's text stands alone).
struct HttpsStepTexts {
    std::string_view connect;
    std::string_view server_name;
    std::string_view handshake;
    std::string_view write;
};
std::string https_failure_text(const HttpsFailure& failure, const HttpsStepTexts& texts);

// "<what> (<why>)"
std::string in_parens(std::string_view what, std::string_view why);

// "Host: " value: the host, and ":<port>" unless the port is 443.
std::string host_header_value(const ParsedUrl& url);

}  // namespace vesk
