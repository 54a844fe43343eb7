// Root key and pair id, with OpenSSL 3's HKDF and SHA-256.
#include "net/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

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

}  // namespace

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

}  // namespace vesk
