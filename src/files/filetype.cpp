// File-type detection; see filetype.h. Integers are little-endian unless said otherwise; every
// offset is checked against the length before it is read, in 64-bit arithmetic that cannot
// overflow for any 32-bit field.
#include "files/filetype.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"

namespace vesk {

namespace {

using Bytes = std::string_view;
using Verdict = std::optional<std::string_view>;

// Where a rule sends the detection when it does not decide.
enum class Next { PdfAndOn, TextRule };

std::uint16_t u16_at(Bytes b, std::size_t pos) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[pos]) |
                                      (static_cast<unsigned char>(b[pos + 1]) << 8));
}

std::uint32_t u32_at(Bytes b, std::size_t pos) {
    return static_cast<std::uint32_t>(u16_at(b, pos)) |
           (static_cast<std::uint32_t>(u16_at(b, pos + 2)) << 16);
}

bool has_at(Bytes b, std::size_t pos, Bytes what) {
    return pos <= b.size() && b.size() - pos >= what.size() && b.substr(pos, what.size()) == what;
}

// ---- Text ----

std::string_view text_extension(std::optional<std::string_view> name) {
    if (!name) return "txt";
    const auto dot = name->rfind('.');
    if (dot == std::string_view::npos) return "txt";
    const std::string extension = ascii_lower(name->substr(dot + 1));
    for (std::string_view known : kTextExtensions)
        if (known == extension) return known;
    return "txt";
}

Verdict text_rule(Bytes b, std::optional<std::string_view> name) {
    if (std::memchr(b.data(), 0, b.size()) != nullptr) return std::nullopt;
    if (utf8_validate(b)) return std::nullopt;
    return text_extension(name);
}

// ---- ISO media ----

constexpr Bytes kMp4Brands[] = {"MSNV", "avc1", "dash", "iso2", "iso3", "iso4",
                                "iso5", "iso6", "isom", "mmp4", "mp41", "mp42"};

Verdict iso_brand(Bytes brand) {
    if (brand == "qt  ") return "mov";
    if (brand.substr(0, 3) == "M4V" && (brand[3] == ' ' || brand[3] == 'H' || brand[3] == 'P'))
        return "m4v";
    if (brand.substr(0, 3) == "3g2") return "3g2";
    if (brand.substr(0, 3) == "3gp") return "3gp";
    for (Bytes mp4 : kMp4Brands)
        if (brand == mp4) return "mp4";
    return std::nullopt;
}

// ---- Matroska (EBML) ----

struct Vint {
    std::uint64_t value = 0;
    std::size_t length = 0;
};

// The variable-length integer at `pos`: none for a zero first byte or one that runs past the
// data. An ID keeps its marker bit; a size drops it.
std::optional<Vint> read_vint(Bytes b, std::size_t pos, bool keep_marker) {
    if (pos >= b.size()) return std::nullopt;
    const auto first = static_cast<unsigned char>(b[pos]);
    if (first == 0) return std::nullopt;
    std::size_t zeros = 0;
    while (!(first & (0x80u >> zeros))) ++zeros;
    const std::size_t length = zeros + 1;
    if (b.size() - pos < length) return std::nullopt;
    std::uint64_t value = keep_marker ? first : (first & ((0x80u >> zeros) - 1));
    for (std::size_t i = 1; i < length; ++i)
        value = (value << 8) | static_cast<unsigned char>(b[pos + i]);
    return Vint{value, length};
}

constexpr std::uint64_t kEbmlDocType = 0x4282;

Verdict matroska_rule(Bytes b) {
    const auto header_id = read_vint(b, 0, true);
    if (!header_id) return std::nullopt;
    const auto header_size = read_vint(b, header_id->length, false);
    if (!header_size) return std::nullopt;
    const std::uint64_t body_start = header_id->length + header_size->length;
    if (header_size->value > UINT64_MAX - body_start) return std::nullopt;
    const std::uint64_t body_end = std::min<std::uint64_t>(body_start + header_size->value, b.size());
    std::uint64_t pos = body_start;
    while (pos < body_end) {
        const auto id = read_vint(b, pos, true);
        if (!id) return std::nullopt;
        const auto size = read_vint(b, pos + id->length, false);
        if (!size) return std::nullopt;
        const std::uint64_t data = pos + id->length + size->length;
        if (size->value > UINT64_MAX - data || data + size->value > body_end) return std::nullopt;
        if (id->value == kEbmlDocType) {
            const Bytes doc_type = b.substr(data, size->value);
            if (doc_type == "webm") return "webm";
            if (doc_type == "matroska") return "mkv";
            return std::nullopt;
        }
        pos = data + size->value;
    }
    return std::nullopt;
}

// ---- ZIP-based Office documents ----

constexpr Bytes kZipLocalHeader = "PK\x03\x04";
constexpr Bytes kZipEndRecord = "PK\x05\x06";
constexpr Bytes kZipCentralHeader = "PK\x01\x02";
constexpr std::size_t kZipEndRecordBytes = 22;
constexpr std::size_t kZipCentralHeaderBytes = 46;

bool starts_with_ascii_nocase(Bytes name, Bytes prefix) {
    return name.size() >= prefix.size() && ascii_iequal(name.substr(0, prefix.size()), prefix);
}

Verdict zip_rule(Bytes b) {
    const std::size_t n = b.size();
    if (n < kZipEndRecordBytes) return std::nullopt;
    const std::size_t lowest = n > kZipEndSearchBytes ? n - kZipEndSearchBytes : 0;
    std::optional<std::size_t> end_record;
    for (std::size_t e = n - kZipEndRecordBytes + 1; e-- > lowest;) {
        if (b.substr(e, 4) == kZipEndRecord) {
            end_record = e;
            break;
        }
    }
    if (!end_record) return std::nullopt;
    const std::size_t e = *end_record;
    const std::uint16_t entries = u16_at(b, e + 10);
    const std::uint64_t directory_size = u32_at(b, e + 12);
    const std::uint64_t directory_offset = u32_at(b, e + 16);
    if (directory_offset + directory_size > e) return std::nullopt;
    const std::uint64_t directory_end = directory_offset + directory_size;

    bool content_types = false, word = false, xl = false, ppt = false;
    std::uint64_t w = directory_offset;
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (w + kZipCentralHeaderBytes > n || b.substr(w, 4) != kZipCentralHeader) return std::nullopt;
        const std::uint64_t name_length = u16_at(b, w + 28);
        const std::uint64_t extra_length = u16_at(b, w + 30);
        const std::uint64_t comment_length = u16_at(b, w + 32);
        if (w + kZipCentralHeaderBytes + name_length > n) return std::nullopt;
        const Bytes name = b.substr(w + kZipCentralHeaderBytes, name_length);
        if (name.size() == 19 && ascii_iequal(name, "[Content_Types].xml")) content_types = true;
        else if (starts_with_ascii_nocase(name, "word/")) word = true;
        else if (starts_with_ascii_nocase(name, "xl/")) xl = true;
        else if (starts_with_ascii_nocase(name, "ppt/")) ppt = true;
        w += kZipCentralHeaderBytes + name_length + extra_length + comment_length;
        if (w > directory_end) return std::nullopt;
    }
    if (!content_types) return std::nullopt;
    if (word) return xl || ppt ? Verdict() : Verdict("docx");
    if (xl) return ppt ? Verdict() : Verdict("xlsx");
    if (ppt) return "pptx";
    return std::nullopt;
}

// ---- OLE2 compound files ----

constexpr Bytes kOle2Signature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::uint32_t kFirstSpecialSector = 0xFFFFFFFB;  // end of chain, free and the like
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::size_t kHeaderDifatEntries = 109;
constexpr std::size_t kHeaderDifatAt = 76;
constexpr std::size_t kDirectoryEntryBytes = 128;
constexpr unsigned kStorageRoot = 5;
constexpr unsigned kStream = 2;

// The sectors of one file: where sector s lies, and whether it lies within the bytes.
struct Sectors {
    Bytes b;
    std::uint64_t size;  // S

    static bool normal(std::uint32_t id) { return id < kFirstSpecialSector; }
    std::uint64_t offset(std::uint32_t id) const { return (std::uint64_t{id} + 1) * size; }
    bool within(std::uint32_t id) const { return offset(id) + size <= b.size(); }
    std::uint32_t entry(std::uint32_t id, std::uint64_t index) const {
        return u32_at(b, offset(id) + index * 4);
    }
};

// The ids seen so far in one chain or walk. Every id is checked to lie within the bytes (or
// below the entry count) first, so the set is bounded by the file's size.
class Visited {
public:
    bool first_visit(std::uint32_t id) {
        if (id >= seen_.size()) seen_.resize(std::max<std::size_t>(id + 1, seen_.size() * 2));
        if (seen_[id]) return false;
        seen_[id] = true;
        return true;
    }

private:
    std::vector<bool> seen_;
};

std::optional<std::vector<std::uint32_t>> fat_sector_ids(const Sectors& s, std::uint32_t fat_count,
                                                         std::uint32_t difat_start,
                                                         std::uint32_t difat_count) {
    const Bytes b = s.b;
    std::vector<std::uint32_t> fat;
    fat.reserve(fat_count);
    for (std::size_t i = 0; i < kHeaderDifatEntries && fat.size() < fat_count; ++i) {
        const std::size_t at = kHeaderDifatAt + i * 4;
        if (at + 4 > b.size()) return std::nullopt;
        fat.push_back(u32_at(b, at));
    }
    const std::uint64_t per_sector = s.size / 4 - 1;  // the last entry links the next sector
    std::uint32_t id = difat_start;
    Visited chain;
    for (std::uint32_t k = 0; k < difat_count && fat.size() < fat_count; ++k) {
        if (!Sectors::normal(id) || !s.within(id) || !chain.first_visit(id)) return std::nullopt;
        for (std::uint64_t i = 0; i < per_sector && fat.size() < fat_count; ++i)
            fat.push_back(s.entry(id, i));
        id = s.entry(id, per_sector);
    }
    if (fat.size() < fat_count) return std::nullopt;
    return fat;
}

// The directory's sectors in chain order.
std::optional<std::vector<std::uint32_t>> directory_chain(const Sectors& s,
                                                          const std::vector<std::uint32_t>& fat,
                                                          std::uint32_t first) {
    const std::uint64_t per_sector = s.size / 4;
    std::vector<std::uint32_t> chain;
    Visited seen;
    for (std::uint32_t id = first; Sectors::normal(id);) {
        if (!s.within(id) || !seen.first_visit(id)) return std::nullopt;
        chain.push_back(id);
        const std::uint64_t fat_index = id / per_sector;
        if (fat_index >= fat.size()) return std::nullopt;
        const std::uint32_t fat_sector = fat[fat_index];
        if (!Sectors::normal(fat_sector) || !s.within(fat_sector)) return std::nullopt;
        id = s.entry(fat_sector, id % per_sector);
    }
    return chain;
}

// UTF-16LE to UTF-8, an unpaired surrogate or a lone last byte as U+FFFD.
std::string utf16le_text(Bytes units) {
    std::string out;
    std::size_t i = 0;
    for (; i + 1 < units.size(); i += 2) {
        const char32_t u = u16_at(units, i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < units.size()) {
            const char32_t low = u16_at(units, i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out);
                i += 2;
                continue;
            }
        }
        append_utf8(u >= 0xD800 && u <= 0xDFFF ? kReplacementChar : u, out);
    }
    if (i < units.size()) append_utf8(kReplacementChar, out);
    return out;
}

}  // namespace

std::optional<std::string_view> ole2_office_kind(std::string_view b) {
    if (b.size() < 32) return std::nullopt;
    const std::uint16_t shift = u16_at(b, 30);
    if (shift != 9 && shift != 12) return std::nullopt;
    if (b.size() < kHeaderDifatAt) return std::nullopt;
    const Sectors s{b, std::uint64_t{1} << shift};
    const std::uint32_t fat_count = u32_at(b, 44);
    const std::uint32_t directory_start = u32_at(b, 48);
    const std::uint32_t difat_start = u32_at(b, 68);
    const std::uint32_t difat_count = u32_at(b, 72);
    if ((b.size() >> shift) < fat_count) return std::nullopt;

    const auto fat = fat_sector_ids(s, fat_count, difat_start, difat_count);
    if (!fat) return std::nullopt;
    const auto chain = directory_chain(s, *fat, directory_start);
    if (!chain || chain->empty()) return std::nullopt;
    const std::uint64_t per_sector = s.size / kDirectoryEntryBytes;
    const std::uint64_t entry_count = chain->size() * per_sector;
    const auto entry = [&](std::uint64_t index) {
        return b.substr(s.offset((*chain)[index / per_sector]) + (index % per_sector) * kDirectoryEntryBytes,
                        kDirectoryEntryBytes);
    };
    const Bytes root = entry(0);
    if (static_cast<unsigned char>(root[66]) != kStorageRoot) return std::nullopt;

    bool powerpoint = false, workbook = false, word = false;
    std::vector<std::uint32_t> pending{u32_at(root, 76)};
    Visited walked;
    while (!pending.empty()) {
        const std::uint32_t id = pending.back();
        pending.pop_back();
        if (id == kNoStream) continue;
        if (id >= entry_count || !walked.first_visit(id)) return std::nullopt;
        const Bytes e = entry(id);
        const std::uint16_t name_length = u16_at(e, 64);
        if (name_length > 1 && static_cast<unsigned char>(e[66]) == kStream) {
            const std::string name = utf16le_text(e.substr(0, std::min<std::uint16_t>(name_length, 64) - 2));
            if (name == "PowerPoint Document") powerpoint = true;
            else if (name == "Workbook" || name == "Book") workbook = true;
            else if (name == "WordDocument") word = true;
        }
        pending.push_back(u32_at(e, 68));
        pending.push_back(u32_at(e, 72));
    }
    if (powerpoint) return "ppt";
    if (workbook) return "xls";
    if (word) return "doc";
    return std::nullopt;
}

std::optional<std::string_view> detect_file_type(std::string_view b,
                                                 std::optional<std::string_view> name) {
    const std::size_t n = b.size();
    if (has_at(b, 0, "\x89PNG\r\n\x1A\n")) return "png";
    if (has_at(b, 0, "\xFF\xD8\xFF")) return "jpg";
    if (has_at(b, 0, "GIF87a") || has_at(b, 0, "GIF89a")) return "gif";
    if (n < 4) return text_rule(b, name);

    constexpr Bytes kEbmlMagic = "\x1A\x45\xDF\xA3";
    const bool ebml = b.substr(0, 4) == kEbmlMagic;
    Next next = Next::PdfAndOn;
    if (n >= 12) {
        if (b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
        if (b.substr(4, 4) == "ftyp") {
            if (auto video = iso_brand(b.substr(8, 4))) return video;
        } else if (ebml) {
            if (auto video = matroska_rule(b)) return video;
        } else if (b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "AVI ") {
            return "avi";
        }
    } else if (ebml) {
        if (auto video = matroska_rule(b)) return video;
        if (n == 4) next = Next::TextRule;
    } else if (n == 4) {
        if (b == kZipLocalHeader) return std::nullopt;
        next = Next::TextRule;
    }
    if (next == Next::TextRule) return text_rule(b, name);

    if (has_at(b, 0, "%PDF-")) return "pdf";
    if (b.substr(0, 4) == kZipLocalHeader) return zip_rule(b);
    if (n >= 8 && b.substr(0, 8) == kOle2Signature) return ole2_office_kind(b);
    return text_rule(b, name);
}

}  // namespace vesk
