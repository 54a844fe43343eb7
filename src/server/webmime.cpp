#include "server/webmime.h"

#include <array>
#include <utility>

namespace vesk {

namespace {

// Longer extensions can never match, so they are not even lower-cased.
constexpr std::size_t kLongestExtension = 11;  // "webmanifest"

constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kMediaTypes = {{
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"md", "text/markdown"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"txt", "text/plain"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
}};

constexpr std::string_view kFallbackType = "application/octet-stream";
constexpr std::string_view kCharsetSuffix = "; charset=utf-8";

bool takes_charset(std::string_view type) {
    return type.substr(0, 5) == "text/" || type == "application/json" ||
           type == "application/manifest+json" || type == "application/javascript";
}

}  // namespace

std::optional<std::string_view> web_mime_type(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > kLongestExtension) return std::nullopt;
    char lowered[kLongestExtension];
    for (std::size_t i = 0; i < extension.size(); ++i) {
        const char c = extension[i];
        lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    const std::string_view key(lowered, extension.size());
    for (const auto& [ext, type] : kMediaTypes) {
        if (ext == key) return type;
    }
    return std::nullopt;
}

std::string web_content_type(std::string_view path) {
    const std::string_view type = web_mime_type(path).value_or(kFallbackType);
    std::string out(type);
    if (takes_charset(type)) out += kCharsetSuffix;
    return out;
}

}  // namespace vesk
