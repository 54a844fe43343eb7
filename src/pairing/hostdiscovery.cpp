#include "pairing/hostdiscovery.h"

#include <asio/buffer.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

#include "async/clock.h"
#include "base/hostcheck.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/asiosocket.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "runtime/childcmd.h"
#include "runtime/runtime.h"
#include "state/paths.h"

namespace vesk {

namespace {

using asio::ip::tcp;

constexpr std::string_view kTokenPath = "/latest/api/token";
constexpr std::string_view kTokenTtlHeader = "X-aws-ec2-metadata-token-ttl-seconds";
constexpr std::string_view kTokenTtlSeconds = "60";
constexpr std::string_view kTokenHeader = "X-aws-ec2-metadata-token";
constexpr std::array<std::string_view, 2> kMetadataKeys = {"public-hostname", "public-ipv4"};
constexpr std::size_t kReadChunk = 4096;  // bytes per read of a metadata reply

Error io_error(std::string_view what, const asio::error_code& ec) {
    return fail(std::string(what) + ": " + ec.message());
}

// Digits in the given base with an optional leading "+", nothing else, no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view text, unsigned base) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'z') digit = static_cast<unsigned>(c - 'a') + 10;
        else if (c >= 'A' && c <= 'Z') digit = static_cast<unsigned>(c - 'A') + 10;
        else return std::nullopt;
        if (digit >= base) return std::nullopt;
        if (value > (std::numeric_limits<T>::max() - digit) / base) return std::nullopt;
        value = static_cast<T>(value * base + digit);
    }
    return value;
}

// The second field of a line split at runs of Unicode white space.
std::optional<std::string_view> second_field(std::string_view line) {
    int field = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        // Skip white space, then take one field.
        std::size_t start = pos;
        while (start < line.size()) {
            std::size_t next = start;
            if (!is_unicode_white_space(utf8_next(line, next))) break;
            start = next;
        }
        if (start == line.size()) break;
        std::size_t end = start;
        while (end < line.size()) {
            std::size_t next = end;
            if (is_unicode_white_space(utf8_next(line, next))) break;
            end = next;
        }
        if (++field == 2) return line.substr(start, end - start);
        pos = end;
    }
    return std::nullopt;
}

Result<std::string> decode_chunked(std::string_view rest) {
    std::string out;
    while (rest.size() >= 2) {
        auto line_end = rest.find("\r\n");
        if (line_end == std::string_view::npos) break;
        std::string_view line = rest.substr(0, line_end);
        if (utf8_validate(line)) return fail("invalid UTF-8 in a chunk-size line");
        auto size = parse_unsigned<std::size_t>(unicode_trim(line.substr(0, line.find(';'))), 16);
        if (!size) return fail("bad chunk size");
        rest.remove_prefix(line_end + 2);
        if (*size == 0) break;
        if (*size > rest.size()) {
            out.append(rest);
            break;
        }
        out.append(rest.substr(0, *size));
        rest.remove_prefix(rest.size() - *size < 2 ? rest.size() : *size + 2);
    }
    return out;
}

// The system resolver on the blocking pool, then the first address that answers.
awaitable<Result<tcp::socket>> connect_to(std::string host, std::string port_text) {
    const std::string context = "cannot resolve " + host;
    const auto port = parse_unsigned<std::uint16_t>(port_text, 10);
    if (!port) co_return fail("bad port").context(context);
    auto lookup = spawn_blocking([host, port = *port] { return platform::resolve_tcp(host, port); });
    auto found = co_await std::move(lookup);
    if (!found) co_return found.release_error();
    if (!*found) co_return std::move(*found).context(context).release_error();
    auto connecting = platform::connect_first_answering(found->release_value());
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::move(connected).context("cannot connect").release_error();
    co_return connected.release_value();
}

awaitable<Result<void>> write_all(tcp::socket& socket, const std::string& text) {
    asio::error_code ec;
    co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return io_error("cannot send the request", ec);
    co_return ok();
}

// Reads until the server closes; a reply past kMetadataReplyLimit is refused there and then.
awaitable<Result<std::string>> read_until_close(tcp::socket& socket) {
    std::string reply;
    std::array<char, kReadChunk> chunk;
    while (true) {
        asio::error_code ec;
        std::size_t n = co_await socket.async_read_some(asio::buffer(chunk),
                                                        asio::redirect_error(use_awaitable, ec));
        reply.append(chunk.data(), n);
        if (reply.size() > kMetadataReplyLimit) {
            co_return fail("HTTP response longer than " + std::to_string(kMetadataReplyLimit) +
                           " bytes");
        }
        if (ec == asio::error::eof) co_return reply;
        if (ec) co_return io_error("cannot read the response", ec);
    }
}

template <class T>
Result<T> timed(std::optional<Result<T>> outcome, std::string_view step) {
    if (!outcome) return fail("timed out during " + std::string(step), ErrorKind::TimedOut);
    return std::move(*outcome);
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Rejects host texts that are not a DNS name or an IP literal.
std::optional<std::string> checked_host(std::string text) {
    if (!valid_host_text(text)) return std::nullopt;
    return text;
}

}  // namespace

std::string metadata_request_text(std::string_view host, std::string_view method,
                                  std::string_view path, const HttpHeaders& headers) {
    std::string text;
    text.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ");
    text.append(host).append("\r\nConnection: close\r\n");
    if (method != "GET") text.append("Content-Length: 0\r\n");
    for (const auto& [name, value] : headers) {
        text.append(name).append(": ").append(value).append("\r\n");
    }
    text.append("\r\n");
    return text;
}

Result<HttpReply> parse_http_reply(std::string_view reply) {
    auto blank = reply.find("\r\n\r\n");
    if (reply.size() < 4 || blank == std::string_view::npos) {
        return fail("incomplete HTTP response");
    }
    std::string_view head = reply.substr(0, blank);
    if (utf8_validate(head)) return fail("invalid UTF-8 in the HTTP response head");

    auto line_end = head.find("\r\n");
    auto status_field = second_field(head.substr(0, line_end));
    auto status = status_field ? parse_unsigned<std::uint16_t>(*status_field, 10) : std::nullopt;
    if (!status) return fail("bad HTTP status line");

    std::optional<std::size_t> content_length;
    bool chunked = false;
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = ascii_lower(unicode_trim(line.substr(0, colon)));
        std::string_view value = unicode_trim(line.substr(colon + 1));
        if (name == "content-length") {
            content_length = parse_unsigned<std::size_t>(value, 10);
        } else if (name == "transfer-encoding" && ascii_lower(value) == "chunked") {
            chunked = true;
        }
    }

    HttpReply out;
    out.status = *status;
    std::string_view body = reply.substr(blank + 4);
    if (chunked) {
        out.body = TRY(decode_chunked(body));
    } else {
        if (content_length && body.size() > *content_length) body = body.substr(0, *content_length);
        out.body = std::string(body);
    }
    return out;
}

awaitable<Result<HttpReply>> metadata_http_request(std::string addr, std::string method,
                                                   std::string path, HttpHeaders headers) {
    const Clock& clock = real_clock();
    auto colon = addr.rfind(':');
    std::string host = addr.substr(0, colon);
    std::string port = colon == std::string::npos ? std::string() : addr.substr(colon + 1);
    // An IPv6 literal arrives in brackets ("[::1]:80"); the resolver wants it bare.
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }

    auto connecting = with_timeout(clock, kMetadataStepTimeout, connect_to(bare, port));
    auto connecting_outcome = co_await std::move(connecting);
    auto connected = timed(std::move(connecting_outcome), "connect");
    if (!connected) co_return connected.release_error();
    tcp::socket socket = connected.release_value();

    std::string request = metadata_request_text(host, method, path, headers);
    auto writing = with_timeout(clock, kMetadataStepTimeout, write_all(socket, request));
    auto writing_outcome = co_await std::move(writing);
    auto written = timed(std::move(writing_outcome), "write");
    if (!written) co_return written.release_error();

    auto reading = with_timeout(clock, kMetadataStepTimeout, read_until_close(socket));
    auto reading_outcome = co_await std::move(reading);
    auto reply = timed(std::move(reading_outcome), "read");
    if (!reply) co_return reply.release_error();
    co_return parse_http_reply(*reply);
}

awaitable<std::optional<std::string>> tailscale_host() {
    std::string program = which("tailscale").value_or(std::string(kTailscaleMacPath));
    auto attributes = platform::stat_path(utf8_path(program));
    if (!attributes || !attributes->regular) co_return std::nullopt;

    std::vector<std::string> args{std::string("status"), std::string("--json")};
    auto running = run_with_timeout(program, std::move(args), kTailscaleStatusTimeout);
    auto output = co_await std::move(running);
    if (!output || !output->status.success()) co_return std::nullopt;
    auto doc = parse_json(utf8_lossy(output->out));
    if (!doc || !doc->is_object()) co_return std::nullopt;
    auto self = doc->find("Self");
    if (self == doc->end() || !self->is_object() || self->empty()) co_return std::nullopt;
    auto dns_name = self->find("DNSName");
    if (dns_name == self->end() || !dns_name->is_string()) co_return std::nullopt;
    std::string name = dns_name->get<std::string>();
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) co_return std::nullopt;
    co_return checked_host(std::move(name));
}

awaitable<std::optional<std::string>> metadata_host(std::string addr) {
    HttpHeaders ttl{{std::string(kTokenTtlHeader), std::string(kTokenTtlSeconds)}};
    auto asking = metadata_http_request(addr, "PUT", std::string(kTokenPath), std::move(ttl));
    auto token_reply = co_await std::move(asking);
    if (!token_reply || !is_success(token_reply->status)) co_return std::nullopt;
    if (utf8_validate(token_reply->body)) co_return std::nullopt;
    const std::string& token = token_reply->body;

    for (std::string_view key : kMetadataKeys) {
        HttpHeaders with_token{{std::string(kTokenHeader), token}};
        std::string path = "/latest/meta-data/" + std::string(key);
        auto getting = metadata_http_request(addr, "GET", std::move(path), std::move(with_token));
        auto reply = co_await std::move(getting);
        if (!reply) co_return std::nullopt;
        if (!is_success(reply->status)) continue;
        if (utf8_validate(reply->body)) co_return std::nullopt;
        std::string_view text = unicode_trim(reply->body);
        if (text.empty()) continue;
        co_return checked_host(std::string(text));
    }
    co_return std::nullopt;
}

std::optional<std::string> lan_host() {
    // Plain system calls on the calling thread: nothing here waits on the network.
    auto local = platform::udp_route_source(kLanProbeAddr, kLanProbePort);
    if (!local) return std::nullopt;
    return checked_host(*local);
}

awaitable<DetectedHost> detect_host_address() {
    auto asking_tailscale = tailscale_host();
    if (auto name = co_await std::move(asking_tailscale)) {
        co_return DetectedHost{std::move(*name), "tailscale"};
    }
    auto asking_metadata = metadata_host();
    if (auto host = co_await std::move(asking_metadata)) {
        co_return DetectedHost{std::move(*host), "ec2-metadata"};
    }
    if (auto address = lan_host()) co_return DetectedHost{std::move(*address), "lan"};
    co_return DetectedHost{"127.0.0.1", "lan"};
}

}  // namespace vesk
