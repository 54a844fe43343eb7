#include "base/hostcheck.h"

#include <cstdint>

#include "base/text.h"

namespace vesk {
namespace {

bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_ipv4_part(std::string_view part) {
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    unsigned value = 0;
    for (char c : part) {
        if (!is_ascii_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 255;
}

}  // namespace

bool is_ipv4_literal(std::string_view text) {
    int parts = 0;
    while (true) {
        auto dot = text.find('.');
        if (!is_ipv4_part(text.substr(0, dot))) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 4;
}

bool is_ipv6_literal(std::string_view text) {
    constexpr int kGroups = 8;  // 16-bit groups of an IPv6 address
    int groups = 0;             // groups written out, an IPv4 tail counting as two
    bool compressed = false;
    std::size_t pos = 0;
    if (text.substr(0, 2) == "::") {
        compressed = true;
        pos = 2;
        if (pos == text.size()) return true;  // "::"
    } else if (!text.empty() && text[0] == ':') {
        return false;
    }
    while (true) {
        // One group (or the IPv4 tail) starts at `pos`.
        std::size_t end = pos;
        while (end < text.size() && text[end] != ':') ++end;
        std::string_view group = text.substr(pos, end - pos);
        if (end == text.size() && group.find('.') != std::string_view::npos) {
            if (!is_ipv4_literal(group)) return false;
            groups += 2;
            break;
        }
        if (group.empty() || group.size() > 4) return false;
        for (char c : group) {
            if (!is_hex(c)) return false;
        }
        ++groups;
        if (end == text.size()) break;
        // At a ":"; a second one right after marks the compressed run.
        if (end + 1 < text.size() && text[end + 1] == ':') {
            if (compressed) return false;
            compressed = true;
            pos = end + 2;
            if (pos == text.size()) break;  // ends in "::"
        } else {
            pos = end + 1;
            if (pos == text.size()) return false;  // ends in a single ":"
        }
        if (groups > kGroups) return false;
    }
    return compressed ? groups < kGroups : groups == kGroups;
}

bool is_dns_name(std::string_view text) {
    if (text.empty() || text.size() > kDnsNameMaxBytes) return false;
    bool last_all_digits = false;
    while (true) {
        auto dot = text.find('.');
        std::string_view label = text.substr(0, dot);
        if (label.empty() || label.size() > kDnsLabelMaxBytes) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        last_all_digits = true;
        for (char c : label) {
            if (!is_ascii_alnum(c) && c != '-') return false;
            if (!is_ascii_digit(c)) last_all_digits = false;
        }
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return !last_all_digits;
}

bool valid_host_text(std::string_view text) {
    return is_dns_name(text) || is_ipv4_literal(text) || is_ipv6_literal(text);
}

}  // namespace vesk
