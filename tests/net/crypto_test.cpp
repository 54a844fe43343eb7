// Root key and pair id against python3's hmac and hashlib (HKDF written out in the script).
#include "net/crypto.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python_oracle.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

using support::hex;
using support::run_python;

// RFC 5869 from its definition; an absent salt is HashLen zero bytes. Per input line (hex of
// the secret): the root key and the pair id of that root key.
constexpr const char* kOracle = R"(
import hashlib, hmac, sys

def hkdf_sha256(salt, ikm, info, length):
    prk = hmac.new(salt if salt else bytes(32), ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]

for line in sys.stdin.read().split():
    root = hkdf_sha256(b"", bytes.fromhex(line), b"vesk relay root v1", 32)
    print(root.hex(), hashlib.sha256(root + b"vesk pair id").hexdigest()[:16])
)";

TEST(ChannelRootKey, MatchesPythonHkdfAndPairId) {
    VESK_SKIP_WITHOUT_PYTHON();
    std::mt19937 rng(11106);
    std::vector<std::string> secrets;
    for (std::size_t size : {16u, 17u, 31u, 32u, 33u, 64u, 65u, 200u}) {
        for (int k = 0; k < 25; ++k) {
            std::string s(size, '\0');
            for (char& c : s) c = static_cast<char>(rng());
            secrets.push_back(s);
        }
    }
    std::string input;
    for (const auto& s : secrets) input += hex(s) + "\n";
    std::istringstream oracle(run_python(kOracle, input));
    bool saw_leading_zero = false;
    for (const auto& secret : secrets) {
        std::string want_root, want_id;
        ASSERT_TRUE(oracle >> want_root >> want_id);
        auto root = channel_root_key(secret);
        ASSERT_TRUE(root.ok()) << root.error().text();
        ASSERT_EQ(root->size(), kRootKeyBytes);
        EXPECT_EQ(hex(*root), want_root) << hex(secret);
        const std::string id = pair_id(*root);
        EXPECT_EQ(id, want_id);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(id.size(), kPairIdHexDigits);
        saw_leading_zero |= id[0] == '0';
    }
    EXPECT_TRUE(saw_leading_zero) << "no digest byte below 16 came up; widen the sample";
}

// The labels are part of the protocol: a stored relay device's pair id must never change.
TEST(ChannelRootKey, FixedKnownAnswer) {
    std::string secret;
    for (int i = 0; i < 32; ++i) secret.push_back(static_cast<char>(i));
    auto root = channel_root_key(secret);
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(hex(*root), "3608f4363bcdc4e1c309f4044e1313365a6d344dad98814bca54e146f7a9c7ce");
    EXPECT_EQ(pair_id(*root), "cf52d7dd1ca62ea2");
}

TEST(ChannelRootKey, RefusesShortSecrets) {
    for (std::size_t size : {0u, 1u, 15u}) {
        auto root = channel_root_key(std::string(size, 'k'));
        ASSERT_FALSE(root.ok()) << size;
        EXPECT_EQ(root.error().text(), "pairing secret too short");
    }
    EXPECT_TRUE(channel_root_key(std::string(16, 'k')).ok());
}

TEST(PairId, DependsOnEveryByteOfTheRootKey) {
    const std::string root(32, '\x5a');
    const std::string base = pair_id(root);
    for (std::size_t i = 0; i < root.size(); ++i) {
        std::string changed = root;
        changed[i] ^= 1;
        EXPECT_NE(pair_id(changed), base) << i;
    }
    EXPECT_NE(pair_id(root.substr(0, 31)), base);
}

std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// RFC 8439, section 2.8.2: the AEAD test vector.
TEST(Aead, Rfc8439Section282Vector) {
    const std::string key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const std::string nonce = unhex("070000004041424344454647");
    const std::string aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    auto sealed = aead_encrypt(key, nonce, plaintext, aad);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(hex(*sealed),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
              "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
              "3ff4def08e4b7a9de576d26586cec64b6116"
              "1ae10b594f09e26a7e902ecbd0600691");
    auto opened = aead_decrypt(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plaintext);
}

TEST(Aead, RefusesEveryChangedBit) {
    const std::string key(32, 'k');
    const std::string nonce(12, 'n');
    const std::string sealed = *aead_encrypt(key, nonce, "sealed text", "ad");
    for (std::size_t i = 0; i < sealed.size() * 8; ++i) {
        std::string changed = sealed;
        changed[i / 8] = static_cast<char>(changed[i / 8] ^ (1 << (i % 8)));
        EXPECT_FALSE(aead_decrypt(key, nonce, changed, "ad")) << i;
    }
    EXPECT_FALSE(aead_decrypt(key, nonce, sealed, "da"));
    EXPECT_FALSE(aead_decrypt(key, nonce, sealed.substr(0, 15), "ad"));
    EXPECT_EQ(aead_decrypt(key, nonce, *aead_encrypt(key, nonce, "", ""), ""), std::optional<std::string>(""));
    EXPECT_FALSE(aead_encrypt(key.substr(1), nonce, "x", "").ok());
}

}  // namespace
}  // namespace vesk
