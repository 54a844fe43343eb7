// The types a file is sent with, from its extension: the images the phone shows inline, and
// the download's wider table. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The extension of the last "/" segment, dot included, by Python's splitext rule: from the
// last "." on, unless only dots stand before it (".bashrc", "..x"); "" when there is none.
std::string_view file_suffix(std::string_view path);

// The image type of a lower-cased extension (".png", ".jpg", ...), or none.
std::optional<std::string_view> image_mime_type(std::string_view extension);

// The download's type: the image types, then the documents, archives, audio and video of its
// table, "text/plain; charset=utf-8" for ".txt", else application/octet-stream.
std::string_view download_mime_type(std::string_view extension);

}  // namespace vesk
