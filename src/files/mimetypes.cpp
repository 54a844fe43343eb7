// The types of files by extension; see mimetypes.h.
#include "files/mimetypes.h"

#include <array>
#include <utility>

namespace vesk {

namespace {

using TypeRow = std::pair<std::string_view, std::string_view>;

constexpr std::array<TypeRow, 8> kImageTypes = {{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},
}};

constexpr std::array<TypeRow, 23> kDownloadTypes = {{
    {".pdf", "application/pdf"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".pages", "application/vnd.apple.pages"},
    {".numbers", "application/vnd.apple.numbers"},
    {".key", "application/vnd.apple.keynote"},
    {".rtf", "application/rtf"},
    {".zip", "application/zip"},
    {".mp4", "video/mp4"},
    {".mov", "video/quicktime"},
    {".m4v", "video/x-m4v"},
    {".mp3", "audio/mpeg"},
    {".m4a", "audio/mp4"},
    {".wav", "audio/wav"},
    {".aac", "audio/aac"},
    {".flac", "audio/flac"},
    {".aif", "audio/aiff"},
    {".aiff", "audio/aiff"},
    {".txt", "text/plain; charset=utf-8"},
}};

template <std::size_t N>
std::optional<std::string_view> find_type(const std::array<TypeRow, N>& table,
                                          std::string_view extension) {
    for (const auto& [ext, type] : table) {
        if (ext == extension) return type;
    }
    return std::nullopt;
}

}  // namespace

std::string_view file_suffix(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    if (name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return {};
    return name.substr(dot);
}

std::optional<std::string_view> image_mime_type(std::string_view extension) {
    return find_type(kImageTypes, extension);
}

std::string_view download_mime_type(std::string_view extension) {
    if (auto image = image_mime_type(extension)) return *image;
    return find_type(kDownloadTypes, extension).value_or(kOctetStream);
}

}  // namespace vesk
