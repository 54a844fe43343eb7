// One read of a file for the phone; see readwindow.h.
#include "files/readwindow.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/text.h"
#include "files/mimetypes.h"
#include "files/textwindow.h"
#include "platform/browse.h"

namespace vesk {

namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::uint32_t kFileTimeStepNs = 100;

// "next": the offset after the bytes this answer covers, or null at the end of the file.
Json next_offset(std::uint64_t offset, std::size_t covered, std::uint64_t size) {
    const std::uint64_t next = offset + covered;
    return next < size ? Json(next) : Json(nullptr);
}

FileResult<std::string> read_window_bytes(const platform::File& file, std::uint64_t offset,
                                          std::uint64_t size, std::size_t n) {
    auto bytes = platform::read_up_to(file, offset, n);
    if (!bytes) return unreadable_file_refusal(bytes.error());
    // The file shrank since its size was read: a window of nothing would point "next" at itself.
    if (bytes->empty() && offset < size) return FileError::refusal(std::string(kPastEndText));
    return bytes.release_value();
}

FileError open_refusal(const OpenError& error, std::string_view rel) {
    switch (error.kind) {
        case OpenError::Kind::Io: return unreadable_file_refusal(error.io);
        case OpenError::Kind::NotAFile: return FileError::refusal(not_a_file_text(rel));
        case OpenError::Kind::Refused: break;
    }
    return FileError::refusal(error.refusal);
}

}  // namespace

FileResult<Json> read_file_window(std::string_view pane, std::string_view pane_dir,
                                  const Json& requested, std::uint64_t offset, bool raw,
                                  std::optional<std::uint64_t> limit) {
    auto confined = confine_to_pane_dir(pane_dir, requested);
    if (!confined) return confined.release_error();
    const ConfinedPath& where = *confined;
    auto seen = platform::path_attributes(where.path, true);
    if (!seen || seen->directory || seen->reparse_point)
        return FileError::refusal(not_a_file_text(where.rel));
    auto opened = open_confined_file(pane_dir, where.path);
    if (!opened) return open_refusal(opened.error(), where.rel);
    const OpenedFile& file = *opened;
    const std::uint64_t size = file.attributes.size;

    Json answer = Json::object();
    answer["pane"] = std::string(pane);
    answer["path"] = where.rel;
    answer["size"] = size;
    const unsigned __int128 mtime = modified_ns(file.attributes);
    answer["mtime"] = static_cast<std::uint64_t>(
        std::min<unsigned __int128>(mtime, std::numeric_limits<std::uint64_t>::max()));
    answer["offset"] = offset;
    if (offset > size) return FileError::refusal(std::string(kPastEndText));
    if (auto mime = image_mime_type(unicode_lower(file_suffix(where.path))))
        answer["mime"] = std::string(*mime);

    if (raw) {
        if (limit) {
            if (auto refused = check_download_limit(size, std::min(*limit, kDownloadLimitCeiling)))
                return std::move(*refused);
        } else if (size > kRawSizeCap) {
            return FileError::refusal("文件太大（" + std::to_string(size / 1024) + " KB），不在手机上显示");
        }
        auto bytes = read_window_bytes(file.file, offset, size, kRawChunkBytes);
        if (!bytes) return bytes.release_error();
        answer["data"] = base64_encode(*bytes);
        answer["next"] = next_offset(offset, bytes->size(), size);
        return answer;
    }

    auto bytes = read_window_bytes(file.file, offset, size, kTextWindowBytes);
    if (!bytes) return bytes.release_error();
    TextWindow window = text_window(*bytes, offset, size);
    switch (window.kind) {
        case TextWindow::Kind::Binary:
            answer["binary"] = true;
            answer["next"] = nullptr;
            return answer;
        case TextWindow::Kind::NotUtf8:
            return FileError::refusal("文件在第 " + std::to_string(offset) + " 字节处不是 UTF-8 文本");
        case TextWindow::Kind::Text: break;
    }
    const std::size_t covered = window.text.size();
    answer["text"] = std::move(window.text);
    answer["next"] = next_offset(offset, covered, size);
    return answer;
}

std::optional<FileError> check_download_limit(std::uint64_t size, std::uint64_t limit) {
    if (size <= limit) return std::nullopt;
    FileError error = FileError::refusal("文件太大（" + std::to_string(size) + " 字节），超过下载上限 " +
                                         std::to_string(limit) + " 字节");
    Json detail = Json::object();
    detail["size"] = size;
    detail["limit"] = limit;
    error.detail = std::make_shared<const Json>(std::move(detail));
    return error;
}

FileError unreadable_file_refusal(const Error& error) {
    return FileError::refusal("读不了这个文件：" + error.text());
}

std::string not_a_file_text(std::string_view rel) {
    return "不是文件：" + std::string(rel.empty() ? std::string_view(".") : rel);
}

unsigned __int128 modified_ns(const platform::FileAttributes& attributes) {
    if (attributes.modified_seconds < 0) return 0;
    const std::uint32_t steps = attributes.modified_nanoseconds / kFileTimeStepNs * kFileTimeStepNs;
    return static_cast<unsigned __int128>(attributes.modified_seconds) * kNanosecondsPerSecond + steps;
}

std::uint64_t modified_whole_seconds(const platform::FileAttributes& attributes) {
    return attributes.modified_seconds < 0 ? 0 : static_cast<std::uint64_t>(attributes.modified_seconds);
}

std::string decimal_text(unsigned __int128 value) {
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace vesk
