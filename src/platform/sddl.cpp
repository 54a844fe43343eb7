// Reading and writing the SDDL form of security descriptors.
#include "platform/sddl.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::platform {

namespace {

// Sub-authorities a SID may hold.
constexpr std::size_t kMaxSubAuthorities = 15;
// The identifier authority is six bytes.
constexpr std::uint64_t kMaxAuthority = 0xFFFFFFFFFFFFull;

Error invalid(std::string message) { return fail(std::move(message), ErrorKind::InvalidData); }

struct Alias {
    std::string_view name;
    std::string_view sid;
};
// The aliases that stand for one fixed SID on every machine.
constexpr std::array<Alias, 33> kAliases{{
    {"AN", "S-1-5-7"},       {"AO", "S-1-5-32-548"},  {"AU", "S-1-5-11"},
    {"BA", "S-1-5-32-544"},  {"BG", "S-1-5-32-546"},  {"BO", "S-1-5-32-551"},
    {"BU", "S-1-5-32-545"},  {"CG", "S-1-3-1"},       {"CO", "S-1-3-0"},
    {"ER", "S-1-5-32-573"},  {"IU", "S-1-5-4"},       {"LS", "S-1-5-19"},
    {"NO", "S-1-5-32-556"},  {"NS", "S-1-5-20"},      {"NU", "S-1-5-2"},
    {"OW", "S-1-3-4"},       {"PS", "S-1-5-10"},      {"PU", "S-1-5-32-547"},
    {"RC", "S-1-5-12"},      {"RD", "S-1-5-32-555"},  {"RU", "S-1-5-32-554"},
    {"SO", "S-1-5-32-549"},  {"SU", "S-1-5-6"},       {"SY", "S-1-5-18"},
    {"WD", "S-1-1-0"},       {"WR", "S-1-5-33"},      {"AC", "S-1-15-2-1"},
    {"LW", "S-1-16-4096"},   {"ME", "S-1-16-8192"},   {"MP", "S-1-16-8448"},
    {"HI", "S-1-16-12288"},  {"SI", "S-1-16-16384"},  {"AA", "S-1-5-32-579"},
}};

struct Right {
    std::string_view name;
    std::uint32_t mask;
};
constexpr std::array<Right, 31> kRights{{
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000},
    {"RC", 0x00020000}, {"SD", 0x00010000}, {"WD", 0x00040000}, {"WO", 0x00080000},
    {"RP", 0x00000010}, {"WP", 0x00000020}, {"CC", 0x00000001}, {"DC", 0x00000002},
    {"LC", 0x00000004}, {"SW", 0x00000008}, {"LO", 0x00000080}, {"DT", 0x00000040},
    {"CR", 0x00000100}, {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116},
    {"FX", 0x001200A0}, {"KA", 0x000F003F}, {"KR", 0x00020019}, {"KW", 0x00020006},
    {"KX", 0x00020019}, {"NR", 0x00000001}, {"NW", 0x00000002}, {"NX", 0x00000004},
    {"MA", 0x02000000}, {"AS", 0x01000000}, {"SY", 0x00100000},
}};

struct Flag {
    std::string_view name;
    std::uint8_t bit;
};
constexpr std::array<Flag, 7> kAceFlags{{
    {"OI", 0x01}, {"CI", 0x02}, {"NP", 0x04}, {"IO", 0x08}, {"ID", 0x10}, {"SA", 0x40},
    {"FA", 0x80},
}};

struct AceKind {
    std::string_view name;
    AccessEntry::Type type;
};
// Every entry type SDDL names; those the checks do not know are kept as Other.
constexpr std::array<AceKind, 17> kAceTypes{{
    {"A", AccessEntry::Type::Allowed},   {"D", AccessEntry::Type::Denied},
    {"ML", AccessEntry::Type::MandatoryLabel}, {"OA", AccessEntry::Type::Other},
    {"OD", AccessEntry::Type::Other},    {"AU", AccessEntry::Type::Other},
    {"AL", AccessEntry::Type::Other},    {"OU", AccessEntry::Type::Other},
    {"OL", AccessEntry::Type::Other},    {"XA", AccessEntry::Type::Other},
    {"XD", AccessEntry::Type::Other},    {"ZA", AccessEntry::Type::Other},
    {"XU", AccessEntry::Type::Other},    {"RA", AccessEntry::Type::Other},
    {"SP", AccessEntry::Type::Other},    {"SA", AccessEntry::Type::Other},
    {"SD", AccessEntry::Type::Other},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An unsigned number as SDDL writes it: "0x" and hex digits, or decimal digits.
std::optional<std::uint64_t> number_of(std::string_view text, std::uint64_t max) {
    std::uint64_t value = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        const int digit = base == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
        if (digit < 0) return std::nullopt;
        if (value > (max - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base))
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

// At most `max_parts` parts: the last one keeps the separators after it.
std::vector<std::string_view> split(std::string_view text, char separator,
                                    std::size_t max_parts = SIZE_MAX) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at =
            parts.size() + 1 == max_parts ? std::string_view::npos : text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// "S-1-<authority>-<sub>...": the authority in decimal below 2^32, else as twelve hex digits.
std::optional<std::string> canonical_sid(std::string_view text) {
    if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return std::nullopt;
    const auto parts = split(text.substr(2), '-');
    if (parts.size() < 2 || parts.size() - 2 > kMaxSubAuthorities) return std::nullopt;
    const auto revision = number_of(parts[0], 0xFF);
    if (!revision || *revision != 1) return std::nullopt;
    const auto authority = number_of(parts[1], kMaxAuthority);
    if (!authority) return std::nullopt;
    std::string out = "S-1-";
    if (*authority <= 0xFFFFFFFFu) {
        out += std::to_string(*authority);
    } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += "0x";
        for (int shift = 44; shift >= 0; shift -= 4) out += kHex[(*authority >> shift) & 0xF];
    }
    for (std::size_t i = 2; i < parts.size(); ++i) {
        const auto sub = number_of(parts[i], 0xFFFFFFFFu);
        if (!sub) return std::nullopt;
        out += '-';
        out += std::to_string(*sub);
    }
    return out;
}

std::optional<std::uint32_t> rights_of(std::string_view text) {
    if (text.empty()) return 0;
    if (is_digit(text[0])) {
        auto n = number_of(text, 0xFFFFFFFFu);
        if (!n) return std::nullopt;
        return static_cast<std::uint32_t>(*n);
    }
    if (text.size() % 2 != 0) return std::nullopt;
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string_view name = text.substr(i, 2);
        bool known = false;
        for (const auto& r : kRights) {
            if (r.name == name) {
                mask |= r.mask;
                known = true;
                break;
            }
        }
        if (!known) return std::nullopt;
    }
    return mask;
}

std::optional<std::uint8_t> ace_flags_of(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::uint8_t flags = 0;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string_view name = text.substr(i, 2);
        bool known = false;
        for (const auto& f : kAceFlags) {
            if (f.name == name) {
                flags |= f.bit;
                known = true;
                break;
            }
        }
        if (!known) return std::nullopt;
    }
    return flags;
}

Result<AccessEntry> ace_of(std::string_view text) {
    const auto fields = split(text, ';', 7);
    // type;flags;rights;object guid;inherited object guid;account[;resource attribute]
    if (fields.size() != 6 && fields.size() != 7) return invalid("malformed ACE: (" + std::string(text) + ")");
    AccessEntry entry;
    bool known_type = false;
    for (const auto& kind : kAceTypes) {
        if (kind.name == fields[0]) {
            entry.type = kind.type;
            known_type = true;
            break;
        }
    }
    if (!known_type) return invalid("unknown ACE type " + std::string(fields[0]));
    const auto flags = ace_flags_of(fields[1]);
    if (!flags) return invalid("unknown ACE flags " + std::string(fields[1]));
    entry.flags = *flags;
    const auto mask = rights_of(fields[2]);
    if (!mask) return invalid("unknown access rights " + std::string(fields[2]));
    entry.mask = *mask;
    entry.sid = TRY(sid_text_of(fields[5]));
    return entry;
}

// Where the entry opened by the '(' at the start of `text` ends: a condition inside it may hold
// parentheses of its own.
std::size_t closing_parenthesis(std::string_view text) {
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        else if (text[i] == ')' && --depth == 0) return i;
    }
    return std::string_view::npos;
}

// The access list after "D:": its flags, then the entries in parentheses.
Result<std::optional<std::vector<AccessEntry>>> dacl_of(std::string_view text) {
    const std::size_t first = text.find('(');
    const std::string_view flags = text.substr(0, first);
    if (flags == "NO_ACCESS_CONTROL" && first == std::string_view::npos) return std::optional<std::vector<AccessEntry>>{};
    for (std::string_view rest = flags; !rest.empty();) {
        if (rest.starts_with("AI") || rest.starts_with("AR")) {
            rest.remove_prefix(2);
        } else if (rest.starts_with("P")) {
            rest.remove_prefix(1);
        } else {
            return invalid("unknown DACL flags " + std::string(flags));
        }
    }
    std::vector<AccessEntry> entries;
    std::string_view rest = first == std::string_view::npos ? std::string_view{} : text.substr(first);
    while (!rest.empty()) {
        if (rest[0] != '(') return invalid("text after the ACEs: " + std::string(rest));
        const std::size_t close = closing_parenthesis(rest);
        if (close == std::string_view::npos) return invalid("unterminated ACE");
        entries.push_back(TRY(ace_of(rest.substr(1, close - 1))));
        rest.remove_prefix(close + 1);
    }
    return std::optional<std::vector<AccessEntry>>(std::move(entries));
}

// The length of the owner or group value at the start of `text`: a SID text, or an alias.
std::size_t account_length(std::string_view text) {
    if (text.size() >= 2 && (text[0] == 'S' || text[0] == 's') && text[1] == '-') {
        std::size_t n = 2;
        while (n < text.size() && (is_digit(text[n]) || text[n] == '-' || hex_value(text[n]) >= 0 ||
                                   text[n] == 'x' || text[n] == 'X')) {
            // "G:" after the owner: a hex digit run never holds the ':' that ends it.
            if (n + 1 < text.size() && text[n + 1] == ':') break;
            ++n;
        }
        return n;
    }
    return std::min<std::size_t>(2, text.size());
}

}  // namespace

std::string private_dacl_text(std::string_view user_sid, unsigned mode) {
    std::string text = "D:P(A;OICI;FA;;;";
    text += user_sid;
    text += ")";
    if (mode & 0044) text += "(A;OICI;FR;;;WD)";
    return text;
}

Result<std::string> sid_text_of(std::string_view text) {
    for (const auto& alias : kAliases)
        if (alias.name == text) return std::string(alias.sid);
    if (auto sid = canonical_sid(text)) return *sid;
    return invalid("invalid SID");
}

Result<SecurityInfo> parse_sddl(std::string_view text) {
    SecurityInfo info;
    bool seen_owner = false, seen_group = false, seen_dacl = false, seen_sacl = false;
    while (!text.empty()) {
        if (text.size() < 2 || text[1] != ':') return invalid("not a security descriptor: " + std::string(text));
        const char part = text[0];
        text.remove_prefix(2);
        switch (part) {
            case 'O':
            case 'G': {
                bool& seen = part == 'O' ? seen_owner : seen_group;
                if (seen) return invalid(std::string("two ") + part + ": parts");
                seen = true;
                const std::size_t n = account_length(text);
                auto sid = TRY(sid_text_of(text.substr(0, n)));
                if (part == 'O') info.owner = std::move(sid);
                text.remove_prefix(n);
                break;
            }
            case 'D':
            case 'S': {
                bool& seen = part == 'D' ? seen_dacl : seen_sacl;
                if (seen) return invalid(std::string("two ") + part + ": parts");
                seen = true;
                // The list runs to the next part's letter outside the parentheses.
                std::size_t end = 0;
                int depth = 0;
                for (; end < text.size(); ++end) {
                    if (text[end] == '(') ++depth;
                    else if (text[end] == ')') --depth;
                    else if (depth == 0 && end + 1 < text.size() && text[end + 1] == ':') break;
                }
                if (part == 'D') info.dacl = TRY(dacl_of(text.substr(0, end)));
                text.remove_prefix(end);
                break;
            }
            default: return invalid(std::string("unknown descriptor part ") + part + ":");
        }
    }
    return info;
}

}  // namespace vesk::platform
