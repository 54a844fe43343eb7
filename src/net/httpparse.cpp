#include "net/httpparse.h"

#include <algorithm>
#include <unordered_map>

#include "base/pytext.h"
#include "base/text.h"

namespace vesk {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
// A Content-Length value longer than this is refused before its value is looked at.
constexpr std::size_t kMaxContentLengthDigits = 15;
// Distinct names up to which a repeated header or query key is found by a linear search.
constexpr std::size_t kLinearNameLookup = 24;
// Header entries allocated at once: more than a browser's request carries.
constexpr std::size_t kHeadersReserved = 24;

bool is_hex_digit(unsigned char c) {
    return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
int hex_value(unsigned char c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Python's white space among the Latin-1 characters (one head byte is one character).
bool is_latin1_space(unsigned char c) { return is_python_space(c); }

// The Unicode lower case of a Latin-1 character: A..Z and U+00C0..U+00DE (not U+00D7).
unsigned char latin1_lower(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
    return c;
}

void append_latin1_char(unsigned char c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_ascii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Head bytes as UTF-8 text, one character per byte.
std::string latin1_to_utf8(std::string_view bytes) {
    if (is_ascii(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char c : bytes) append_latin1_char(static_cast<unsigned char>(c), out);
    return out;
}

// A header name lower-cased, as UTF-8.
std::string lowered_name(std::string_view bytes) {
    if (!is_ascii(bytes)) {
        std::string out;
        out.reserve(2 * bytes.size());
        for (const char c : bytes) append_latin1_char(latin1_lower(static_cast<unsigned char>(c)), out);
        return out;
    }
    std::string out(bytes.size(), '\0');
    char* const dest = out.data();  // a local pointer: stores through char may alias `out` itself
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto u = static_cast<unsigned char>(bytes[i]);
        dest[i] = static_cast<char>(u | (static_cast<unsigned char>(u - 'A') < 26 ? 0x20 : 0));
    }
    return out;
}

std::string_view strip_latin1(std::string_view bytes) {
    std::size_t begin = 0;
    std::size_t end = bytes.size();
    while (begin < end && is_latin1_space(static_cast<unsigned char>(bytes[begin]))) ++begin;
    while (end > begin && is_latin1_space(static_cast<unsigned char>(bytes[end - 1]))) --end;
    return bytes.substr(begin, end - begin);
}

// Finds the entries of a list of (name, something) pairs by name. Up to a few dozen entries a
// linear search does; a longer list (a head or a query can hold thousands of short names) gets
// a hash index, so a crafted request cannot make the parse quadratic. The index views the
// names in the list and is rebuilt whenever the list moves its entries.
template <typename Entries>
class NameIndex {
public:
    using Entry = typename Entries::value_type;

    explicit NameIndex(Entries& entries) : entries_(entries) {}

    Entry* find(std::string_view name) {
        if (entries_.size() <= kLinearNameLookup) {
            for (auto& entry : entries_) {
                if (entry.first == name) return &entry;
            }
            return nullptr;
        }
        if (index_.empty()) rebuild();
        const auto it = index_.find(name);
        return it == index_.end() ? nullptr : &entries_[it->second];
    }

    void append(Entry entry) {
        const Entry* const before = entries_.data();
        entries_.push_back(std::move(entry));
        if (index_.empty()) return;
        if (entries_.data() != before) {
            rebuild();
        } else {
            index_.emplace(entries_.back().first, entries_.size() - 1);
        }
    }

private:
    void rebuild() {
        index_.clear();
        for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    }

    Entries& entries_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

// Parses a decimal IPv4 address the way Python's ipaddress does: four parts, each 1 to 3
// ASCII digits, at most 255, no leading zero.
bool is_ipv4_address(std::string_view text) {
    int parts = 0;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t dot = text.find('.', pos);
        const std::string_view part =
            text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (part.empty() || part.size() > 3) return false;
        if (part.size() > 1 && part[0] == '0') return false;
        int value = 0;
        for (const char c : part) {
            if (!is_ascii_digit(static_cast<unsigned char>(c))) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        if (++parts > 4) return false;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return parts == 4;
}

bool is_hextet(std::string_view part) {
    if (part.empty() || part.size() > 4) return false;
    return std::all_of(part.begin(), part.end(),
                       [](char c) { return is_hex_digit(static_cast<unsigned char>(c)); });
}

// The text form of an IPv6 address (RFC 4291 section 2.2): eight groups of 1 to 4 hex digits,
// at most one "::" standing for one or more zero groups, and optionally a dotted IPv4 address
// in place of the last two groups. The same rules as Python's ipaddress.
bool is_ipv6_address(std::string_view text) {
    constexpr std::size_t kGroups = 8;
    constexpr std::size_t kMaxParts = kGroups + 1;  // "::" at either end leaves one empty part
    std::string_view parts[kMaxParts];
    std::size_t count = 0;
    for (std::size_t pos = 0;;) {
        const std::size_t colon = text.find(':', pos);
        if (count == kMaxParts) return false;
        parts[count++] =
            text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
        if (colon == std::string_view::npos) break;
        pos = colon + 1;
    }
    if (count < 3) return false;
    if (parts[count - 1].find('.') != std::string_view::npos) {
        // A dotted IPv4 tail stands for the last two groups.
        if (!is_ipv4_address(parts[count - 1]) || count == kMaxParts) return false;
        parts[count - 1] = "0";
        parts[count++] = "0";
    }

    constexpr std::size_t kNoSkip = kMaxParts;
    std::size_t skip = kNoSkip;  // the inner empty part that "::" leaves
    for (std::size_t i = 1; i + 1 < count; ++i) {
        if (!parts[i].empty()) continue;
        if (skip != kNoSkip) return false;
        skip = i;
    }
    std::size_t first = 0;
    std::size_t last = count;
    if (skip != kNoSkip) {
        std::size_t before = skip;
        std::size_t after = count - skip - 1;
        if (parts[0].empty()) {
            if (--before != 0) return false;
            first = 1;
        }
        if (parts[count - 1].empty()) {
            if (--after != 0) return false;
            last = count - 1;
        }
        if (before + after >= kGroups) return false;
    } else if (count != kGroups) {
        return false;
    }
    for (std::size_t i = first; i < last; ++i) {
        if (i != skip && !is_hextet(parts[i])) return false;
    }
    return true;
}

// "v", one or more hex digits, ".", then at least one character.
bool is_ipvfuture(std::string_view host) {
    std::size_t i = 1;
    while (i < host.size() && is_hex_digit(static_cast<unsigned char>(host[i]))) ++i;
    return i > 1 && i < host.size() && host[i] == '.' && i + 1 < host.size();
}

// The error text for a network location, or "" when its brackets pass.
std::string check_brackets(std::string_view netloc) {
    const std::size_t open = netloc.find('[');
    const bool has_close = netloc.find(']') != std::string_view::npos;
    if ((open != std::string_view::npos) != has_close) return "Invalid IPv6 URL";
    if (open == std::string_view::npos) return "";
    const std::size_t close = netloc.find(']', open + 1);
    const std::string_view host =
        close == std::string_view::npos ? std::string_view() : netloc.substr(open + 1, close - open - 1);
    if (!host.empty() && host[0] == 'v') {
        if (!is_ipvfuture(host)) return "IPvFuture address is invalid";
        return "";
    }
    const std::string_view address = host.substr(0, host.find('%'));
    if (is_ipv4_address(address) || is_ipv6_address(address)) return "";
    return py_repr_str(host) + " does not appear to be an IPv4 or IPv6 address";
}

// Percent escapes of one run of ASCII characters, decoded into bytes and read as UTF-8.
void flush_ascii_run(std::string_view run, std::string& scratch, std::string& out) {
    if (run.find('%') == std::string_view::npos) {
        out.append(run);
        return;
    }
    scratch.clear();
    bool high = false;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const auto c = static_cast<unsigned char>(run[i]);
        if (c == '%' && i + 2 < run.size() && is_hex_digit(static_cast<unsigned char>(run[i + 1])) &&
            is_hex_digit(static_cast<unsigned char>(run[i + 2]))) {
            const auto byte = static_cast<unsigned char>(
                hex_value(static_cast<unsigned char>(run[i + 1])) * 16 +
                hex_value(static_cast<unsigned char>(run[i + 2])));
            high |= byte >= 0x80;
            scratch.push_back(static_cast<char>(byte));
            i += 2;
        } else {
            scratch.push_back(static_cast<char>(c));
        }
    }
    if (!high) {
        out.append(scratch);
        return;
    }
    for (std::size_t pos = 0; pos < scratch.size();) append_utf8(utf8_next(scratch, pos), out);
}

std::string_view lower_latin1_utf8_char(std::string_view text, std::size_t& pos, char (&buf)[2]) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
        buf[0] = static_cast<char>(latin1_lower(c));
        ++pos;
        return std::string_view(buf, 1);
    }
    // U+00C0..U+00DE are C3 80..C3 9E in UTF-8.
    if (c == 0xC3 && pos + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[pos + 1]);
        buf[0] = static_cast<char>(c);
        buf[1] = static_cast<char>(next >= 0x80 && next <= 0x9E && next != 0x97 ? next + 0x20 : next);
        pos += 2;
        return std::string_view(buf, 2);
    }
    ++pos;
    return text.substr(pos - 1, 1);
}

// Whether `stored` (an already lower-cased header name) is `name` lower-cased.
bool same_lowered_name(std::string_view stored, std::string_view name) {
    if (stored.size() != name.size()) return false;
    std::size_t pos = 0;
    std::size_t at = 0;
    char buf[2];
    while (pos < name.size()) {
        const std::string_view piece = lower_latin1_utf8_char(name, pos, buf);
        if (stored.compare(at, piece.size(), piece) != 0) return false;
        at += piece.size();
    }
    return true;
}

// Every line of the head ends in CR LF, and no NUL stands anywhere (RFC 9112 section 2.2): a
// bare CR, a bare LF or a NUL could split the head differently for a proxy in front of the
// gateway than for the gateway, and so hide a second request inside the first.
bool lines_well_framed(std::string_view head) {
    for (std::size_t i = 0; i < head.size(); ++i) {
        const char c = head[i];
        if (c == '\0') return false;
        if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return false;
        if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
    }
    return true;
}

}  // namespace

std::optional<RequestHead> parse_request_head(std::string_view head) {
    if (!lines_well_framed(head)) return std::nullopt;
    RequestHead result;

    std::size_t line_end = head.find(kLineEnd);
    const std::string_view request_line = head.substr(0, line_end);
    const std::size_t first_space = request_line.find(' ');
    if (first_space == std::string_view::npos) return std::nullopt;
    const std::size_t second_space = request_line.find(' ', first_space + 1);
    result.method = latin1_to_utf8(request_line.substr(0, first_space));
    result.target = latin1_to_utf8(request_line.substr(
        first_space + 1,
        second_space == std::string_view::npos ? std::string_view::npos : second_space - first_space - 1));

    result.headers.reserve(kHeadersReserved);
    NameIndex index(result.headers);

    bool have_length = false;
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + kLineEnd.size();
        line_end = head.find(kLineEnd, start);
        const std::string_view line =
            head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
        if (line.empty()) continue;
        if (line[0] == ' ' || line[0] == '\t') return std::nullopt;  // folded continuation
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        const std::string_view raw_name = line.substr(0, colon);
        if (is_latin1_space(static_cast<unsigned char>(raw_name.front())) ||
            is_latin1_space(static_cast<unsigned char>(raw_name.back())))
            return std::nullopt;

        std::string name = lowered_name(raw_name);
        if (name == "transfer-encoding") return std::nullopt;
        if (name == "content-length") {
            if (have_length) return std::nullopt;
            have_length = true;
        }
        std::string value = latin1_to_utf8(strip_latin1(line.substr(colon + 1)));
        if (auto* entry = index.find(name)) {
            entry->second = std::move(value);
        } else {
            index.append({std::move(name), std::move(value)});
        }
    }

    if (have_length) {
        const std::string& length = index.find("content-length")->second;
        if (length.empty() || length.size() > kMaxContentLengthDigits) return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : length) {
            if (!is_ascii_digit(static_cast<unsigned char>(c))) return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');  // 15 digits cannot overflow
        }
        if (value > kMaxBodyBytes) return std::nullopt;
        result.body_length = value;
    }
    return result;
}

std::variant<SplitUrl, std::string> split_url(std::string_view url) {
    std::size_t lead = 0;
    while (lead < url.size() && static_cast<unsigned char>(url[lead]) < 0x21) ++lead;
    url.remove_prefix(lead);

    std::string cleaned;
    if (url.find_first_of("\t\n\r") != std::string_view::npos) {
        cleaned.reserve(url.size());
        for (const char c : url) {
            if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
        }
        url = cleaned;
    }

    const std::size_t colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0 && is_ascii_letter(static_cast<unsigned char>(url[0]))) {
        const bool scheme = std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return is_ascii_letter(u) || is_ascii_digit(u) || u == '+' || u == '-' || u == '.';
        });
        if (scheme) url.remove_prefix(colon + 1);
    }

    SplitUrl result;
    if (url.size() >= 2 && url[0] == '/' && url[1] == '/') {
        const std::size_t end = url.find_first_of("/?#", 2);
        const std::string_view netloc =
            url.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
        std::string error = check_brackets(netloc);
        if (!error.empty()) return error;
        result.netloc = std::string(netloc);
        url = end == std::string_view::npos ? std::string_view() : url.substr(end);
    }

    url = url.substr(0, url.find('#'));
    const std::size_t question = url.find('?');
    if (question != std::string_view::npos) {
        result.query = std::string(url.substr(question + 1));
        url = url.substr(0, question);
    }
    result.path = std::string(url);
    return result;
}

std::string percent_decode(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::string scratch;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t run_end = pos;
        while (run_end < text.size() && static_cast<unsigned char>(text[run_end]) < 0x80) ++run_end;
        if (run_end > pos) flush_ascii_run(text.substr(pos, run_end - pos), scratch, out);
        pos = run_end;
        // Non-ASCII characters go through as they are (invalid UTF-8 as U+FFFD).
        while (pos < text.size() && static_cast<unsigned char>(text[pos]) >= 0x80) {
            const std::size_t start = pos;
            const char32_t cp = utf8_next(text, pos);
            if (cp == kReplacementChar) {
                append_utf8(cp, out);
            } else {
                out.append(text.substr(start, pos - start));
            }
        }
    }
    return out;
}

QueryMap parse_query(std::string_view query) {
    QueryMap result;
    NameIndex index(result);
    std::string key_text;
    std::string value_text;
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view piece = query.substr(pos, amp - pos);
        pos = amp + 1;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos || eq + 1 == piece.size()) continue;

        key_text.assign(piece.substr(0, eq));
        value_text.assign(piece.substr(eq + 1));
        std::replace(key_text.begin(), key_text.end(), '+', ' ');
        std::replace(value_text.begin(), value_text.end(), '+', ' ');
        std::string key = percent_decode(key_text);
        std::string value = percent_decode(value_text);

        if (auto* entry = index.find(key)) {
            entry->second.push_back(std::move(value));
        } else {
            index.append({std::move(key), std::vector<std::string>{std::move(value)}});
        }
    }
    return result;
}

std::string get_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [stored, value] : headers) {
        if (same_lowered_name(stored, name)) return value;
    }
    return std::string();
}

std::string query_param_or(const QueryMap& query, std::string_view key, std::string_view fallback) {
    for (const auto& [stored, values] : query) {
        if (stored == key) return values.empty() ? std::string(fallback) : values.front();
    }
    return std::string(fallback);
}

}  // namespace vesk
