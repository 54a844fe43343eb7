#include "base/pytext.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/termtext.h"
#include "base/text.h"

namespace vesk {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// py_int reads a float only below this magnitude: the double 9.2e18, a little under 2**63, so
// that the truncated value always fits a signed 64-bit integer.
constexpr double kPyIntFloatLimit = 9.2e18;
// The quick search for the shortest digits of a float (short_decimal_digits).
constexpr int kQuickMaxPower = 22;                          // 10**22 is the last exact power
constexpr double kQuickScaledLimit = 1125899906842624.0;    // 2**50
constexpr double kQuickSlack = 0.125;
constexpr int kQuickMaxBiasedExponent = 1072;               // ulp(m) = 1/8
constexpr int kLog10Of2Times2To18 = 78913;                  // log10(2) * 2**18, rounded down
constexpr double kPowersOfTen[kQuickMaxPower + 1] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::size_t kHttpDetailChars = 300;  // characters of a service's error text kept
constexpr std::string_view kCwdMissingMessage = "工作目录不存在";

void append_decimal(std::uint64_t v, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_decimal(std::int64_t v, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_py_repr_str(std::string_view s, std::string& out) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    out.push_back(quote);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t pos = 0;
    std::size_t run = 0;  // start of the bytes not yet copied
    auto append_hex_escape = [&out](unsigned v) {
        const char esc[4] = {'\\', 'x', kHexDigits[(v >> 4) & 0xF], kHexDigits[v & 0xF]};
        out.append(esc, 4);
    };
    while (pos < n) {
        const unsigned b = p[pos];
        if (b >= 0x20 && b < 0x7F && b != '\\' && b != static_cast<unsigned char>(quote)) {
            ++pos;
            continue;
        }
        out.append(s.data() + run, pos - run);
        if (b < 0x80) {
            switch (b) {
                case '\t': out.append("\\t"); break;
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\\': out.append("\\\\"); break;
                default:
                    if (b == static_cast<unsigned char>(quote)) {
                        out.push_back('\\');
                        out.push_back(quote);
                    } else {
                        append_hex_escape(b);  // other controls and U+007F
                    }
            }
            ++pos;
        } else {
            const std::size_t start = pos;
            const char32_t cp = utf8_next(s, pos);
            if (cp <= 0xA0) {
                append_hex_escape(cp);  // U+0080..U+00A0
            } else if (cp == kReplacementChar) {
                out.append(kReplacementUtf8);  // also stands for an invalid byte sequence
            } else {
                out.append(s.data() + start, pos - start);
            }
        }
        run = pos;
    }
    out.append(s.data() + run, n - run);
    out.push_back(quote);
}

void append_py_scalar(const Json& v, std::string& out) {
    switch (v.type()) {
        case Json::value_t::boolean: out.append(v.get<bool>() ? "True" : "False"); break;
        case Json::value_t::number_unsigned:
            append_decimal(v.get<std::uint64_t>(), out);
            break;
        case Json::value_t::number_integer: append_decimal(v.get<std::int64_t>(), out); break;
        case Json::value_t::number_float: {
            const double x = v.get<double>();
            if (std::isnan(x)) out.append("nan");
            else if (std::isinf(x)) out.append(x < 0 ? "-inf" : "inf");
            else append_json_float_repr(x, out);
            break;
        }
        case Json::value_t::string: append_py_repr_str(v.get_ref<const Json::string_t&>(), out); break;
        case Json::value_t::array: out.append("[]"); break;    // only empty ones reach here
        case Json::value_t::object: out.append("{}"); break;
        default: out.append("None"); break;  // null; binary and discarded never occur here
    }
}

bool is_nonempty_container(const Json& v) {
    return (v.is_array() || v.is_object()) && !v.empty();
}

// Python repr() of a whole value. The walk keeps its own stack instead of recursing, so a
// document of any depth built in code is written in full without exhausting the thread's stack.
void append_py_repr(const Json& root, std::string& out) {
    struct Frame {
        const Json* node;
        std::size_t index;
    };
    std::vector<Frame> stack;
    const Json* v = &root;
    while (true) {
        while (is_nonempty_container(*v)) {
            if (v->is_array()) {
                out.push_back('[');
                stack.push_back({v, 0});
                v = &v->get_ref<const Json::array_t&>().front();
            } else {
                out.push_back('{');
                stack.push_back({v, 0});
                const auto& entry = *v->get_ref<const Json::object_t&>().begin();
                append_py_repr_str(entry.first, out);
                out.append(": ");
                v = &entry.second;
            }
        }
        append_py_scalar(*v, out);
        // Climb until a container has a next element.
        v = nullptr;
        while (!stack.empty()) {
            Frame& f = stack.back();
            ++f.index;
            if (f.node->is_array()) {
                const auto& arr = f.node->get_ref<const Json::array_t&>();
                if (f.index < arr.size()) {
                    out.append(", ");
                    v = &arr[f.index];
                    break;
                }
                out.push_back(']');
            } else {
                const auto& obj = f.node->get_ref<const Json::object_t&>();
                if (f.index < obj.size()) {
                    const auto& entry = *(obj.begin() + static_cast<std::ptrdiff_t>(f.index));
                    out.append(", ");
                    append_py_repr_str(entry.first, out);
                    out.append(": ");
                    v = &entry.second;
                    break;
                }
                out.push_back('}');
            }
            stack.pop_back();
        }
        if (v == nullptr) return;
    }
}

std::optional<std::int64_t> py_int_of_text(std::string_view text) {
    std::string_view t = py_strip(text);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || t.front() == '_') return std::nullopt;
    std::uint64_t magnitude = 0;
    bool any_digit = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '_') {
            // An underscore only between two digits: no leading, trailing or doubled one.
            if (i == 0 || !is_ascii_digit(t[i - 1]) || i + 1 >= t.size() || !is_ascii_digit(t[i + 1]))
                return std::nullopt;
            continue;
        }
        if (!is_ascii_digit(c)) return std::nullopt;
        const unsigned d = static_cast<unsigned>(c - '0');
        if (magnitude > (static_cast<std::uint64_t>(kInt64Max) - d) / 10) return std::nullopt;
        magnitude = magnitude * 10 + d;
        any_digit = true;
    }
    if (!any_digit) return std::nullopt;
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

// The shortest significant digits of m (positive, finite) and the decimal exponent of the
// first, when m has at most about 15 of them; false sends the caller to the general search,
// which gives the same digits at a much higher cost.
//
// A decimal y / 10**k reads back as m exactly when the division y / 10**k in doubles gives m:
// y (below 2**50) and 10**k (k <= 22) are exact doubles and the division rounds correctly.
// Take the largest k with 10**k * ulp(m) <= 1/8 (then m * 10**k is below 2**50 as well). The
// decimals that read back as m then lie within 1/16 of m * 10**k, so there is at most one with
// k places; every shorter one that reads back as m is that same number with fewer places. So
// the shortest digits are those of its y without trailing zeros, and when there is no such y,
// no decimal with k places or fewer reads back as m. The computed m * 10**k is within 1/16 of
// the exact product (it is below 2**50), so y is within 1/8 of it.
bool short_decimal_digits(double m, char* digits, int& n, int& e) {
    std::uint64_t bits;
    std::memcpy(&bits, &m, sizeof bits);
    const int biased_exponent = static_cast<int>(bits >> 52) & 0x7FF;
    // ulp(m) = 2**(biased_exponent - 1075) must be at most 1/8, and a normal number.
    if (biased_exponent <= 52 || biased_exponent > kQuickMaxBiasedExponent) return false;
    const std::uint64_t ulp_bits = static_cast<std::uint64_t>(biased_exponent - 52) << 52;
    double ulp;
    std::memcpy(&ulp, &ulp_bits, sizeof ulp);
    // floor(t * log10(2)) for t = log2(1/8 / ulp), corrected below where it is one too high.
    int k = std::min(kQuickMaxPower,
                     ((kQuickMaxBiasedExponent - biased_exponent) * kLog10Of2Times2To18) >> 18);
    auto fits = [&](int p) {
        return kPowersOfTen[p] * ulp <= kQuickSlack && m * kPowersOfTen[p] < kQuickScaledLimit;
    };
    while (k > 0 && !fits(k)) --k;
    if (!fits(k)) return false;
    const double scaled = m * kPowersOfTen[k];
    // Below 2**50, so the conversion to an integer is exact and cheap.
    const auto nearest = static_cast<double>(static_cast<std::int64_t>(scaled + 0.5));
    if (std::fabs(scaled - nearest) > kQuickSlack || nearest == 0.0 || nearest / kPowersOfTen[k] != m)
        return false;
    const auto r = std::to_chars(digits, digits + 20, static_cast<std::uint64_t>(nearest));
    n = static_cast<int>(r.ptr - digits);
    e = n - 1 - k;
    while (n > 1 && digits[n - 1] == '0') --n;
    return true;
}

}  // namespace

char* write_json_float_repr(double x, char* out) {
    auto put = [out](std::string_view word) {
        std::memcpy(out, word.data(), word.size());
        return out + word.size();
    };
    if (std::isnan(x)) return put("NaN");
    if (std::isinf(x)) return put(x < 0 ? "-Infinity" : "Infinity");
    const bool negative = std::signbit(x);
    char digits[24];  // the shortest significant digits d1 d2 ... dn
    int n = 0;
    int e = 0;        // decimal exponent of d1
    const double magnitude = std::fabs(x);
    if (magnitude == 0.0) {
        digits[0] = '0';
        n = 1;
    } else if (short_decimal_digits(magnitude, digits, n, e)) {
        // Found without the general digit search.
    } else {
        // Shortest round-trip digits in the form d[.ddd]e(+|-)XX; the library picks the closest
        // of several shortest candidates, as Python's repr does.
        char sci[40];
        const auto r = std::to_chars(sci, sci + sizeof sci, magnitude, std::chars_format::scientific);
        const char* const end = r.ptr;
        const char* const mark = static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
        digits[0] = sci[0];
        n = 1;
        if (mark - sci > 2) {  // "d.ddd"
            std::memcpy(digits + 1, sci + 2, static_cast<std::size_t>(mark - sci - 2));
            n = static_cast<int>(mark - sci - 1);
        }
        const bool exp_negative = mark[1] == '-';
        for (const char* p = mark + 2; p < end; ++p) e = e * 10 + (*p - '0');
        if (exp_negative) e = -e;
    }

    char* w = out;
    if (negative) *w++ = '-';
    if (e < -4 || e >= 16) {
        *w++ = digits[0];
        if (n > 1) {
            *w++ = '.';
            std::memcpy(w, digits + 1, static_cast<std::size_t>(n - 1));
            w += n - 1;
        }
        *w++ = 'e';
        *w++ = e < 0 ? '-' : '+';
        const int a = e < 0 ? -e : e;
        if (a < 10) *w++ = '0';
        w = std::to_chars(w, out + kJsonFloatReprMaxBytes, a).ptr;
    } else if (e >= 0) {
        if (n > e + 1) {
            std::memcpy(w, digits, static_cast<std::size_t>(e + 1));
            w += e + 1;
            *w++ = '.';
            std::memcpy(w, digits + e + 1, static_cast<std::size_t>(n - e - 1));
            w += n - e - 1;
        } else {
            std::memcpy(w, digits, static_cast<std::size_t>(n));
            w += n;
            for (int i = 0; i < e + 1 - n; ++i) *w++ = '0';
            *w++ = '.';
            *w++ = '0';
        }
    } else {
        *w++ = '0';
        *w++ = '.';
        for (int i = 0; i < -e - 1; ++i) *w++ = '0';
        std::memcpy(w, digits, static_cast<std::size_t>(n));
        w += n;
    }
    return w;
}

void append_json_float_repr(double x, std::string& out) {
    char buf[kJsonFloatReprMaxBytes];
    out.append(buf, write_json_float_repr(x, buf));
}

std::string json_float_repr(double x) {
    std::string out;
    append_json_float_repr(x, out);
    return out;
}

std::string py_repr_str(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_py_repr_str(text, out);
    return out;
}

std::string py_repr(const Json& value) {
    std::string out;
    append_py_repr(value, out);
    return out;
}

std::string_view py_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        default: return "bytes";  // binary values never come from the reader
    }
}

std::string py_object_message(const Json& value, std::string_view rest) {
    // Appended piece by piece: g++ 12 takes `"'" + std::string(...)` for an overlapping copy
    // (a false -Wrestrict in the release build).
    std::string text = "'";
    text.append(py_type_name(value));
    text += "' object ";
    text.append(rest);
    return text;
}

std::string py_str(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return py_repr(value);
}

std::string py_str_or_empty(const Json& value) {
    if (!py_bool(value)) return {};
    return py_str(value);
}

std::vector<std::string> py_str_list(const Json& sequence) {
    std::vector<std::string> out;
    if (!sequence.is_array()) return out;
    out.reserve(sequence.size());
    for (const auto& element : sequence) out.push_back(py_str(element));
    return out;
}

bool py_bool(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;  // NaN is true
        // nlohmann's empty() is false for every string, so texts are looked at themselves.
        case Json::value_t::string: return !value.get_ref<const Json::string_t&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return false;
    }
}

std::optional<std::int64_t> py_int(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(kInt64Max)) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        case Json::value_t::number_float: {
            const double x = value.get<double>();
            if (!(std::fabs(x) < kPyIntFloatLimit)) return std::nullopt;  // NaN fails too
            return static_cast<std::int64_t>(x);  // truncates toward zero
        }
        case Json::value_t::string: return py_int_of_text(value.get_ref<const Json::string_t&>());
        default: return std::nullopt;
    }
}

std::string py_join(std::string_view separator, const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

const Json& py_get(const Json& object, std::string_view key) {
    static const Json kNull;
    if (!object.is_object()) return kNull;
    const auto found = object.find(key);
    return found == object.end() ? kNull : *found;
}

std::string_view py_strip(std::string_view text) {
    std::size_t pos = 0;
    std::size_t first = text.size();  // start of the first non-space character
    std::size_t last_end = 0;         // end of the last non-space character
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = utf8_next(text, pos);
        if (!is_python_space(cp)) {
            if (first == text.size()) first = start;
            last_end = pos;
        }
    }
    if (first == text.size()) return text.substr(0, 0);
    return text.substr(first, last_end - first);
}

Truncated truncate_chars(std::string_view text, std::size_t n) {
    const std::size_t bytes = utf8_prefix_bytes(text, n);
    return Truncated{std::string(text.substr(0, bytes)), bytes < text.size()};
}

std::string clean_text(std::string_view text, std::size_t n) {
    // Controls (U+0000..U+001F, U+007F..U+009F) become spaces; invalid UTF-8 becomes U+FFFD.
    const std::string blanked = replace_controls(text.substr(0, utf8_prefix_bytes(text, n)), " ");
    return std::string(py_strip(blanked));
}

bool less_by_name(const Json& a, const Json& b) {
    auto key_text = [](const Json& v) -> std::string {
        if (v.is_object()) {
            auto it = v.find("name");
            if (it != v.end()) return it->is_string() ? it->get<std::string>() : py_repr(*it);
        }
        return "None";
    };
    // std::string compares bytes as unsigned char, so UTF-8 orders by code point.
    return key_text(a) < key_text(b);
}

std::int64_t number_sort_key(const Json& value) {
    if (!value.is_object()) return 0;
    auto it = value.find("number");
    if (it == value.end() || !py_bool(*it)) return 0;
    return py_int(*it).value_or(0);
}

Json api_error(std::string_view message) {
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = std::string(message);
    if (message == kCwdMissingMessage) body["code"] = "cwd_missing";
    return body;
}

std::string http_error_detail(const HttpAnswer& answer) {
    std::string said;
    auto parsed = parse_json_document(answer.body);
    if (const Json* doc = std::get_if<Json>(&parsed); doc != nullptr && doc->is_object()) {
        auto it = doc->find("error");
        if (it != doc->end() && it->is_string()) said = it->get<std::string>();
    }
    std::string detail = clean_text(said, kHttpDetailChars);
    if (detail.empty()) return "HTTP " + std::to_string(answer.status);
    return detail;
}

std::string http_error_message(const HttpAnswer& answer) {
    const std::string detail = http_error_detail(answer);
    const std::string status = std::to_string(answer.status);
    if (detail == "HTTP " + status) return "it answered HTTP " + status;
    return "it answered HTTP " + status + ": " + detail;
}

}  // namespace vesk
