// Random codes and tokens from the system random source; SHA-256 and the constant-time compare
// from libcrypto.
#include "state/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <bit>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "platform/random.h"

namespace vesk {

namespace {

constexpr std::size_t kCodeLength = 8;  // characters

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "vesk: fatal internal error: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

std::uint64_t random_u64() {
    unsigned char b[8];
    auto filled = platform::system_random(b, sizeof b);
    if (!filled.ok()) fatal("the system random source failed");
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];  // little-endian
    return v;
}

}  // namespace

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (n == 0) return out;
    auto filled = platform::system_random(reinterpret_cast<unsigned char*>(out.data()), n);
    if (!filled.ok()) fatal("the system random source failed");
    return out;
}

std::optional<std::uint64_t> code_index(std::uint64_t v, std::uint64_t n) {
    // Widening multiply: the high half is the index; values whose low half lies above the
    // zone are rejected, which removes the bias of the remainder.
    unsigned __int128 product = static_cast<unsigned __int128>(v) * n;
    auto low = static_cast<std::uint64_t>(product);
    std::uint64_t zone = (n << std::countl_zero(n)) - 1;
    if (low > zone) return std::nullopt;
    return static_cast<std::uint64_t>(product >> 64);
}

std::string random_code(std::string_view alphabet) {
    if (alphabet.empty()) fatal("random_code over an empty alphabet");
    std::string out;
    out.reserve(kCodeLength);
    while (out.size() < kCodeLength) {
        if (auto index = code_index(random_u64(), alphabet.size())) out += alphabet[*index];
    }
    return out;
}

std::string token_urlsafe(std::size_t n) {
    std::string bytes = random_bytes(n);
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                              reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        fatal("SHA-256 failed");
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string random_hex(std::size_t n) { return hex_lower(random_bytes(n)); }

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // CRYPTO_memcmp ORs the XOR of every byte pair into one accumulator, with no early exit.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vesk
