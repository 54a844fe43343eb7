#include "base/siphash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "support/python_oracle.h"
#include "support/temp_home.h"
#include "support/strings.h"

namespace vesk {
namespace {

using support::hex;

// Texts of every length across a few blocks, random bytes, and UTF-8.
std::vector<std::string> sample_texts() {
    std::vector<std::string> texts;
    std::string ramp;
    for (int n = 0; n <= 40; ++n) {
        texts.push_back(ramp);
        ramp.push_back(static_cast<char>(n * 37 + 1));
    }
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        std::string t(rng() % 200, '\0');
        for (char& c : t) c = static_cast<char>(rng());
        texts.push_back(t);
    }
    texts.push_back("{\"ok\":true}");
    texts.push_back("héllo 中文 \xF0\x9F\x98\x80");
    texts.push_back(std::string(4096, 'x'));
    return texts;
}

// SipHash-1-3 by OpenSSL's MAC with the same key and an 8-byte output (little-endian).
std::uint64_t openssl_siphash13(std::uint64_t k0, std::uint64_t k1, const std::string& bytes) {
    unsigned char key[16];
    for (int i = 0; i < 8; ++i) {
        key[i] = static_cast<unsigned char>(k0 >> (8 * i));
        key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
    }
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EXPECT_NE(mac, nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    unsigned int c_rounds = 1, d_rounds = 3;
    std::size_t size = 8;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_end(),
    };
    EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), 1);
    unsigned char out[8];
    std::size_t out_len = 0;
    EXPECT_EQ(EVP_MAC_final(ctx, out, &out_len, sizeof out), 1);
    EXPECT_EQ(out_len, 8u);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    std::uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x |= std::uint64_t{out[i]} << (8 * i);
    return x;
}

TEST(SipHash, AgreesWithOpenSslUnderZeroAndOtherKeys) {
    const std::uint64_t keys[][2] = {{0, 0}, {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL},
                                     {~0ULL, 0x8000000000000001ULL}};
    for (const auto& k : keys)
        for (const auto& text : sample_texts())
            ASSERT_EQ(siphash13(k[0], k[1], text), openssl_siphash13(k[0], k[1], text)) << hex(text);
}

TEST(SipHash, FeedingInPiecesGivesTheSameHash) {
    const std::string text = "the quick brown fox jumps over the lazy dog, twice over";
    const std::uint64_t whole = siphash13(3, 5, text);
    for (std::size_t a = 0; a <= text.size(); ++a) {
        for (std::size_t b = a; b <= text.size(); b += 3) {
            SipHasher13 h(3, 5);
            h.update(std::string_view(text).substr(0, a));
            h.update(std::string_view(text).substr(a, b - a));
            h.update(std::string_view(text).substr(b));
            ASSERT_EQ(h.finish(), whole) << a << " " << b;
        }
    }
}

// python3.11's hash() of bytes is SipHash-1-3 with zero keys when PYTHONHASHSEED is 0.
constexpr const char* kPythonHashSetup = R"(
import sys
assert sys.hash_info.algorithm == 'siphash13', sys.hash_info.algorithm
def tag(b):
    return format(hash(b + b'\xff') & (2**64 - 1), '016x')
)";

TEST(SipHash, TextTagsMatchPythonHash) {
    if (!support::have_python()) GTEST_SKIP() << "python3 not found";
    support::set_env_var("PYTHONHASHSEED", "0");
    const auto texts = sample_texts();
    std::string input;
    for (const auto& t : texts) input += (t.empty() ? "-" : hex(t)) + "\n";
    const std::string script = std::string(kPythonHashSetup) + R"(
for line in sys.stdin.read().split():
    print(tag(b'' if line == '-' else bytes.fromhex(line)))
)";
    const auto expected = support::split(support::run_python(script, input), '\n');
    ASSERT_EQ(expected.size(), texts.size());
    bool saw_leading_zero = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string tag = text_hash_hex(texts[i]);
        EXPECT_EQ(tag, expected[i]) << hex(texts[i]);
        saw_leading_zero = saw_leading_zero || tag[0] == '0';
    }
    EXPECT_TRUE(saw_leading_zero) << "no sample tested the zero padding";
}

// Documents whose tag text Python builds with json.dumps(ensure_ascii=False) and compact
// separators, after turning non-finite floats into None.
const char* const kDocuments[] = {
    R"({})",
    R"([])",
    R"(null)",
    R"("")",
    R"({"b":1,"a":[true,false,null],"c":{"z":{},"y":[]}})",
    R"({"text":"h\u00e9llo \u4e2d\u6587 \ud83d\ude00 \u2028 \u007f \u0080"})",
    R"({"ctl":"\u0000\u0001\b\t\n\f\r\u001f","q":"\"\\/"})",
    R"({"ints":[0,-1,18446744073709551615,-9223372036854775808,42]})",
    R"({"floats":[0.1,1.0,-0.0,1e16,1e-05,0.0001,1.5e300,5e-324,123456789.125]})",
    R"({"odd":[NaN,Infinity,-Infinity,{"x":NaN}],"keep":1.5})",
    R"([[[[["deep"]]]]])",
};

TEST(SipHash, StateTagsMatchPythonOverTheCompactUnescapedText) {
    if (!support::have_python()) GTEST_SKIP() << "python3 not found";
    support::set_env_var("PYTHONHASHSEED", "0");
    std::string input;
    for (const char* doc : kDocuments) input += std::string(doc) + "\n";
    const std::string script = std::string(kPythonHashSetup) + R"(
import json, math
def finite(v):
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if isinstance(v, list):
        return [finite(x) for x in v]
    if isinstance(v, dict):
        return {k: finite(x) for k, x in v.items()}
    return v
for line in sys.stdin.buffer.read().decode('utf-8').split('\n'):
    if line:
        text = json.dumps(finite(json.loads(line)), ensure_ascii=False, separators=(',', ':'))
        b = text.encode('utf-8')
        print(b.hex(), tag(b))
)";
    const auto lines = support::split(support::run_python(script, input), '\n');
    ASSERT_EQ(lines.size(), std::size(kDocuments));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto doc = parse_json(kDocuments[i]);
        ASSERT_TRUE(doc.ok()) << kDocuments[i];
        const auto fields = support::split(lines[i], ' ');
        ASSERT_EQ(fields.size(), 2u) << lines[i];
        EXPECT_EQ(hex(version_tag_text(*doc)), fields[0]) << kDocuments[i];
        EXPECT_EQ(json_version_tag(*doc), fields[1]) << kDocuments[i];
    }
}

TEST(SipHash, TagsFollowValueAndOrderOnly) {
    auto a = parse_json(R"({"x":1,"y":[1,2]})");
    auto b = parse_json(R"({ "x" : 1, "y" : [ 1 , 2 ] })");
    auto swapped = parse_json(R"({"y":[1,2],"x":1})");
    ASSERT_TRUE(a.ok() && b.ok() && swapped.ok());
    EXPECT_EQ(json_version_tag(*a), json_version_tag(*b));
    EXPECT_NE(json_version_tag(*a), json_version_tag(*swapped));
    // The integer 1 and the float 1.0 are different texts, so different states.
    EXPECT_NE(json_version_tag(Json(1)), json_version_tag(Json(1.0)));
    // Non-finite floats and null share a tag: both are written null.
    EXPECT_EQ(json_version_tag(Json::array({std::nan("")})), json_version_tag(Json::array({nullptr})));
}

}  // namespace
}  // namespace vesk
