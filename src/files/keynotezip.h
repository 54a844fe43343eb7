// Whether a ZIP archive is an Apple Keynote document: its central directory lists an entry
// named "index.apxl" or "Index/Document.iwa". Pure, on the bytes a reader took from the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk {

// The end of the file that is searched for the directory.
inline constexpr std::uint64_t kKeynoteTailBytes = 1'048'576;
inline constexpr std::size_t kZipSignatureBytes = 4;

// `head`: the first four bytes of the file; `tail`: the file from `tail_start` to its end, at
// most kKeynoteTailBytes. The end-of-central-directory record searched backwards from the last
// place it fits is the only one read; the directory must lie inside `tail` before it.
bool keynote_zip_lists_document(std::string_view head, std::string_view tail,
                                std::uint64_t tail_start);

}  // namespace vesk
