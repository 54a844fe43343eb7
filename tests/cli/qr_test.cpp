// QR encoder tests. The symbols are checked by a real decoder (zbarimg from zbar-tools): every
// payload length from 0 to 213 bytes, random bytes and link-like texts, decoded from images drawn
// from the parsed console renderings, so the encoder and both renderers face the decoder.
#include "cli/qr.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/qr_image.h"
#include "support/strings.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr auto kDecoderTimeLimit = std::chrono::seconds(20);
constexpr int kDecoderWorkers = 4;

using support::Grid;
using support::write_pbm;

Grid grid_of(const QrSymbol& s) { return Grid{s.size, s.modules}; }

using support::read_file;
using support::split_lines;

// Reads the `--ascii` rendering back into the symbol grid, checking its layout and quiet zone.
::testing::AssertionResult parse_ascii(const std::string& text, int size, Grid& out) {
    const int padded = size + 2 * kQrQuietZoneModules;
    const std::vector<std::string> lines = split_lines(text);
    if (static_cast<int>(lines.size()) != padded)
        return ::testing::AssertionFailure() << lines.size() << " lines, not " << padded;
    out = Grid{size, std::vector<std::uint8_t>(static_cast<std::size_t>(size * size), 0)};
    for (int r = 0; r < padded; ++r) {
        std::string_view line = lines[static_cast<std::size_t>(r)];
        for (int c = 0; c < padded; ++c) {
            bool dark;
            if (line.starts_with("\u2588\u2588")) {
                dark = true;
                line.remove_prefix(6);
            } else if (line.starts_with("  ")) {
                dark = false;
                line.remove_prefix(2);
            } else {
                return ::testing::AssertionFailure() << "bad cell at row " << r << " column " << c;
            }
            const int y = r - kQrQuietZoneModules;
            const int x = c - kQrQuietZoneModules;
            if (x >= 0 && y >= 0 && x < size && y < size)
                out.cells[static_cast<std::size_t>(y * size + x)] = dark ? 1 : 0;
            else if (dark)
                return ::testing::AssertionFailure() << "dark quiet zone at row " << r << " column " << c;
        }
        if (!line.empty()) return ::testing::AssertionFailure() << "trailing bytes on row " << r;
    }
    return ::testing::AssertionSuccess();
}

// Reads the half-block rendering back into the symbol grid, checking every cell's exact bytes.
::testing::AssertionResult parse_half_block(const std::string& text, int size, Grid& out) {
    const int padded = size + 2 * kQrQuietZoneModules;
    const std::vector<std::string> lines = split_lines(text);
    if (static_cast<int>(lines.size()) != (padded + 1) / 2)
        return ::testing::AssertionFailure() << lines.size() << " lines for size " << size;
    out = Grid{size, std::vector<std::uint8_t>(static_cast<std::size_t>(size * size), 0)};
    auto put = [&](int r, int c, bool dark) -> bool {
        const int y = r - kQrQuietZoneModules;
        const int x = c - kQrQuietZoneModules;
        if (x >= 0 && y >= 0 && x < size && y < size) {
            out.cells[static_cast<std::size_t>(y * size + x)] = dark ? 1 : 0;
            return true;
        }
        return !dark;  // quiet zone and the row below the padded square are light
    };
    for (std::size_t k = 0; k < lines.size(); ++k) {
        std::string_view line = lines[k];
        if (!line.ends_with("\x1b[0m"))
            return ::testing::AssertionFailure() << "line " << k << " lacks the reset";
        line.remove_suffix(4);
        if (line.size() != static_cast<std::size_t>(padded) * 23)
            return ::testing::AssertionFailure() << "line " << k << " has " << line.size() << " bytes";
        for (int c = 0; c < padded; ++c) {
            const std::string_view cell = line.substr(static_cast<std::size_t>(c) * 23, 23);
            const std::string_view fg = cell.substr(0, 10);
            const std::string_view bg = cell.substr(10, 10);
            if ((fg != "\x1b[38;5;16m" && fg != "\x1b[38;5;15m") ||
                (bg != "\x1b[48;5;16m" && bg != "\x1b[48;5;15m") || cell.substr(20) != "\u2580")
                return ::testing::AssertionFailure() << "bad cell on line " << k << " column " << c;
            const int upper = 2 * static_cast<int>(k);
            if (!put(upper, c, fg == "\x1b[38;5;16m") || !put(upper + 1, c, bg == "\x1b[48;5;16m"))
                return ::testing::AssertionFailure() << "dark outside the symbol, line " << k;
        }
    }
    return ::testing::AssertionSuccess();
}

struct Decoded {
    bool found = false;
    std::string bytes;
    std::string problem;  // why the decoder could not be asked
};

// zbarimg with the binary option hands back the payload bytes unchanged, with no line end.
// Exit status 0: a symbol was read; 4: none found.
Decoded zbar_decode(const fs::path& image, const fs::path& out_file) {
    Decoded result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string arg_image = image.string();
    char a0[] = "zbarimg", a1[] = "--raw", a2[] = "-q", a3[] = "-Sbinary";
    char* argv[] = {a0, a1, a2, a3, arg_image.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "zbarimg", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.problem = "cannot start zbarimg (install zbar-tools): " + std::string(strerror(rc));
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + kDecoderTimeLimit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.problem = "zbarimg did not finish";
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 4)) {
        result.problem = "zbarimg failed with status " + std::to_string(status);
        return result;
    }
    result.found = WEXITSTATUS(status) == 0;
    result.bytes = read_file(out_file);
    return result;
}

std::string printable(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
    return out;
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// A pairing-link-like text of exactly n bytes (a relay text when `relay` is set).
std::string link_like(std::mt19937& rng, std::size_t n, bool relay) {
    static constexpr char kUrlSafe[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string s = relay ? "vesk://r?u=relay.vesk.example/ws&t=tok&s="
                          : "https://192.168.1.20:8443/p?f=";
    while (s.size() < n) s.push_back(kUrlSafe[rng() % 64]);
    s.resize(n);
    return s;
}

struct DecodeCase {
    std::string payload;
    std::string kind;
    int forced_mask = -1;  // >= 0: re-mask the finished symbol with this mask instead
};

TEST(QrDecode, EveryLengthDecodesThroughBothRenderings) {
    std::mt19937 rng(20240611);
    std::vector<DecodeCase> cases;
    for (std::size_t n = 0; n <= kQrMaxPayloadBytes; ++n) cases.push_back({random_bytes(rng, n), "random"});
    const std::size_t boundaries[] = {14, 15, 26, 27, 42, 43, 62, 63, 84, 85, 106, 107,
                                      122, 123, 152, 153, 180, 181, 212, 213};
    for (std::size_t i = 0; i < std::size(boundaries); ++i)
        cases.push_back({link_like(rng, boundaries[i], i % 2 == 1), "link"});
    cases.push_back({std::string(213, '\0'), "zeros"});
    cases.push_back({std::string(213, '\xff'), "ones"});
    cases.push_back({std::string(100, '\xec'), "pad-like"});
    cases.push_back({"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x94\x91 UTF-8 text", "utf8"});
    // Some masks are seldom the best; every one of them, with its format word, must decode.
    for (std::size_t n : {std::size_t{10}, std::size_t{110}, std::size_t{200}})
        for (int mask = 0; mask < 8; ++mask)
            cases.push_back({random_bytes(rng, n), "mask " + std::to_string(mask), mask});

    const support::TempDir dir("vesk-qr-test");
    ASSERT_TRUE(dir.made());

    struct Outcome {
        std::string failure;
    };
    std::vector<Outcome> outcomes(cases.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < cases.size();) {
            const DecodeCase& c = cases[i];
            std::string& failure = outcomes[i].failure;
            auto symbol = encode_qr_symbol(c.payload);
            if (!symbol) {
                failure = "encode failed: " + symbol.error().text();
                continue;
            }
            if (c.forced_mask >= 0) {
                qr_apply_mask(*symbol, symbol->mask);
                qr_apply_mask(*symbol, c.forced_mask);
                qr_write_format_info(*symbol, c.forced_mask);
            }
            const Grid expected = grid_of(*symbol);
            Grid ascii_grid;
            Grid half_grid;
            auto a = parse_ascii(render_qr(*symbol, true), symbol->size, ascii_grid);
            auto h = parse_half_block(render_qr(*symbol, false), symbol->size, half_grid);
            if (!a) failure += std::string("ascii rendering: ") + a.message() + "; ";
            if (!h) failure += std::string("half-block rendering: ") + h.message() + "; ";
            if (a && !(ascii_grid == expected)) failure += "ascii rendering differs from the grid; ";
            if (h && !(half_grid == expected)) failure += "half-block rendering differs from the grid; ";
            if (!failure.empty()) continue;

            // Alternate the rendering that the image is drawn from.
            const fs::path image = dir.path() / ("case" + std::to_string(i) + ".pbm");
            const fs::path out = dir.path() / ("case" + std::to_string(i) + ".out");
            write_pbm(i % 2 == 0 ? half_grid : ascii_grid, image);
            const Decoded d = zbar_decode(image, out);
            if (!d.problem.empty())
                failure = d.problem;
            else if (!d.found)
                failure = "zbarimg found no symbol";
            else if (d.bytes != c.payload)
                failure = "decoded \"" + printable(d.bytes) + "\"";
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kDecoderWorkers; ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();

    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(outcomes[i].failure, "")
            << cases[i].kind << " payload of " << cases[i].payload.size() << " bytes \""
            << printable(cases[i].payload) << "\"";
}

TEST(QrEncode, TooLongPayloadsFail) {
    for (std::size_t n : {std::size_t{214}, std::size_t{215}, std::size_t{4096}}) {
        const std::string payload(n, 'a');
        auto text = encode_qr(payload, false);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().text(),
                  "payload of " + std::to_string(n) + " bytes is too long for a version-10 M QR code");
        EXPECT_FALSE(encode_qr(payload, true).ok());
        EXPECT_FALSE(encode_qr_symbol(payload).ok());
    }
}

TEST(QrEncode, VersionFollowsCapacity) {
    struct Row {
        std::size_t n;
        int version;
    };
    const Row rows[] = {{0, 1},    {14, 1},   {15, 2},   {26, 2},   {27, 3},   {42, 3},
                        {43, 4},   {62, 4},   {63, 5},   {84, 5},   {85, 6},   {106, 6},
                        {107, 7},  {122, 7},  {123, 8},  {152, 8},  {153, 9},  {180, 9},
                        {181, 10}, {213, 10}, {214, 0}};
    for (const Row& row : rows) {
        EXPECT_EQ(qr_version_for(row.n), row.version) << row.n << " bytes";
        if (row.version == 0) continue;
        auto symbol = encode_qr_symbol(std::string(row.n, 'x'));
        ASSERT_TRUE(symbol.ok());
        EXPECT_EQ(symbol->version, row.version);
        EXPECT_EQ(symbol->size, 4 * row.version + 17);
    }
}

TEST(QrEncode, EmptyPayloadLayout) {
    auto symbol = encode_qr_symbol("");
    ASSERT_TRUE(symbol.ok());
    EXPECT_EQ(symbol->size, 21);

    const std::vector<std::string> ascii = split_lines(*encode_qr("", true));
    ASSERT_EQ(ascii.size(), 25u);
    for (const std::string& line : ascii) {
        // 25 cells of two spaces (2 bytes) or two full blocks (6 bytes).
        std::size_t cells = 0;
        for (std::size_t i = 0; i < line.size(); ++cells) i += line[i] == ' ' ? 2 : 6;
        EXPECT_EQ(cells, 25u);
    }
    const std::string half = *encode_qr("", false);
    const std::vector<std::string> lines = split_lines(half);
    ASSERT_EQ(lines.size(), 13u);
    for (const std::string& line : lines) EXPECT_EQ(line.size(), 25u * 23 + 4);
    EXPECT_NE(half.back(), '\n');
    EXPECT_TRUE(half.ends_with("\x1b[0m"));
    // The bottom line's lower halves lie beyond the padded square: all light.
    for (std::size_t c = 0; c < 25; ++c)
        EXPECT_EQ(lines.back().substr(c * 23 + 10, 10), "\x1b[48;5;15m");
}

TEST(QrEncode, OutputIsDeterministic) {
    const std::string payload = "https://10.0.0.2:8443/p?f=00ff#abcdefgh";
    EXPECT_EQ(*encode_qr(payload, false), *encode_qr(payload, false));
    EXPECT_EQ(*encode_qr(payload, true), *encode_qr(payload, true));
}

// Level-M rows of the standard's table of format information bit sequences.
TEST(QrFormat, BitsForLevelM) {
    const std::uint16_t expected[8] = {0x5412, 0x5125, 0x5E7C, 0x5B4B, 0x45F9, 0x40CE, 0x4F97, 0x4AA0};
    for (int mask = 0; mask < 8; ++mask) EXPECT_EQ(qr_format_bits(mask), expected[mask]) << mask;
}

// Both copies of the format word in a finished symbol carry level M and the mask chosen.
TEST(QrFormat, BothCopiesCarryTheChosenMask) {
    for (std::size_t n : {std::size_t{0}, std::size_t{50}, std::size_t{200}}) {
        auto s = encode_qr_symbol(std::string(n, 'q'));
        ASSERT_TRUE(s.ok());
        ASSERT_GE(s->mask, 0);
        std::uint16_t first = 0;
        std::uint16_t second = 0;
        auto bit = [&](int x, int y, int i, std::uint16_t& word) {
            EXPECT_TRUE(s->function(x, y));
            if (s->dark(x, y)) word = static_cast<std::uint16_t>(word | (1u << i));
        };
        for (int i = 0; i <= 5; ++i) bit(8, i, i, first);
        bit(8, 7, 6, first);
        bit(8, 8, 7, first);
        bit(7, 8, 8, first);
        for (int i = 9; i < 15; ++i) bit(14 - i, 8, i, first);
        for (int i = 0; i < 8; ++i) bit(s->size - 1 - i, 8, i, second);
        for (int i = 8; i < 15; ++i) bit(8, s->size - 15 + i, i, second);
        EXPECT_EQ(first, qr_format_bits(s->mask));
        EXPECT_EQ(second, first);
        EXPECT_TRUE(s->dark(8, s->size - 8));  // the dark module
    }
}

// The standard's version information bit sequences for versions 7 to 10, and their placement.
TEST(QrFormat, VersionInformation) {
    const std::uint32_t expected[] = {0x07C94, 0x085BC, 0x09A99, 0x0A4D3};
    for (int v = 7; v <= 10; ++v) EXPECT_EQ(qr_version_bits(v), expected[v - 7]) << v;

    for (std::size_t n : {std::size_t{106}, std::size_t{107}, std::size_t{213}}) {
        auto s = encode_qr_symbol(std::string(n, '7'));
        ASSERT_TRUE(s.ok());
        const int b = s->size - 11;  // the 6 × 3 blocks beside the upper-right and lower-left finders
        std::uint32_t upper_right = 0;
        std::uint32_t lower_left = 0;
        const bool with_info = s->version >= 7;
        for (int i = 0; i < 18; ++i) {
            EXPECT_EQ(s->function(b + i % 3, i / 3), with_info) << n << " bytes, bit " << i;
            EXPECT_EQ(s->function(i / 3, b + i % 3), with_info) << n << " bytes, bit " << i;
            if (s->dark(b + i % 3, i / 3)) upper_right |= 1u << i;
            if (s->dark(i / 3, b + i % 3)) lower_left |= 1u << i;
        }
        if (with_info) {
            EXPECT_EQ(upper_right, qr_version_bits(s->version)) << n;
            EXPECT_EQ(lower_left, qr_version_bits(s->version)) << n;
        }
    }
}

// The codewords of a finished symbol, read back in placement order after removing its mask;
// the remainder bits after the last whole codeword go to `remainder`.
std::vector<std::uint8_t> read_codewords(const QrSymbol& symbol, std::vector<int>& remainder) {
    QrSymbol s = symbol;
    qr_apply_mask(s, s.mask);
    std::vector<std::uint8_t> out;
    int bits = 0;
    std::uint8_t acc = 0;
    for (int right = s.size - 1; right >= 1; right -= 2) {
        if (right == 6) right = 5;  // the vertical timing column
        for (int k = 0; k < s.size; ++k) {
            const bool upward = ((right + 1) & 2) == 0;
            const int y = upward ? s.size - 1 - k : k;
            for (int x : {right, right - 1}) {
                if (s.function(x, y)) continue;
                acc = static_cast<std::uint8_t>((acc << 1) | (s.dark(x, y) ? 1 : 0));
                remainder.push_back(s.dark(x, y) ? 1 : 0);
                if (++bits % 8 == 0) {
                    remainder.clear();
                    out.push_back(acc);
                    acc = 0;
                }
            }
        }
    }
    return out;
}

// GF(256) arithmetic over 0x11D, for checking the error correction with syndromes.
std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
        b >>= 1;
    }
    return r;
}

struct BlockLayout {
    int version;
    int blocks;
    int short_data;  // data codewords of a short block
    int long_blocks;  // blocks with one data codeword more, after the short ones
    int ec;
};

// Data and error-correction codewords of every block, de-interleaved.
void split_blocks(const std::vector<std::uint8_t>& cw, const BlockLayout& l,
                  std::vector<std::vector<std::uint8_t>>& data, std::vector<std::vector<std::uint8_t>>& ec) {
    data.assign(static_cast<std::size_t>(l.blocks), {});
    ec.assign(static_cast<std::size_t>(l.blocks), {});
    std::size_t pos = 0;
    for (int i = 0; i <= l.short_data; ++i)
        for (int b = 0; b < l.blocks; ++b)
            if (i < l.short_data || b >= l.blocks - l.long_blocks) data[static_cast<std::size_t>(b)].push_back(cw[pos++]);
    for (int i = 0; i < l.ec; ++i)
        for (int b = 0; b < l.blocks; ++b) ec[static_cast<std::size_t>(b)].push_back(cw[pos++]);
}

// The data codewords of a payload: mode 0100, the count, the bytes, a terminator of up to four
// zero bits, zero bits to a byte boundary, then 0xEC 0x11 pad bytes.
std::vector<std::uint8_t> expected_data(std::string_view payload, int count_bits, std::size_t capacity) {
    std::vector<int> bits;
    auto put = [&](unsigned value, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
    };
    put(4, 4);
    put(static_cast<unsigned>(payload.size()), count_bits);
    for (unsigned char c : payload) put(c, 8);
    for (int i = 0; i < 4 && bits.size() < capacity * 8; ++i) bits.push_back(0);
    while (bits.size() % 8) bits.push_back(0);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        std::uint8_t b = 0;
        for (std::size_t j = 0; j < 8; ++j) b = static_cast<std::uint8_t>((b << 1) | bits[i + j]);
        out.push_back(b);
    }
    for (bool ec = true; out.size() < capacity; ec = !ec) out.push_back(ec ? 0xEC : 0x11);
    return out;
}

// Every block's codewords, as a polynomial, vanish at α^0 .. α^(ec-1); the data codewords are the
// payload's bit stream with its terminator and pad bytes.
TEST(QrCodewords, BlocksCarryTheStreamAndValidErrorCorrection) {
    const BlockLayout layouts[] = {
        {1, 1, 16, 0, 10}, {2, 1, 28, 0, 16}, {3, 1, 44, 0, 26}, {4, 2, 32, 0, 18},
        {5, 2, 43, 0, 24}, {6, 4, 27, 0, 16}, {7, 4, 31, 0, 18}, {8, 4, 38, 2, 22},
        {9, 5, 36, 2, 22}, {10, 5, 43, 1, 26},
    };
    const std::size_t lengths[] = {2, 20, 40, 60, 80, 100, 120, 150, 175, 200};
    std::mt19937 rng(5);
    for (std::size_t k = 0; k < std::size(layouts); ++k) {
        const BlockLayout& l = layouts[k];
        const std::string payload = random_bytes(rng, lengths[k]);
        auto s = encode_qr_symbol(payload);
        ASSERT_TRUE(s.ok());
        ASSERT_EQ(s->version, l.version);
        std::vector<int> remainder;
        const std::vector<std::uint8_t> cw = read_codewords(*s, remainder);
        const std::size_t total = static_cast<std::size_t>(l.blocks * (l.short_data + l.ec) + l.long_blocks);
        ASSERT_EQ(cw.size(), total) << "version " << l.version;
        const bool seven_remainder_bits = l.version >= 2 && l.version <= 6;
        EXPECT_EQ(remainder, std::vector<int>(seven_remainder_bits ? 7 : 0, 0)) << "version " << l.version;

        std::vector<std::vector<std::uint8_t>> data;
        std::vector<std::vector<std::uint8_t>> ec;
        split_blocks(cw, l, data, ec);
        std::vector<std::uint8_t> joined;
        for (const auto& d : data) joined.insert(joined.end(), d.begin(), d.end());
        EXPECT_EQ(joined, expected_data(payload, l.version <= 9 ? 8 : 16, joined.size()))
            << "version " << l.version;

        for (int b = 0; b < l.blocks; ++b) {
            std::vector<std::uint8_t> poly = data[static_cast<std::size_t>(b)];
            poly.insert(poly.end(), ec[static_cast<std::size_t>(b)].begin(), ec[static_cast<std::size_t>(b)].end());
            std::uint8_t root = 1;  // α^i
            for (int i = 0; i < l.ec; ++i, root = gf_mul(root, 2)) {
                std::uint8_t value = 0;  // Horner, highest degree first
                for (std::uint8_t c : poly) value = static_cast<std::uint8_t>(gf_mul(value, root) ^ c);
                EXPECT_EQ(value, 0) << "version " << l.version << " block " << b << " syndrome " << i;
            }
        }
    }
}

TEST(QrMask, AppliedTwiceRestoresAndSparesFunctionModules) {
    auto encoded = encode_qr_symbol("https://vesk.example/p#mask-test");
    ASSERT_TRUE(encoded.ok());
    for (int mask = 0; mask < 8; ++mask) {
        QrSymbol s = *encoded;
        qr_apply_mask(s, mask);
        std::size_t changed = 0;
        for (int y = 0; y < s.size; ++y)
            for (int x = 0; x < s.size; ++x)
                if (s.dark(x, y) != encoded->dark(x, y)) {
                    ++changed;
                    EXPECT_FALSE(s.function(x, y)) << "mask " << mask << " at " << x << "," << y;
                }
        EXPECT_GT(changed, 0u) << mask;
        qr_apply_mask(s, mask);
        EXPECT_EQ(s.modules, encoded->modules) << mask;
        EXPECT_EQ(s.is_function, encoded->is_function) << mask;
    }
}

// The mask used is the first one with the lowest penalty.
TEST(QrMask, ChoiceHasTheLowestPenalty) {
    std::mt19937 rng(99);
    std::vector<std::string> payloads;
    for (std::size_t n : {std::size_t{1}, std::size_t{20}, std::size_t{77}, std::size_t{150}, std::size_t{213}})
        payloads.push_back(random_bytes(rng, n));
    // Two masks share the lowest penalty for these: masks 1 and 3, and masks 2 and 7.
    payloads.push_back("https://h15");
    payloads.push_back("https://h22.e");
    int ties = 0;
    for (const std::string& payload : payloads) {
        const std::size_t n = payload.size();
        auto s = encode_qr_symbol(payload);
        ASSERT_TRUE(s.ok());
        QrSymbol unmasked = *s;
        qr_apply_mask(unmasked, s->mask);
        int penalties[8];
        for (int mask = 0; mask < 8; ++mask) {
            QrSymbol trial = unmasked;
            qr_apply_mask(trial, mask);
            qr_write_format_info(trial, mask);
            penalties[mask] = qr_penalty(trial);
        }
        for (int mask = 0; mask < 8; ++mask) {
            if (mask < s->mask) {
                EXPECT_GT(penalties[mask], penalties[s->mask]) << n << " bytes";
            } else {
                EXPECT_GE(penalties[mask], penalties[s->mask]) << n << " bytes";
                ties += mask > s->mask && penalties[mask] == penalties[s->mask];
            }
        }
    }
    EXPECT_GE(ties, 2);
}

// Hand-counted penalties of small drawings on a version-1 (21 × 21) grid.
TEST(QrMask, PenaltyRules) {
    auto with_row0 = [](std::vector<int> darks) {
        QrSymbol s = qr_blank_symbol(1);
        for (int x : darks) s.modules[static_cast<std::size_t>(x)] = 1;
        return s;
    };
    // All light: runs of 21 (19 each, 42 lines), 400 blocks, 0 % dark (10 steps of 5 %).
    EXPECT_EQ(qr_penalty(qr_blank_symbol(1)), 42 * 19 + 400 * 3 + 100);

    // A dark middle row: every column has light runs of 10 (8 each) on both sides of it.
    QrSymbol bar = qr_blank_symbol(1);
    for (int x = 0; x < 21; ++x) bar.modules[static_cast<std::size_t>(10 * 21 + x)] = 1;
    EXPECT_EQ(qr_penalty(bar), 21 * 19 + 21 * 2 * 8 + 18 * 20 * 3 + 90);

    QrSymbol checker = qr_blank_symbol(1);
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 21; ++x) checker.modules[static_cast<std::size_t>(y * 21 + x)] = (x + y) % 2 == 0;
    EXPECT_EQ(qr_penalty(checker), 0);  // 221 of 441 dark: 50 %

    // Row 0 starts 1011101 0000: one finder-like window (40); the light side the other window
    // needs would lie beyond the edge. Row 0 keeps a light run of 14
    // (12); the other rows 19 each; dark columns a run of 20 (18), the rest 21 (19).
    // Blocks: 13 light pairs in rows 0-1, 380 below. 5 dark: 1 % (9 steps).
    EXPECT_EQ(qr_penalty(with_row0({0, 2, 3, 4, 6})),
              12 + 20 * 19 + 5 * 18 + 16 * 19 + 40 + (13 + 380) * 3 + 90);

    // 0000 1011101 0000 matches both windows (80). Row 0 runs 4, 1, 1, 3, 1, 1, 10: only the
    // last counts (8); blocks: 3 + 9 light pairs in rows 0-1.
    EXPECT_EQ(qr_penalty(with_row0({4, 6, 7, 8, 10})),
              8 + 20 * 19 + 5 * 18 + 16 * 19 + 80 + (3 + 9 + 380) * 3 + 90);
}

TEST(QrSymbolBuild, SetFunctionModuleIgnoresOutsideCoordinates) {
    QrSymbol s = qr_blank_symbol(1);
    const QrSymbol before = s;
    for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {21, 0}, {0, 21}, {100, 100}})
        qr_set_function_module(s, x, y, true);
    EXPECT_EQ(s.modules, before.modules);
    EXPECT_EQ(s.is_function, before.is_function);
    qr_set_function_module(s, 20, 3, true);
    EXPECT_TRUE(s.dark(20, 3));
    EXPECT_TRUE(s.function(20, 3));
    EXPECT_FALSE(s.dark(3, 20));
}

}  // namespace
}  // namespace vesk
