#include "push/hostedtext.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/text.h"

namespace vesk {

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::size_t kDatePrefixChars = 10;

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text_of(const Json* value) {
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The first ten characters of a text that starts "YYYY-MM-DD".
std::optional<std::string> date_prefix(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    if (text.size() < kDatePrefixChars) return std::nullopt;
    for (std::size_t i = 0; i < kDatePrefixChars; ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? text[i] != '-' : !is_ascii_digit(text[i])) return std::nullopt;
    }
    return text.substr(0, kDatePrefixChars);
}

}  // namespace

std::optional<std::uint64_t> json_count(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<RevokedNotice> hosted_relay_error(const HostedRelayReply& reply) {
    if (reply.status != 403) return std::nullopt;
    auto parsed = parse_json(reply.body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json* code = member(*parsed, "code");
    if (code == nullptr || !code->is_string() || code->get_ref<const std::string&>() != "revoked") {
        return std::nullopt;
    }
    RevokedNotice notice;
    notice.revoked_on = date_prefix(member(*parsed, "revoked"));
    notice.delete_at = date_prefix(member(*parsed, "deleteAt"));
    return notice;
}

std::string format_size(std::uint64_t bytes) {
    if (bytes < kKiB) return std::to_string(bytes) + " bytes";
    std::uint64_t unit = kGiB;
    std::string_view name = "GB";
    if (bytes < kMiB) {
        unit = kKiB;
        name = "KB";
    } else if (bytes < kGiB) {
        unit = kMiB;
        name = "MB";
    }
    const double tenths = std::round(static_cast<double>(bytes) / static_cast<double>(unit) * 10.0);
    std::string number = json_float_repr(tenths / 10.0);
    if (number.size() > 2 && number.compare(number.size() - 2, 2, ".0") == 0) number.resize(number.size() - 2);
    return number + " " + std::string(name);
}

std::optional<std::string> format_hosted_limits(const Json& limits) {
    const Json* devices = member(limits, "devices");
    const Json* monthly = member(limits, "bytesPerMonth");
    if (devices == nullptr || monthly == nullptr) return std::nullopt;
    auto count = json_count(*devices);
    auto bytes = json_count(*monthly);
    if (!count || !bytes) return std::nullopt;
    return std::to_string(*count) + (*count == 1 ? " phone or tablet" : " phones or tablets") +
           " online at once, " + format_size(*bytes) + " a month";
}

std::vector<std::string> format_hosted_plan(const Json& status) {
    std::vector<std::string> lines;
    const std::string plan = clean_text(text_of(member(status, "plan")), kHostedPlanChars);
    std::optional<std::string> limits;
    if (const Json* given = member(status, "limits")) limits = format_hosted_limits(*given);
    lines.push_back(limits ? "plan " + plan + ": " + *limits : "plan " + plan);
    if (const Json* usage = member(status, "usage")) {
        const Json* used = member(*usage, "bytes");
        if (auto bytes = used != nullptr ? json_count(*used) : std::nullopt) {
            const std::string month = clean_text(text_of(member(*usage, "month")), kHostedPlanChars);
            lines.push_back("forwarded in " + month + ": " + format_size(*bytes));
        }
    }
    if (const Json* online = member(status, "online")) {
        const Json* phones = member(*online, "phones");
        if (auto count = phones != nullptr ? json_count(*phones) : std::nullopt) {
            lines.push_back("phones or tablets online now: " + std::to_string(*count));
        }
    }
    return lines;
}

std::vector<std::string> format_retention_notice(const RevokedNotice& notice, std::string_view host_id) {
    std::vector<std::string> lines;
    lines.push_back("blocked by the relay operator" +
                    (notice.revoked_on ? " on " + *notice.revoked_on + " UTC" : std::string()) +
                    ": neither of this host's credentials works there any more");
    lines.push_back("the relay keeps its record " +
                    (notice.delete_at ? "until " + *notice.delete_at + " UTC"
                                      : std::string("until the operator's retention period ends")) +
                    ", then deletes it");
    const std::string id = clean_text(host_id, kHostedHostIdChars);
    lines.push_back("to have it deleted sooner, ask at " + std::string(kHostedSupportUrl) +
                    (id.empty() ? std::string() : ", giving this host's id " + id) + " (privacy: " +
                    std::string(kHostedOperatorPrivacyUrl) + ")");
    return lines;
}

}  // namespace vesk
