// One read of a file for the phone: a bounded text window or a raw chunk at a byte offset,
// with the file's size, modification time and (for images) its type, and where the next
// window starts. The path is confined to the pane's folder and the file opened with the swap
// check of files/confine.h. Blocking calls on the calling thread; nothing is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "files/confine.h"
#include "files/fileerror.h"
#include "platform/fs.h"

namespace vesk {

inline constexpr std::size_t kRawChunkBytes = 40'960;                 // read for one raw chunk
inline constexpr std::uint64_t kRawSizeCap = 8'388'608;               // served raw without a limit
inline constexpr std::uint64_t kDownloadLimitCeiling = 2'147'483'648; // a larger limit counts as this

inline constexpr std::string_view kPastEndText = "读取位置超出文件末尾";

// The answer object ("pane", "path", "size", "mtime", "offset", "mime" for images, then
// "data" and "next", "binary" and "next", or "text" and "next"), or a refusal.
FileResult<Json> read_file_window(std::string_view pane, std::string_view pane_dir,
                                  const Json& requested, std::uint64_t offset, bool raw,
                                  std::optional<std::uint64_t> limit);

// None when `size` is at most `limit`; else "文件太大（{size} 字节），超过下载上限 {limit}
// 字节" with the detail {"size", "limit"}.
std::optional<FileError> check_download_limit(std::uint64_t size, std::uint64_t limit);

// "读不了这个文件：{}" with the error's text.
FileError unreadable_file_refusal(const Error& error);
// "不是文件：{}" with `rel`, or "." for the folder itself.
std::string not_a_file_text(std::string_view rel);

// The last-write time in nanoseconds since 1970, at 100-ns steps (the resolution of the
// Windows file time the answers were made for); 0 for a time before 1970.
unsigned __int128 modified_ns(const platform::FileAttributes& attributes);
// The same in whole seconds.
std::uint64_t modified_whole_seconds(const platform::FileAttributes& attributes);
// Decimal digits of a 128-bit count.
std::string decimal_text(unsigned __int128 value);

}  // namespace vesk
