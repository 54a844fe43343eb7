// Media types of the embedded web client's files, from their names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// The media type for the extension of the file name in `path` (the text after the last "/";
// a backslash is an ordinary character), compared without regard to ASCII case. None when
// the name has no ".", ends with ".", or has an extension outside the fixed table.
std::optional<std::string_view> web_mime_type(std::string_view path);

// The Content-Type value for a served file: web_mime_type, "application/octet-stream" without
// one, and "; charset=utf-8" appended to text types and to the JSON and JavaScript types.
std::string web_content_type(std::string_view path);

}  // namespace vesk
