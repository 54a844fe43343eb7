// libFuzzer target for telling an uploaded file's type from its bytes.
//
// The input is a file name, a NUL, then the file's bytes. Checks, beyond "no crash": the
// answer is one of the stored extensions; the name picks only a text file's extension, and
// only from the text extensions; a text answer means UTF-8 without NUL bytes; a legacy Office
// file is one of its three kinds; whatever comes after a whole-file signature is ignored.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "files/filetype.h"

#include "check.h"

namespace {

using namespace vesk;
using fuzzing::check;

constexpr std::string_view kBinaryKinds[] = {"png", "jpg", "gif", "webp", "mov", "m4v", "3g2", "3gp", "mp4",
                                             "webm", "mkv", "avi", "pdf", "docx", "xlsx", "pptx", "doc", "xls",
                                             "ppt"};

bool is_binary_kind(std::string_view kind) {
    return std::find(std::begin(kBinaryKinds), std::end(kBinaryKinds), kind) != std::end(kBinaryKinds);
}

bool is_text_kind(std::string_view kind) {
    return std::find(std::begin(kTextExtensions), std::end(kTextExtensions), kind) != std::end(kTextExtensions);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::optional<std::string_view> name =
        cut == std::string_view::npos ? std::nullopt : std::optional(input.substr(0, cut));
    const std::string_view bytes = cut == std::string_view::npos ? input : input.substr(cut + 1);

    const auto kind = detect_file_type(bytes, name);
    const auto unnamed = detect_file_type(bytes, std::nullopt);
    if (kind) {
        check(is_binary_kind(*kind) || is_text_kind(*kind));
        if (is_binary_kind(*kind)) {
            check(unnamed == kind);
        } else {
            check(unnamed == std::optional<std::string_view>("txt"));
            check(std::memchr(bytes.data(), 0, bytes.size()) == nullptr && !utf8_validate(bytes));
            check(detect_file_type(bytes, "x.TOML") == std::optional<std::string_view>("toml"));
        }
    } else {
        check(!unnamed);
    }
    if (const auto office = ole2_office_kind(bytes)) check(*office == "doc" || *office == "xls" || *office == "ppt");

    // Images are told by their first bytes alone.
    for (std::string_view magic : {std::string_view("\x89PNG\r\n\x1A\n"), std::string_view("\xFF\xD8\xFF")}) {
        check(detect_file_type(std::string(magic) + std::string(bytes), name) ==
              std::optional<std::string_view>(magic[0] == '\x89' ? "png" : "jpg"));
    }
    return 0;
}
