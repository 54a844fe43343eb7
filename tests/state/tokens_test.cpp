// Random codes, tokens, SHA-256 and the constant-time comparison.
#include "state/tokens.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <map>
#include <set>

#include "base/base64.h"

namespace vesk {
namespace {

TEST(CodeIndex, MultiplyAndRejectTable) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
    struct Case {
        std::uint64_t v, n;
        std::optional<std::uint64_t> index;
    };
    const Case cases[] = {
        {0, 10, 0},
        {kHalf, 10, 5},                       // 10 * 2^63 = 5 * 2^64, low half 0
        {kMax, 10, std::nullopt},             // low half 2^64 - 10 lies above the zone
        {0x0FFFFFFFFFFFFFFFull, 10, 0},
        {kHalf - 1, 1, 0},                    // n = 1: the zone is 2^63 - 1 and the low half is v
        {kHalf, 1, std::nullopt},
        {kMax, 1, std::nullopt},
        {kMax, kHalf, std::nullopt},
        {kHalf - 1, kHalf, std::nullopt},     // low half 2^63, one past the zone
        {2, kHalf, 1},                        // 2 * 2^63 = 2^64, low half 0
        // Low half exactly the zone (accepted), then one past it (rejected).
        {0xEF3E45306EB3E453ull, 37, 34},
        {0x0400000000000000ull, 37, std::nullopt},
        {0x81C11F7047DC11F7ull, 57, 28},
        {0x0400000000000000ull, 57, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_index(c.v, c.n), c.index) << c.v << " over " << c.n;
    }
    // Whatever the value, an accepted index lies inside the alphabet.
    const std::uint64_t widths[] = {1, 10, 37, 57, 1000, kHalf + 1};
    const std::uint64_t values[] = {0, 1, kHalf - 1, kHalf, kMax - 1, kMax, 0x123456789ABCDEF};
    for (std::uint64_t n : widths) {
        for (std::uint64_t v : values) {
            if (auto i = code_index(v, n)) {
                EXPECT_LT(*i, n);
            }
        }
    }
}

TEST(CodeIndex, RejectionLeavesEveryIndexEquallyLikely) {
    // Over a small stand-in width the same rule gives each index the same number of accepted
    // values: check it on 16-bit values with the 16-bit zone, which the 64-bit rule mirrors.
    for (std::uint32_t n : {3u, 10u, 37u, 57u}) {
        const unsigned lz = static_cast<unsigned>(__builtin_clz(n)) - 16;
        const std::uint32_t zone = ((n << lz) & 0xFFFF) - 1;
        std::map<std::uint32_t, int> counts;
        for (std::uint32_t v = 0; v < 65536; ++v) {
            std::uint32_t product = v * n;
            if ((product & 0xFFFF) <= zone) ++counts[product >> 16];
        }
        ASSERT_EQ(counts.size(), n);
        std::set<int> distinct;
        for (const auto& [index, count] : counts) distinct.insert(count);
        EXPECT_EQ(distinct.size(), 1u) << n;
    }
}

TEST(RandomCode, DigitsAndAlphabets) {
    for (int i = 0; i < 500; ++i) {
        std::string code = random_code(kDigitAlphabet);
        ASSERT_EQ(code.size(), 8u);
        for (char c : code) EXPECT_TRUE(c >= '0' && c <= '9') << code;
        std::string id = random_code(kDeviceIdAlphabet);
        ASSERT_EQ(id.size(), 8u);
        EXPECT_EQ(id.find_first_of("lIO01"), std::string::npos) << id;
        for (char c : id) EXPECT_NE(kDeviceIdAlphabet.find(c), std::string::npos);
    }
    EXPECT_EQ(kDeviceIdAlphabet.size(), 57u);
    EXPECT_EQ(kTempNameAlphabet.size(), 37u);
    EXPECT_EQ(random_code("z"), "zzzzzzzz");
}

TEST(RandomCode, RoughlyUniform) {
    // 160,000 digits: each count is about 16,000 with a standard deviation near 120.
    std::array<int, 10> counts{};
    for (int i = 0; i < 20000; ++i)
        for (char c : random_code(kDigitAlphabet)) ++counts[c - '0'];
    for (int count : counts) {
        EXPECT_GT(count, 15000);
        EXPECT_LT(count, 17000);
    }
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i)
        for (char c : random_code(kTempNameAlphabet)) seen.insert(c);
    EXPECT_EQ(seen.size(), kTempNameAlphabet.size());
    std::set<std::string> codes;
    for (int i = 0; i < 1000; ++i) codes.insert(random_code(kDeviceIdAlphabet));
    EXPECT_EQ(codes.size(), 1000u);
}

TEST(RandomCodeDeathTest, EmptyAlphabetIsFatal) {
    EXPECT_DEATH((void)random_code(""), "empty alphabet");
}

TEST(TokenUrlsafe, LengthsAndAlphabet) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {24, 32}, {32, 43}, {9, 12}, {0, 0}, {1, 2}, {2, 3}, {3, 4}, {100, 134},
    };
    for (auto [bytes, length] : cases) {
        std::string token = token_urlsafe(bytes);
        ASSERT_EQ(token.size(), length) << bytes;
        EXPECT_EQ(token.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << token;
        auto decoded = base64url_decode(token);
        ASSERT_TRUE(decoded.ok()) << token;
        EXPECT_EQ(decoded->size(), bytes);
    }
    // Over many tokens both URL-safe characters turn up, and no two tokens repeat.
    std::string all;
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string t = token_urlsafe(32);
        all += t;
        seen.insert(t);
    }
    EXPECT_NE(all.find('-'), std::string::npos);
    EXPECT_NE(all.find('_'), std::string::npos);
    EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomBytes, SizeAndFreshness) {
    EXPECT_EQ(random_bytes(0), "");
    std::string a = random_bytes(32), b = random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

TEST(Sha256Hex, KnownVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    for (const auto& [input, hex] : cases) {
        std::string out = sha256_hex(input);
        EXPECT_EQ(out.size(), 64u);
        EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(out, hex) << input.substr(0, 20);
    }
}

TEST(ConstantTimeEqual, Table) {
    const std::string h = sha256_hex("token");
    std::string last = h;
    last.back() = last.back() == '0' ? '1' : '0';
    std::string first = h;
    first.front() = first.front() == '0' ? '1' : '0';
    EXPECT_TRUE(constant_time_equal(h, h));
    EXPECT_TRUE(constant_time_equal(h, std::string(h)));
    EXPECT_FALSE(constant_time_equal(h, last));
    EXPECT_FALSE(constant_time_equal(h, first));
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_FALSE(constant_time_equal(h, h.substr(0, 63)));
    EXPECT_FALSE(constant_time_equal("", "a"));
    EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
    EXPECT_TRUE(constant_time_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
}

}  // namespace
}  // namespace vesk
