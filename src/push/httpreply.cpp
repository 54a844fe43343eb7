// The hosted relay client's answer reader.
#include "push/httpreply.h"

#include <limits>
#include <vector>

#include "base/text.h"

namespace vesk {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kMinVersionChars = 7;  // "HTTP/1." and a digit

constexpr std::string_view kHeadsUnfinished = "its answer ended before its headers did";
constexpr std::string_view kNotHttp = "it did not answer in HTTP";
constexpr std::string_view kBodyUnfinished = "its answer ended in the middle of its body";
constexpr std::string_view kBadChunk = "its answer has a malformed chunk";

std::optional<std::uint16_t> status_of(std::string_view line) {
    const std::vector<std::string_view> pieces = white_space_pieces(line);
    if (pieces.size() < 2) return std::nullopt;
    if (pieces[0].size() < kMinVersionChars || pieces[0].substr(0, 7) != "HTTP/1.") return std::nullopt;
    auto status = parse_plus_decimal(pieces[1], std::numeric_limits<std::uint16_t>::max());
    if (!status) return std::nullopt;
    return static_cast<std::uint16_t>(*status);
}

std::optional<std::uint64_t> hex_size(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
        if (value > kChunkMaxBytes) return std::nullopt;
    }
    return value;
}

struct Head {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> retry_after;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
};

std::optional<Head> parse_head(std::string_view raw) {
    const std::string text = utf8_lossy(raw);
    std::vector<std::string_view> lines;
    for (std::string_view rest = text;;) {
        const std::size_t end = rest.find(kLineEnd);
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + kLineEnd.size());
    }
    auto status = status_of(lines.front());
    if (!status) return std::nullopt;
    Head head;
    head.status = *status;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // A repeated header: its last occurrence decides.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = ascii_lower(unicode_trim(line.substr(0, colon)));
        const std::string_view value = unicode_trim(line.substr(colon + 1));
        if (name == "retry-after") {
            head.retry_after = parse_plus_decimal(value, kMax);
        } else if (name == "transfer-encoding") {
            head.chunked = ascii_lower(value).find("chunked") != std::string::npos;
        } else if (name == "content-length") {
            head.content_length = parse_plus_decimal(value, kMax);
        }
    }
    return head;
}

ReplyProgress broken(std::string_view why) {
    ReplyProgress progress;
    progress.state = ReplyState::Broken;
    progress.broken = std::string(why);
    return progress;
}

bool is_interim(std::uint16_t status) { return status >= 100 && status <= 199 && status != 101; }

}  // namespace

std::vector<std::string_view> white_space_pieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t cp = utf8_next(text, pos);
        if (is_unicode_white_space(cp)) {
            if (start != std::string_view::npos) pieces.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

std::optional<std::uint64_t> parse_plus_decimal(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

BodyProgress dechunk_body(std::string_view body) {
    BodyProgress progress;
    std::string data;
    for (;;) {
        const std::size_t line_end = body.find(kLineEnd);
        if (line_end == std::string_view::npos) return progress;  // NeedMore
        const std::string line = utf8_lossy(body.substr(0, line_end));
        std::string_view size_text = line;
        size_text = unicode_trim(size_text.substr(0, size_text.find(';')));
        auto size = hex_size(size_text);
        if (!size) {
            progress.state = ReplyState::Broken;
            progress.broken = std::string(kBadChunk);
            return progress;
        }
        if (*size == 0) {
            progress.state = ReplyState::Complete;
            progress.body = std::move(data);
            return progress;
        }
        const std::size_t data_from = line_end + kLineEnd.size();
        if (body.size() - data_from < *size + 2) return progress;  // NeedMore
        data.append(body.substr(data_from, *size));
        body.remove_prefix(data_from + *size + 2);  // the two bytes after the data, unchecked
    }
}

ReplyProgress parse_http_reply(std::string_view bytes, bool closed) {
    for (;;) {
        const std::size_t head_end = bytes.find(kHeadEnd);
        if (head_end == std::string_view::npos) {
            if (closed) return broken(kHeadsUnfinished);
            return ReplyProgress{};
        }
        auto head = parse_head(bytes.substr(0, head_end));
        if (!head) return broken(kNotHttp);
        bytes.remove_prefix(head_end + kHeadEnd.size());
        // An interim answer (100 Continue, 103 Early Hints) comes before the real one.
        if (is_interim(head->status)) continue;

        ReplyProgress progress;
        progress.reply.status = head->status;
        progress.reply.retry_after = head->retry_after;
        if (head->status == 204 || head->status == 304 || (head->status >= 100 && head->status <= 199)) {
            progress.state = ReplyState::Complete;
            return progress;
        }
        if (head->chunked) {
            BodyProgress body = dechunk_body(bytes);
            if (body.state == ReplyState::Broken) return broken(body.broken);
            if (body.state == ReplyState::NeedMore) return closed ? broken(kBodyUnfinished) : ReplyProgress{};
            progress.state = ReplyState::Complete;
            progress.reply.body = std::move(body.body);
            return progress;
        }
        if (head->content_length) {
            if (bytes.size() < *head->content_length) return closed ? broken(kBodyUnfinished) : ReplyProgress{};
            progress.state = ReplyState::Complete;
            progress.reply.body = std::string(bytes.substr(0, *head->content_length));
            return progress;
        }
        if (!closed) return ReplyProgress{};
        progress.state = ReplyState::Complete;
        progress.reply.body = std::string(bytes);
        return progress;
    }
}

}  // namespace vesk
