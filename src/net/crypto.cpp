// Root key, pair id and the AEAD seal, with OpenSSL 3's HKDF, SHA-256 and ChaCha20-Poly1305.
#include "net/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "state/tokens.h"

namespace vesk {

namespace {

struct KdfDeleter {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

Error openssl_failure(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string message = what;
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += ": ";
        message += text;
    }
    return fail(std::move(message));
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }  // cleanses too
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr int kMaxUpdateBytes = 1 << 30;  // EVP_*Update take an int length

bool aead_sizes_ok(std::string_view key, std::string_view nonce) {
    return key.size() == kAeadKeyBytes && nonce.size() == kAeadNonceBytes;
}

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Feeds `in` through the cipher into `out` in pieces EVP accepts.
bool cipher_update(EVP_CIPHER_CTX* ctx, unsigned char* out, std::string_view in) {
    while (!in.empty()) {
        const int piece = static_cast<int>(std::min<std::size_t>(in.size(), kMaxUpdateBytes));
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, bytes_of(in), piece) != 1) return false;
        if (out != nullptr) out += written;
        in.remove_prefix(static_cast<std::size_t>(piece));
    }
    return true;
}

CipherCtx start_cipher(std::string_view key, std::string_view nonce, bool encrypt,
                       std::string_view associated_data) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, bytes_of(key),
                          bytes_of(nonce), encrypt ? 1 : 0) != 1) {
        return nullptr;
    }
    if (!associated_data.empty() && !cipher_update(ctx.get(), nullptr, associated_data)) {
        return nullptr;
    }
    return ctx;
}

}  // namespace

// HKDF-SHA256 extract-and-expand; an empty salt is RFC 5869's "not provided".
Result<std::string> hkdf_sha256(std::string_view salt, std::string_view ikm,
                                std::string_view info, std::size_t length) {
    std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf) return openssl_failure("HKDF is not available");
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return openssl_failure("cannot start HKDF");

    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
    params[n] = OSSL_PARAM_construct_end();

    std::string out(length, '\0');
    if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(),
                       params) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return openssl_failure("HKDF failed");
    }
    return out;
}

Result<std::string> channel_root_key(std::string_view secret) {
    if (secret.size() < kMinPairingSecretBytes) return fail("pairing secret too short");
    return hkdf_sha256({}, secret, kChannelRootLabel, kRootKeyBytes);
}

std::string pair_id(std::string_view root_key) {
    std::string input;
    input.reserve(root_key.size() + kPairIdLabel.size());
    input.append(root_key);
    input.append(kPairIdLabel);
    std::string digest = sha256_hex(input);
    OPENSSL_cleanse(input.data(), input.size());
    digest.resize(kPairIdHexDigits);
    return digest;
}

Result<void> aead_encrypt_into(std::string& out, std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view associated_data) {
    if (!aead_sizes_ok(key, nonce)) return fail("aead_encrypt: bad key or nonce size");
    CipherCtx ctx = start_cipher(key, nonce, true, associated_data);
    if (!ctx) return openssl_failure("ChaCha20-Poly1305 failed");
    const std::size_t start = out.size();
    out.resize(start + plaintext.size() + kAeadTagBytes);
    auto* into = reinterpret_cast<unsigned char*>(out.data() + start);
    int last = 0;
    if (!cipher_update(ctx.get(), into, plaintext) ||
        EVP_CipherFinal_ex(ctx.get(), into + plaintext.size(), &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagBytes),
                            into + plaintext.size()) != 1) {
        OPENSSL_cleanse(into, plaintext.size());
        out.resize(start);
        return openssl_failure("ChaCha20-Poly1305 failed");
    }
    return ok();
}

Result<std::string> aead_encrypt(std::string_view key, std::string_view nonce,
                                 std::string_view plaintext, std::string_view associated_data) {
    std::string out;
    TRY(aead_encrypt_into(out, key, nonce, plaintext, associated_data));
    return out;
}

std::optional<std::string> aead_decrypt(std::string_view key, std::string_view nonce,
                                        std::string_view sealed, std::string_view associated_data) {
    if (!aead_sizes_ok(key, nonce) || sealed.size() < kAeadTagBytes) return std::nullopt;
    const std::string_view ciphertext = sealed.substr(0, sealed.size() - kAeadTagBytes);
    unsigned char tag[kAeadTagBytes];
    std::memcpy(tag, sealed.data() + ciphertext.size(), kAeadTagBytes);
    CipherCtx ctx = start_cipher(key, nonce, false, associated_data);
    if (!ctx) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::string plain(ciphertext.size(), '\0');
    auto* into = reinterpret_cast<unsigned char*>(plain.data());
    int last = 0;
    // EVP compares the tag in constant time in Final.
    if (!cipher_update(ctx.get(), into, ciphertext) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagBytes), tag) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), into + ciphertext.size(), &last) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        ERR_clear_error();
        return std::nullopt;
    }
    return plain;
}

}  // namespace vesk
