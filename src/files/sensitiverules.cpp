// The sensitive-path rules; see sensitiverules.h.
#include "files/sensitiverules.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/text.h"
#include "files/pathtext.h"

namespace vesk {

namespace {

struct CredentialFolder {
    std::string_view folded;
    std::string_view message;  // "{}" is the segment as it stands
};
constexpr std::string_view kCredentialText = "{} 可能包含凭证，不允许查看";
constexpr std::array<CredentialFolder, 8> kCredentialFolders = {{
    {".git", "{} 内部文件不显示"},
    {".ssh", kCredentialText},
    {".aws", kCredentialText},
    {".kube", kCredentialText},
    {".gnupg", kCredentialText},
    {".midway", kCredentialText},
    {".docker", kCredentialText},
    {".password-store", kCredentialText},
}};

// Matched against the last segment, in this order.
constexpr std::array<std::string_view, 19> kSecretPatterns = {
    ".env",        ".env.*",      "*.pem",      "*.key",       "*.p12",
    "*.pfx",       "*.keystore",  "*.jks",      "id_rsa*",     "id_dsa*",
    "id_ecdsa*",   "id_ed25519*", ".netrc",     ".npmrc",      ".pypirc",
    "credentials", "credentials.json", ".git-credentials", "*.kdbx",
};
constexpr std::array<std::string_view, 3> kExemptNames = {".env.sample", ".env.template", ".env.example"};
constexpr std::array<std::string_view, 24> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3",   "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3",
    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$",
};

std::string fill(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    const std::size_t at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

std::string_view without_trailing_dots_and_blanks(std::string_view text) {
    const std::size_t end = text.find_last_not_of(". ");
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(utf8_next(text, pos));
    return out;
}

// A secret-file pattern with its code points and the literal text before its first wildcard
// and after its last one.
struct SecretPattern {
    std::string_view text;
    std::u32string chars;
    std::string_view head;
    std::string_view tail;
};

const std::array<SecretPattern, kSecretPatterns.size()>& secret_patterns() {
    static const auto patterns = [] {
        std::array<SecretPattern, kSecretPatterns.size()> out;
        for (std::size_t i = 0; i < kSecretPatterns.size(); ++i) {
            const std::string_view text = kSecretPatterns[i];
            const std::size_t first = text.find_first_of("*?");
            const std::size_t last = text.find_last_of("*?");
            out[i] = {text, code_points(text), text.substr(0, first),
                      last == std::string_view::npos ? text : text.substr(last + 1)};
        }
        return out;
    }();
    return patterns;
}

Refusal segment_refusal(const std::vector<std::string_view>& segments) {
    std::string previous_folded;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string_view segment = segments[i];
        if (auto refused = check_windows_component(segment, i == 0)) return refused;
        std::string folded = fold_segment(segment);
        for (const CredentialFolder& folder : kCredentialFolders) {
            if (folded == folder.folded) return fill(folder.message, segment);
        }
        if (i > 0 && previous_folded == ".config" && (folded == "gh" || folded == "gcloud")) {
            return std::string(segments[i - 1]) + "/" + std::string(segment) +
                   " 可能包含凭证，不允许查看";
        }
        previous_folded = std::move(folded);
    }
    return std::nullopt;
}

}  // namespace

std::string fold_segment(std::string_view segment) {
    return unicode_lower(without_trailing_dots_and_blanks(segment));
}

Refusal check_windows_component(std::string_view segment, bool first) {
    const bool drive = first && segment.size() == 2 &&
                       ((segment[0] >= 'A' && segment[0] <= 'Z') || (segment[0] >= 'a' && segment[0] <= 'z'));
    if (!drive && segment.find(':') != std::string_view::npos) return std::string(kInvalidPathText);
    const std::string_view trimmed = without_trailing_dots_and_blanks(segment);
    const std::string_view stem = trimmed.substr(0, trimmed.find('.'));
    // Every device name has 3 to 7 characters and starts with C, P, A, N or L.
    if (stem.size() < 3 || stem.size() > 7 || std::string_view("cpanlCPANL").find(stem[0]) == std::string_view::npos)
        return std::nullopt;
    for (std::string_view device : kDeviceNames) {
        if (ascii_iequal(stem, device)) return std::string(segment) + " 是 Windows 设备名，不允许查看";
    }
    return std::nullopt;
}

std::vector<std::string_view> is_secret_file_name(std::string_view name) {
    const std::string folded = fold_segment(name);
    std::vector<std::string_view> matched;
    if (std::find(kExemptNames.begin(), kExemptNames.end(), folded) != kExemptNames.end())
        return matched;
    const std::u32string chars = code_points(folded);
    for (const SecretPattern& pattern : secret_patterns()) {
        // A name that lacks the pattern's literal start or end cannot match it.
        if (!folded.starts_with(pattern.head) || !folded.ends_with(pattern.tail)) continue;
        if (glob_match(chars, pattern.chars)) matched.push_back(pattern.text);
    }
    return matched;
}

bool glob_match(std::u32string_view name, std::u32string_view pattern) {
    // Two cursors with one backtracking point, the last "*" seen: matching a later "*"
    // never needs an earlier one to take more, so this gives the answer of the full search.
    std::size_t n = 0, p = 0;
    std::size_t star = std::u32string_view::npos, star_name = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            star_name = n;
        } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (star != std::u32string_view::npos) {
            p = star + 1;
            n = ++star_name;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*') ++p;
    return p == pattern.size();
}

std::string secret_file_refusal(std::string_view name) {
    return std::string(name) + " 可能包含密钥或凭证，不允许查看";
}

Refusal sensitive_path_refusal(std::string_view path, const std::function<bool()>& is_keynote) {
    std::string slashed(path);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::vector<std::string_view> segments = path_segments(slashed);
    if (segments.empty()) return std::nullopt;
    if (auto refused = segment_refusal(segments)) return refused;
    const std::string_view last = segments.back();
    const std::vector<std::string_view> patterns = is_secret_file_name(last);
    if (patterns.empty()) return std::nullopt;
    if (patterns.size() == 1 && patterns.front() == kKeynotePattern && is_keynote()) return std::nullopt;
    return secret_file_refusal(last);
}

}  // namespace vesk
