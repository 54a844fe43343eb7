// UTF-8 and UTF-16 for the Windows implementations of this folder only: every text the
// program holds is UTF-8, every text the system takes or gives is UTF-16.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vesk::platform {

// UTF-8 as UTF-16; an invalid sequence becomes U+FFFD.
std::wstring to_wide(std::string_view text);
// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view text);
// A path for a file call: UTF-16, NUL-terminated; one holding a NUL character names nothing
// (ERROR_INVALID_NAME). A path too long for the classic limit is given the "\\?\" form (or
// "\\?\UNC\" for a share) after GetFullPathNameW, so long paths work without a manifest.
Result<std::wstring> wide_path(std::string_view path);
// The same for a path that is UTF-16 already (a Path's own text).
Result<std::wstring> wide_path(const std::wstring& path);

// The error of a Windows error code (GetLastError or a returned code).
Error windows_error(unsigned long code);
// The error of GetLastError() now.
Error last_windows_error();

}  // namespace vesk::platform
