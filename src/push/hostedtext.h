// What the hosted relay's answers say, in the lines the commands print: a revocation notice,
// the plan and usage of a registration, sizes. Pure functions; missing or malformed fields
// only drop a line or leave a text empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "push/httpreply.h"

namespace vesk {

// The relay operator's pages named in the retention notice.
inline constexpr std::string_view kHostedSupportUrl = "https://vesk.example/support";
inline constexpr std::string_view kHostedOperatorPrivacyUrl = "https://vesk.example/privacy";
inline constexpr std::size_t kHostedPlanChars = 40;
inline constexpr std::size_t kHostedHostIdChars = 64;

// A revocation: status 403 with {"code": "revoked", "revoked": ..., "deleteAt": ...}. Each
// date is the leading YYYY-MM-DD of its field, when the field starts with one.
struct RevokedNotice {
    std::optional<std::string> revoked_on;
    std::optional<std::string> delete_at;
};

// The notice of a revocation answer; none for any other answer.
std::optional<RevokedNotice> hosted_relay_error(const HostedRelayReply& reply);

// "1023 bytes", "1.5 KB", "1024 KB", "2 MB", "5 GB".
std::string format_size(std::uint64_t bytes);
// "<n> phone(s) or tablet(s) online at once, <size> a month" from "devices" and "bytesPerMonth";
// none unless both are counts.
std::optional<std::string> format_hosted_limits(const Json& limits);
// "plan ..." always, then the usage and online lines when their counts are there.
std::vector<std::string> format_hosted_plan(const Json& status);
// Three lines: what was blocked and when, how long the record stays, where to ask.
std::vector<std::string> format_retention_notice(const RevokedNotice& notice, std::string_view host_id);

// A JSON integer from 0 to 2^64-1 written without fraction or exponent.
std::optional<std::uint64_t> json_count(const Json& value);

}  // namespace vesk
