#include "files/uploadlimit.h"

#include <limits>
#include <mutex>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/env.h"

namespace vesk {

UploadEnvLimit parse_upload_max_mb(std::string_view value) {
    UploadEnvLimit parsed;
    parsed.trimmed = unicode_trim(value);
    std::string_view digits = parsed.trimmed;
    if (digits.empty()) {
        parsed.blank = true;
        return parsed;
    }
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return parsed;
    std::uint64_t mb = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return parsed;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (mb > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return parsed;
        mb = mb * 10 + digit;
    }
    if (mb >= kUploadMinMb && mb <= kUploadMaxMb) parsed.bytes = mb * kMebibyte;
    return parsed;
}

std::optional<std::uint64_t> upload_max_mb_env() {
    static std::once_flag once;
    static std::optional<std::uint64_t> fixed;
    std::call_once(once, [] {
        auto value = platform::get_env(kUploadMaxMbEnv);
        if (!value || utf8_validate(*value)) return;
        UploadEnvLimit parsed = parse_upload_max_mb(*value);
        if (parsed.blank) return;
        if (!parsed.bytes) {
            std_console().err("vesk: " + std::string(kUploadMaxMbEnv) + "=" +
                              std::string(parsed.trimmed) + " is not a whole number from " +
                              std::to_string(kUploadMinMb) + " to " + std::to_string(kUploadMaxMb) +
                              "; ignored (the app's setting, or " +
                              std::to_string(kUploadDefaultMb) + " MB)\n");
            return;
        }
        fixed = parsed.bytes;
    });
    return fixed;
}

std::optional<std::uint64_t> upload_limit_from_state_text(std::string_view text) {
    auto parsed = parse_json_document(text);
    const Json* document = std::get_if<Json>(&parsed);
    if (!document || !document->is_object()) return std::nullopt;
    auto settings = document->find("settings");
    if (settings == document->end() || !settings->is_object()) return std::nullopt;
    auto mb = settings->find("upload_max_mb");
    // Only an integer written without fraction or exponent; negative ones are signed.
    if (mb == settings->end() || !mb->is_number_unsigned()) return std::nullopt;
    const std::uint64_t value = mb->get<std::uint64_t>();
    if (value < kUploadMinMb || value > kUploadMaxMb) return std::nullopt;
    return value * kMebibyte;
}

std::uint64_t upload_limit_bytes(const Path& state_file) {
    if (auto fixed = upload_max_mb_env()) return *fixed;
    if (state_file.empty()) return kUploadDefaultBytes;
    auto text = platform::read_user_file(state_file, kUploadStateReadLimit);
    if (!text) return kUploadDefaultBytes;
    return upload_limit_from_state_text(*text).value_or(kUploadDefaultBytes);
}

}  // namespace vesk
