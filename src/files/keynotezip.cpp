// The Keynote test on ZIP bytes; see keynotezip.h.
#include "files/keynotezip.h"

#include <array>

namespace vesk {

namespace {

constexpr std::string_view kLocalHeader = "PK\x03\x04";
constexpr std::string_view kEndOfDirectory = "PK\x05\x06";
constexpr std::string_view kDirectoryEntry = "PK\x01\x02";
constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kEntryHeaderBytes = 46;
constexpr std::array<std::string_view, 2> kKeynoteEntries = {"index.apxl", "Index/Document.iwa"};

std::uint32_t le16(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

std::uint32_t le32(std::string_view bytes, std::size_t at) {
    return le16(bytes, at) | le16(bytes, at + 2) << 16;
}

}  // namespace

bool keynote_zip_lists_document(std::string_view head, std::string_view tail,
                                std::uint64_t tail_start) {
    if (head != kLocalHeader) return false;
    if (tail.size() < kEndRecordBytes) return false;
    std::size_t record = tail.size() - kEndRecordBytes;
    while (tail.substr(record, kEndOfDirectory.size()) != kEndOfDirectory) {
        if (record == 0) return false;
        --record;
    }
    const std::uint64_t size = le32(tail, record + 12);
    const std::uint64_t offset = le32(tail, record + 16);
    if (offset < tail_start || size < kEntryHeaderBytes) return false;
    if (offset - tail_start + size > record) return false;

    const std::string_view directory = tail.substr(offset - tail_start, size);
    std::size_t at = 0;
    while (directory.size() - at >= kEntryHeaderBytes) {
        if (directory.substr(at, kDirectoryEntry.size()) != kDirectoryEntry) return false;
        const std::size_t name_length = le16(directory, at + 28);
        const std::size_t extra_length = le16(directory, at + 30);
        const std::size_t comment_length = le16(directory, at + 32);
        const std::size_t name_at = at + kEntryHeaderBytes;
        if (name_length > directory.size() - name_at) return false;
        const std::string_view name = directory.substr(name_at, name_length);
        for (std::string_view wanted : kKeynoteEntries) {
            if (name == wanted) return true;
        }
        at = name_at + name_length + extra_length + comment_length;
        if (at > directory.size()) return false;
    }
    return false;
}

}  // namespace vesk
