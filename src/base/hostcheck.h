// Whether a text may stand as the host of a pairing link: a DNS name or an IP literal, and
// nothing that could change the link around it (no port, path, user part, space or control
// character). Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk {

inline constexpr std::size_t kDnsNameMaxBytes = 253;
inline constexpr std::size_t kDnsLabelMaxBytes = 63;

// Dotted-quad IPv4: four decimal parts 0..255, no leading zeros (a leading zero reads as
// octal to some URL parsers).
bool is_ipv4_literal(std::string_view text);
// IPv6 text form: eight groups of 1..4 hex digits, at most one "::", optionally ending in a
// dotted-quad IPv4. No brackets, no zone ("%eth0").
bool is_ipv6_literal(std::string_view text);
// Labels of ASCII letters, digits and "-", each 1..63 bytes, neither starting nor ending in
// "-", joined by single dots, at most 253 bytes, no trailing dot. The last label must not be
// all digits, so that a name is never mistaken for a malformed IPv4 number ("1.2.3").
bool is_dns_name(std::string_view text);

// A DNS name or an IPv4 or IPv6 literal.
bool valid_host_text(std::string_view text);

}  // namespace vesk
