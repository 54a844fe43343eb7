#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/python_oracle.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

using support::hex;
using support::run_python;

// For each line of hex bytes: the standard and the URL-safe unpadded encodings ("-" when empty).
constexpr const char* kEncodeOracle = R"PY(
import base64, sys
for line in sys.stdin.read().split("\n")[:-1]:
    b = bytes.fromhex(line)
    std = base64.b64encode(b).decode()
    url = base64.urlsafe_b64encode(b).decode().rstrip("=")
    print(std or "-", url or "-")
)PY";

TEST(Base64, EncodingMatchesPythonAndDecodesBack) {
    VESK_SKIP_WITHOUT_PYTHON();
    std::mt19937 rng(7);
    std::vector<std::string> cases;
    for (std::size_t len = 0; len < 70; ++len) {  // every tail length, several times over
        for (int k = 0; k < 20; ++k) {
            std::string s(len, '\0');
            for (auto& c : s) c = static_cast<char>(rng() % 256);
            cases.push_back(std::move(s));
        }
    }
    // Long inputs take the vector path for most of their length.
    for (std::size_t len : {100u, 255u, 1000u, 22552u, 22553u, 30001u}) {
        std::string s(len, '\0');
        for (auto& c : s) c = static_cast<char>(rng() % 256);
        cases.push_back(std::move(s));
    }
    std::string input;
    for (const auto& c : cases) input += hex(c) + "\n";
    std::istringstream oracle(run_python(kEncodeOracle, input));
    for (const auto& bytes : cases) {
        std::string want_std, want_url;
        ASSERT_TRUE(oracle >> want_std >> want_url);
        if (want_std == "-") want_std.clear();
        if (want_url == "-") want_url.clear();
        SCOPED_TRACE(hex(bytes));
        const std::string std_text = base64_encode(bytes);
        const std::string url_text = base64url_encode(bytes);
        EXPECT_EQ(std_text, want_std);
        EXPECT_EQ(url_text, want_url);
        auto std_back = base64_decode(std_text);
        auto url_back = base64url_decode(url_text);
        ASSERT_TRUE(std_back) << std_back.error().text();
        ASSERT_TRUE(url_back) << url_back.error().text();
        EXPECT_EQ(*std_back, bytes);
        EXPECT_EQ(*url_back, bytes);
        std::string appended = "prefix";
        base64_encode_append(appended, bytes);
        EXPECT_EQ(appended, "prefix" + want_std);
    }
}

TEST(Base64, TokenLengthsOfTheStoredSecrets) {
    EXPECT_EQ(base64_encode(std::string(32, '\xAB')).size(), 44u);  // a relay root secret
    EXPECT_EQ(base64url_encode(std::string(24, '\xAB')).size(), 32u);
    EXPECT_EQ(base64url_encode(std::string(32, '\xAB')).size(), 43u);
    EXPECT_EQ(base64url_encode(std::string(9, '\xAB')).size(), 12u);
}

struct DecodeCase {
    std::string_view text;
    std::string_view want;  // decoded bytes, or the error text after "!"
};

void check_decoder(Result<std::string> (*decode)(std::string_view),
                   std::initializer_list<DecodeCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto got = decode(c.text);
        if (!c.want.empty() && c.want[0] == '!') {
            ASSERT_FALSE(got) << hex(*got);
            EXPECT_EQ(got.error().text(), c.want.substr(1));
            EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData);
        } else {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(Base64, StandardDecoderIsStrict) {
    check_decoder(base64_decode, {
        {"", ""},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"+/8=", "\xfb\xff"},
        {"QR==", "!invalid last symbol 82 at offset 1"},   // stray bits in the last symbol
        {"QUJ=", "!invalid last symbol 74 at offset 2"},
        {"QQ", "!invalid padding"},                        // missing
        {"QUI", "!invalid padding"},
        {"QQ=", "!invalid padding"},
        {"QQ===", "!invalid padding"},
        {"QUJD=", "!invalid padding"},
        {"QUJD====", "!invalid padding"},
        {"Q===", "!invalid padding"},
        {"QQ=A", "!invalid padding"},                      // "=" inside
        {"=QQQ", "!invalid padding"},
        {"QUJDQ", "!invalid input length 5"},
        {"QUJDQ===", "!invalid padding"},
        {"QUJDQ==", "!invalid input length 7"},
        {"QUJ*", "!invalid symbol 42 at offset 3"},
        {"QU-D", "!invalid symbol 45 at offset 2"},        // URL-safe symbols are foreign here
        {"QU_D", "!invalid symbol 95 at offset 2"},
        {"QUJD QQ==", "!invalid symbol 32 at offset 4"},
        {"QQ=\n", "!invalid symbol 10 at offset 3"},
        {"QUJD\xc3\xa9", "!invalid symbol 195 at offset 4"},
    });
}

TEST(Base64, UrlSafeDecoderIsStrict) {
    check_decoder(base64url_decode, {
        {"", ""},
        {"QQ", "A"},
        {"QUI", "AB"},
        {"QUJD", "ABC"},
        {"-_8", "\xfb\xff"},
        {"QR", "!invalid last symbol 82 at offset 1"},
        {"QUJ", "!invalid last symbol 74 at offset 2"},
        {"Q", "!invalid input length 1"},
        {"QUJDQ", "!invalid input length 5"},
        {"QQ==", "!invalid padding: none is allowed"},
        {"QUI=", "!invalid padding: none is allowed"},
        {"+/8", "!invalid symbol 43 at offset 0"},          // standard symbols are foreign here
        {"QUJ/", "!invalid symbol 47 at offset 3"},
        {"Q*==", "!invalid symbol 42 at offset 1"},
    });
}

TEST(Base64, DecodersAcceptOnlyTheCanonicalTextOfEachByteString) {
    // Every 2- and 3-symbol tail either decodes to bytes that encode back to exactly the same
    // text or is refused: no two texts decode to the same bytes.
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::size_t accepted = 0;
    for (char a : alphabet) {
        for (char b : alphabet) {
            for (int third = -1; third < 64; ++third) {
                std::string text{a, b};
                if (third >= 0) text.push_back(alphabet[third]);
                auto got = base64url_decode(text);
                if (got) {
                    ++accepted;
                    EXPECT_EQ(base64url_encode(*got), text);
                }
            }
        }
    }
    EXPECT_EQ(accepted, 256u + 65536u);
}

}  // namespace
}  // namespace vesk
