// QR Code encoder for one case of ISO/IEC 18004 Model 2: byte mode, level M, versions 1 to 10.
#include "cli/qr.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

namespace vesk {

namespace {

// Level-M rows of the error-correction characteristics table, versions 1 to 10.
struct QrVersionInfo {
    int blocks;
    int ec_per_block;  // error-correction codewords in each block
};
constexpr std::array<QrVersionInfo, kQrMaxVersion + 1> kLevelM = {{
    {0, 0},  // no version 0
    {1, 10}, {1, 16}, {1, 26}, {2, 18}, {2, 24},
    {4, 16}, {4, 18}, {4, 22}, {5, 22}, {5, 26},
}};

constexpr int kModeByte = 0x4;            // mode indicator 0100
constexpr int kModeBits = 4;
constexpr int kMaxTerminatorBits = 4;
constexpr std::uint8_t kPadBytes[2] = {0xEC, 0x11};
constexpr int kFormatGenerator = 0x537;   // BCH(15, 5)
constexpr int kFormatXor = 0x5412;
constexpr int kVersionGenerator = 0x1F25; // BCH(18, 6)
constexpr int kFirstVersionWithInfo = 7;
constexpr int kMaskCount = 8;

// Penalty weights of the mask choice.
constexpr int kRunMinLength = 5;          // a run of L >= 5 adds L - 2
constexpr int kRunBase = 2;
constexpr int kBlockPenalty = 3;          // each 2 × 2 square of one colour
constexpr int kFinderPenalty = 40;        // each finder-like window of 11 modules
constexpr int kFinderWindow = 11;
constexpr int kBalanceStepPercent = 5;
constexpr int kBalancePenalty = 10;       // per whole 5 % away from half dark

// GF(256) with the primitive polynomial x^8 + x^4 + x^3 + x^2 + 1. The antilog table has 512
// entries, so a sum of two logarithms indexes it without a reduction.
struct GaloisField {
    std::array<std::uint8_t, 512> antilog{};
    std::array<std::uint8_t, 256> log{};  // log[0] is never used

    constexpr GaloisField() {
        int x = 1;
        for (int i = 0; i < 255; ++i) {
            antilog[i] = static_cast<std::uint8_t>(x);
            log[x] = static_cast<std::uint8_t>(i);
            x <<= 1;
            if (x & 0x100) x ^= 0x11D;
        }
        for (int i = 255; i < 512; ++i) antilog[i] = antilog[i - 255];
    }

    constexpr std::uint8_t mul(std::uint8_t a, std::uint8_t b) const {
        if (a == 0 || b == 0) return 0;
        return antilog[log[a] + log[b]];
    }
};
constexpr GaloisField kGf;

int char_count_bits(int version) { return version <= 9 ? 8 : 16; }

// R(v): modules left for data and error correction once every pattern is drawn.
int raw_data_modules(int version) {
    int result = (16 * version + 128) * version + 64;
    if (version >= 2) {
        const int align = version / 7 + 2;
        result -= (25 * align - 10) * align - 55;
        if (version >= 7) result -= 36;
    }
    return result;
}

int total_codewords(int version) { return raw_data_modules(version) / 8; }

int data_codewords(int version) {
    return total_codewords(version) - kLevelM[version].blocks * kLevelM[version].ec_per_block;
}

bool mask_holds(int mask, int i, int j) {  // i the row, j the column
    switch (mask) {
    case 0: return (i + j) % 2 == 0;
    case 1: return i % 2 == 0;
    case 2: return j % 3 == 0;
    case 3: return (i + j) % 3 == 0;
    case 4: return (i / 2 + j / 3) % 2 == 0;
    case 5: return (i * j) % 2 + (i * j) % 3 == 0;
    case 6: return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
    case 7: return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
    default: return false;
    }
}

class BitBuffer {
public:
    void append(std::uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) bits_.push_back(static_cast<std::uint8_t>((value >> i) & 1));
    }
    std::size_t size() const { return bits_.size(); }
    // Bytes, most significant bit first; the length must be a multiple of 8.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out(bits_.size() / 8, 0);
        for (std::size_t i = 0; i < bits_.size(); ++i)
            out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (bits_[i] << (7 - i % 8)));
        return out;
    }

private:
    std::vector<std::uint8_t> bits_;
};

std::vector<std::uint8_t> data_bytes(std::string_view payload, int version) {
    const std::size_t capacity_bits = static_cast<std::size_t>(data_codewords(version)) * 8;
    BitBuffer bb;
    bb.append(kModeByte, kModeBits);
    bb.append(static_cast<std::uint32_t>(payload.size()), char_count_bits(version));
    for (char c : payload) bb.append(static_cast<unsigned char>(c), 8);
    const std::size_t terminator =
        std::min<std::size_t>(kMaxTerminatorBits, capacity_bits - bb.size());
    bb.append(0, static_cast<int>(terminator));
    bb.append(0, static_cast<int>((8 - bb.size() % 8) % 8));
    std::vector<std::uint8_t> out = bb.bytes();
    for (std::size_t i = 0; out.size() < capacity_bits / 8; ++i) out.push_back(kPadBytes[i % 2]);
    return out;
}

// The product of (x - α^i) for i = 0 to degree - 1, leading coefficient 1 first.
std::vector<std::uint8_t> rs_generator(int degree) {
    std::vector<std::uint8_t> poly{1};
    for (int i = 0; i < degree; ++i) {
        const std::uint8_t root = kGf.antilog[i];
        std::vector<std::uint8_t> next(poly.size() + 1, 0);
        for (std::size_t j = 0; j < poly.size(); ++j) {
            next[j] ^= poly[j];                       // times x
            next[j + 1] ^= kGf.mul(poly[j], root);    // times α^i (minus is plus in GF(2^8))
        }
        poly = std::move(next);
    }
    return poly;
}

std::vector<std::uint8_t> rs_remainder(const std::vector<std::uint8_t>& data,
                                       const std::vector<std::uint8_t>& generator) {
    const std::size_t degree = generator.size() - 1;
    std::vector<std::uint8_t> reg(degree, 0);
    for (std::uint8_t byte : data) {
        const std::uint8_t factor = byte ^ reg[0];
        reg.erase(reg.begin());
        reg.push_back(0);
        if (factor != 0)
            for (std::size_t j = 0; j < degree; ++j) reg[j] ^= kGf.mul(generator[j + 1], factor);
    }
    return reg;
}

// Splits the data codewords into blocks, adds error correction and interleaves.
std::vector<std::uint8_t> interleaved_codewords(const std::vector<std::uint8_t>& data, int version) {
    const int blocks = kLevelM[version].blocks;
    const int ec = kLevelM[version].ec_per_block;
    const int total = total_codewords(version);
    const int short_blocks = blocks - total % blocks;
    const int short_data = total / blocks - ec;

    const std::vector<std::uint8_t> generator = rs_generator(ec);
    std::vector<std::vector<std::uint8_t>> data_blocks;
    std::vector<std::vector<std::uint8_t>> ec_blocks;
    std::size_t pos = 0;
    for (int b = 0; b < blocks; ++b) {
        const std::size_t len = static_cast<std::size_t>(short_data + (b < short_blocks ? 0 : 1));
        data_blocks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos),
                                 data.begin() + static_cast<std::ptrdiff_t>(pos + len));
        ec_blocks.push_back(rs_remainder(data_blocks.back(), generator));
        pos += len;
    }

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(total));
    for (int i = 0; i <= short_data; ++i)
        for (const auto& block : data_blocks)
            if (static_cast<std::size_t>(i) < block.size()) out.push_back(block[static_cast<std::size_t>(i)]);
    for (int i = 0; i < ec; ++i)
        for (const auto& block : ec_blocks) out.push_back(block[static_cast<std::size_t>(i)]);
    return out;
}

std::vector<int> alignment_positions(int version) {
    if (version < 2) return {};
    const int size = 4 * version + 17;
    const int count = version / 7 + 2;
    const int step = 2 * ((4 * version + 2 * count + 1) / (2 * count - 2));
    std::vector<int> positions(static_cast<std::size_t>(count));
    positions[0] = 6;
    int p = size - 7;
    for (int i = count - 1; i >= 1; --i, p -= step) positions[static_cast<std::size_t>(i)] = p;
    return positions;
}

void draw_function_patterns(QrSymbol& s) {
    const int size = s.size;
    for (int i = 0; i < size; ++i) {
        qr_set_function_module(s, 6, i, i % 2 == 0);
        qr_set_function_module(s, i, 6, i % 2 == 0);
    }

    const int corners[3][2] = {{0, 0}, {size - 7, 0}, {0, size - 7}};
    for (const auto& corner : corners) {
        const int cx = corner[0] + 3;
        const int cy = corner[1] + 3;
        for (int dy = -4; dy <= 4; ++dy)
            for (int dx = -4; dx <= 4; ++dx) {
                const int dist = std::max(std::abs(dx), std::abs(dy));
                qr_set_function_module(s, cx + dx, cy + dy, dist != 2 && dist != 4);
            }
    }

    const std::vector<int> align = alignment_positions(s.version);
    const std::size_t n = align.size();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const bool on_finder =
                (i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0);
            if (on_finder) continue;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    qr_set_function_module(s, align[i] + dx, align[j] + dy,
                                           std::max(std::abs(dx), std::abs(dy)) != 1);
        }

    for (int i = 0; i <= 8; ++i) {
        if (i == 6) continue;
        qr_set_function_module(s, i, 8, false);
        qr_set_function_module(s, 8, i, false);
    }
    for (int i = 0; i < 8; ++i) {
        qr_set_function_module(s, size - 1 - i, 8, false);
        qr_set_function_module(s, 8, size - 1 - i, false);
    }

    qr_set_function_module(s, 8, size - 8, true);

    if (s.version >= kFirstVersionWithInfo) {
        const std::uint32_t bits = qr_version_bits(s.version);
        for (int i = 0; i < 18; ++i) {
            const bool dark = ((bits >> i) & 1) != 0;
            const int a = size - 11 + i % 3;
            const int b = i / 3;
            qr_set_function_module(s, a, b, dark);
            qr_set_function_module(s, b, a, dark);
        }
    }
}

void place_data(QrSymbol& s, const std::vector<std::uint8_t>& codewords) {
    const int size = s.size;
    const std::size_t total_bits = codewords.size() * 8;
    std::size_t bit = 0;
    for (int right = size - 1; right >= 1; right -= 2) {
        if (right == 6) right = 5;
        const bool upward = ((right + 1) & 2) == 0;
        for (int vert = 0; vert < size; ++vert) {
            const int y = upward ? size - 1 - vert : vert;
            for (int j = 0; j < 2; ++j) {
                const int x = right - j;
                if (s.function(x, y)) continue;
                std::uint8_t value = 0;  // remainder bits stay light
                if (bit < total_bits) {
                    value = static_cast<std::uint8_t>((codewords[bit / 8] >> (7 - bit % 8)) & 1);
                    ++bit;
                }
                s.modules[static_cast<std::size_t>(y * size + x)] = value;
            }
        }
    }
}

// Rules 1 and 3 along one line of modules, read through `at(k)` for k = 0 to size - 1.
template <typename At>
int line_penalty(int size, At at) {
    static constexpr std::uint8_t kFinderA[kFinderWindow] = {1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0};
    static constexpr std::uint8_t kFinderB[kFinderWindow] = {0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1};
    int penalty = 0;
    int run = 0;
    for (int k = 0; k < size; ++k) {
        if (k > 0 && at(k) == at(k - 1)) {
            ++run;
        } else {
            if (run >= kRunMinLength) penalty += run - kRunBase;
            run = 1;
        }
    }
    if (run >= kRunMinLength) penalty += run - kRunBase;

    for (int start = 0; start + kFinderWindow <= size; ++start) {
        bool a = true;
        bool b = true;
        for (int k = 0; k < kFinderWindow && (a || b); ++k) {
            const std::uint8_t m = at(start + k);
            a = a && m == kFinderA[k];
            b = b && m == kFinderB[k];
        }
        if (a) penalty += kFinderPenalty;
        if (b) penalty += kFinderPenalty;
    }
    return penalty;
}

}  // namespace

int qr_version_for(std::size_t n) {
    if (n > kQrMaxPayloadBytes) return 0;
    for (int v = kQrMinVersion; v <= kQrMaxVersion; ++v) {
        const std::size_t need = kModeBits + static_cast<std::size_t>(char_count_bits(v)) + 8 * n;
        if (need <= static_cast<std::size_t>(data_codewords(v)) * 8) return v;
    }
    return 0;
}

QrSymbol qr_blank_symbol(int version) {
    QrSymbol s;
    s.version = version;
    s.size = 4 * version + 17;
    const std::size_t cells = static_cast<std::size_t>(s.size) * static_cast<std::size_t>(s.size);
    s.modules.assign(cells, 0);
    s.is_function.assign(cells, 0);
    return s;
}

void qr_set_function_module(QrSymbol& s, int x, int y, bool dark) {
    if (x < 0 || y < 0 || x >= s.size || y >= s.size) return;
    const std::size_t at = static_cast<std::size_t>(y * s.size + x);
    s.modules[at] = dark ? 1 : 0;
    s.is_function[at] = 1;
}

void qr_apply_mask(QrSymbol& s, int mask) {
    for (int y = 0; y < s.size; ++y)
        for (int x = 0; x < s.size; ++x) {
            const std::size_t at = static_cast<std::size_t>(y * s.size + x);
            if (!s.is_function[at] && mask_holds(mask, y, x)) s.modules[at] ^= 1;
        }
}

std::uint16_t qr_format_bits(int mask) {
    const int data = mask;  // level M indicator 00, then the 3 mask bits
    int rem = data;
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * kFormatGenerator);
    return static_cast<std::uint16_t>(((data << 10) | (rem & 0x3FF)) ^ kFormatXor);
}

std::uint32_t qr_version_bits(int version) {
    std::uint32_t rem = static_cast<std::uint32_t>(version);
    for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * kVersionGenerator);
    return (static_cast<std::uint32_t>(version) << 12) | (rem & 0xFFF);
}

void qr_write_format_info(QrSymbol& s, int mask) {
    const std::uint16_t bits = qr_format_bits(mask);
    auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
    for (int i = 0; i <= 5; ++i) qr_set_function_module(s, 8, i, bit(i));
    qr_set_function_module(s, 8, 7, bit(6));
    qr_set_function_module(s, 8, 8, bit(7));
    qr_set_function_module(s, 7, 8, bit(8));
    for (int i = 9; i < 15; ++i) qr_set_function_module(s, 14 - i, 8, bit(i));

    for (int i = 0; i < 8; ++i) qr_set_function_module(s, s.size - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; ++i) qr_set_function_module(s, 8, s.size - 15 + i, bit(i));
    qr_set_function_module(s, 8, s.size - 8, true);
}

int qr_penalty(const QrSymbol& s) {
    const int size = s.size;
    int penalty = 0;
    for (int y = 0; y < size; ++y)
        penalty += line_penalty(size, [&](int k) { return s.modules[static_cast<std::size_t>(y * size + k)]; });
    for (int x = 0; x < size; ++x)
        penalty += line_penalty(size, [&](int k) { return s.modules[static_cast<std::size_t>(k * size + x)]; });

    for (int y = 0; y + 1 < size; ++y)
        for (int x = 0; x + 1 < size; ++x) {
            const bool c = s.dark(x, y);
            if (c == s.dark(x + 1, y) && c == s.dark(x, y + 1) && c == s.dark(x + 1, y + 1))
                penalty += kBlockPenalty;
        }

    long dark = 0;
    for (std::uint8_t m : s.modules) dark += m;
    const long percent = 100 * dark / (static_cast<long>(size) * size);
    penalty += kBalancePenalty * static_cast<int>(std::labs(percent - 50) / kBalanceStepPercent);
    return penalty;
}

Result<QrSymbol> encode_qr_symbol(std::string_view payload) {
    const int version = qr_version_for(payload.size());
    if (version == 0)
        return fail("payload of " + std::to_string(payload.size()) +
                    " bytes is too long for a version-10 M QR code");

    QrSymbol s = qr_blank_symbol(version);
    draw_function_patterns(s);
    place_data(s, interleaved_codewords(data_bytes(payload, version), version));

    int best_mask = -1;
    int best_penalty = std::numeric_limits<int>::max();
    for (int mask = 0; mask < kMaskCount; ++mask) {
        qr_apply_mask(s, mask);
        qr_write_format_info(s, mask);
        const int penalty = qr_penalty(s);
        if (best_mask < 0 || penalty < best_penalty) {
            best_mask = mask;
            best_penalty = penalty;
        }
        qr_apply_mask(s, mask);
    }
    qr_apply_mask(s, best_mask);
    qr_write_format_info(s, best_mask);
    s.mask = best_mask;
    return s;
}

std::string render_qr(const QrSymbol& s, bool ascii) {
    static constexpr std::string_view kFullBlocks = "\u2588\u2588";
    static constexpr std::string_view kLightCell = "  ";
    static constexpr std::string_view kFgDark = "\x1b[38;5;16m";
    static constexpr std::string_view kFgLight = "\x1b[38;5;15m";
    static constexpr std::string_view kBgDark = "\x1b[48;5;16m";
    static constexpr std::string_view kBgLight = "\x1b[48;5;15m";
    static constexpr std::string_view kUpperHalf = "\u2580";
    static constexpr std::string_view kReset = "\x1b[0m";

    const int padded = s.size + 2 * kQrQuietZoneModules;
    // Padded row r, column c; everything beyond the symbol is light.
    auto dark_at = [&](int r, int c) {
        const int y = r - kQrQuietZoneModules;
        const int x = c - kQrQuietZoneModules;
        return x >= 0 && y >= 0 && x < s.size && y < s.size && s.dark(x, y);
    };

    std::string out;
    if (ascii) {
        for (int r = 0; r < padded; ++r) {
            if (r > 0) out += '\n';
            for (int c = 0; c < padded; ++c) out += dark_at(r, c) ? kFullBlocks : kLightCell;
        }
        return out;
    }
    const int lines = (padded + 1) / 2;
    for (int k = 0; k < lines; ++k) {
        if (k > 0) out += '\n';
        for (int c = 0; c < padded; ++c) {
            out += dark_at(2 * k, c) ? kFgDark : kFgLight;
            out += dark_at(2 * k + 1, c) ? kBgDark : kBgLight;
            out += kUpperHalf;
        }
        out += kReset;
    }
    return out;
}

Result<std::string> encode_qr(std::string_view payload, bool ascii) {
    const QrSymbol symbol = TRY(encode_qr_symbol(payload));
    return render_qr(symbol, ascii);
}

}  // namespace vesk
