#include "net/selfsigned.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <functional>
#include <memory>

#include "base/hostcheck.h"
#include "base/text.h"
#include "platform/random.h"

namespace vesk {
namespace {

constexpr int kIpv4Dots = 3;
constexpr std::array<unsigned char, 4> kLoopbackIpv4 = {127, 0, 0, 1};

template <class T, void (*Free)(T*)>
struct OsslFree {
    void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, OsslFree<T, Free>>;

using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Owned<X509, X509_free>;
using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using BioPtr = Owned<BIO, BIO_free_all>;
using BignumPtr = Owned<BIGNUM, BN_free>;
using BitStringPtr = Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using ExtensionPtr = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using GeneralNamePtr = Owned<GENERAL_NAME, GENERAL_NAME_free>;

struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
struct KeyUsagesFree {
    void operator()(EXTENDED_KEY_USAGE* p) const { sk_ASN1_OBJECT_pop_free(p, ASN1_OBJECT_free); }
};

// The library's reason for the failure of `step`, and an empty error queue afterwards.
Error library_error(std::string_view step) {
    unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    std::string text(step);
    if (reason != nullptr) text += std::string(": ") + reason;
    return Error(std::move(text));
}

// Four non-empty groups of numeric characters (any Unicode numeric, as the host check of the
// command line sees digits) between exactly three dots.
bool looks_like_ipv4(std::string_view host) {
    int dots = 0;
    bool group_empty = true;
    for (std::size_t pos = 0; pos < host.size();) {
        if (host[pos] == '.') {
            if (group_empty) return false;
            ++dots;
            group_empty = true;
            ++pos;
            continue;
        }
        if (!is_numeric_category(utf8_next(host, pos))) return false;
        group_empty = false;
    }
    return dots == kIpv4Dots && !group_empty;
}

std::array<unsigned char, 4> ipv4_bytes(std::string_view host) {
    std::array<unsigned char, 4> bytes{};
    std::size_t index = 0;
    unsigned value = 0;
    for (char c : host) {
        if (c == '.') {
            bytes[index++] = static_cast<unsigned char>(value);
            value = 0;
        } else {
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
    }
    bytes[index] = static_cast<unsigned char>(value);
    return bytes;
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

GeneralNamePtr dns_name(std::string_view name) {
    GeneralNamePtr gen(GENERAL_NAME_new());
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!gen || text == nullptr ||
        ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
        ASN1_IA5STRING_free(text);
        return nullptr;
    }
    GENERAL_NAME_set0_value(gen.get(), GEN_DNS, text);
    return gen;
}

GeneralNamePtr ip_name(const std::array<unsigned char, 4>& address) {
    GeneralNamePtr gen(GENERAL_NAME_new());
    ASN1_OCTET_STRING* bytes = ASN1_OCTET_STRING_new();
    if (!gen || bytes == nullptr ||
        ASN1_OCTET_STRING_set(bytes, address.data(), static_cast<int>(address.size())) != 1) {
        ASN1_OCTET_STRING_free(bytes);
        return nullptr;
    }
    GENERAL_NAME_set0_value(gen.get(), GEN_IPADD, bytes);
    return gen;
}

// The alternative names, built as values (never through the configuration-string parser, so
// no character of the host can add a name of its own).
Result<void> add_alternative_names(X509* cert, std::string_view host, bool host_is_ip) {
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(sk_GENERAL_NAME_new_null());
    if (!names) return library_error("cannot build the alternative names");
    GeneralNamePtr entries[] = {host_is_ip ? ip_name(ipv4_bytes(host)) : dns_name(host),
                                dns_name("localhost"), ip_name(kLoopbackIpv4)};
    for (auto& entry : entries) {
        if (!entry || sk_GENERAL_NAME_push(names.get(), entry.get()) == 0) {
            return library_error("cannot build the alternative names");
        }
        entry.release();
    }
    if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return library_error("cannot add the alternative names");
    }
    return ok();
}

Result<void> add_usages(X509* cert) {
    BitStringPtr key_usage(ASN1_BIT_STRING_new());
    if (!key_usage || ASN1_BIT_STRING_set_bit(key_usage.get(), 0, 1) != 1 ||  // digitalSignature
        X509_add1_ext_i2d(cert, NID_key_usage, key_usage.get(), 1, X509V3_ADD_DEFAULT) != 1) {
        return library_error("cannot add the key usage");
    }
    std::unique_ptr<EXTENDED_KEY_USAGE, KeyUsagesFree> purposes(sk_ASN1_OBJECT_new_null());
    ASN1_OBJECT* server_auth = OBJ_nid2obj(NID_server_auth);
    if (!purposes || server_auth == nullptr || sk_ASN1_OBJECT_push(purposes.get(), server_auth) == 0 ||
        X509_add1_ext_i2d(cert, NID_ext_key_usage, purposes.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return library_error("cannot add the extended key usage");
    }
    // A subject key identifier, as certificate tools add by themselves.
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtensionPtr key_id(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash"));
    if (!key_id || X509_add_ext(cert, key_id.get(), -1) != 1) {
        return library_error("cannot add the key identifier");
    }
    return ok();
}

Result<void> set_serial(X509* cert) {
    std::array<unsigned char, kSelfSignedSerialBytes> bytes{};
    TRY(platform::system_random(bytes.data(), bytes.size()));
    bytes[0] &= 0x7F;  // a positive INTEGER of at most 16 bytes
    BignumPtr value(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!value || BN_to_ASN1_INTEGER(value.get(), X509_get_serialNumber(cert)) == nullptr) {
        return library_error("cannot set the serial number");
    }
    return ok();
}

Result<void> set_validity(X509* cert, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const sys_days today = floor<days>(now);
    const auto not_before = static_cast<std::time_t>(sys_seconds(today).time_since_epoch().count());
    const auto not_after =
        static_cast<std::time_t>(sys_seconds(today + kSelfSignedValidity).time_since_epoch().count());
    if (ASN1_TIME_set(X509_getm_notBefore(cert), not_before) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert), not_after) == nullptr) {
        return library_error("cannot set the validity");
    }
    return ok();
}

Result<void> set_names(X509* cert, std::string_view host) {
    NamePtr name(X509_NAME_new());
    // V_ASN1_UTF8STRING (not an MBSTRING_ type) takes the text as it is, without the 64-byte
    // common-name bound that would refuse a long DNS name.
    if (!name ||
        X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(host.data()),
                                   static_cast<int>(host.size()), -1, 0) != 1 ||
        X509_set_subject_name(cert, name.get()) != 1 || X509_set_issuer_name(cert, name.get()) != 1) {
        return library_error("cannot set the certificate name");
    }
    return ok();
}

// PEM text with every line ended by CR LF.
std::string crlf_lines(std::string_view lf_text) {
    std::string out;
    out.reserve(lf_text.size() + lf_text.size() / 32);
    for (char c : lf_text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

Result<std::string> pem_text(const std::function<int(BIO*)>& write, std::string_view what) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return library_error("cannot encode the " + std::string(what));
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return crlf_lines(std::string_view(data, static_cast<std::size_t>(size)));
}

}  // namespace

Result<SelfSignedCert> generate_self_signed_cert_at(std::string_view host,
                                                    std::chrono::system_clock::time_point now) {
    const bool host_is_ip = looks_like_ipv4(host);
    if (host_is_ip && !is_ipv4_literal(host)) {
        return fail(std::string(host) + " is not a valid IP address", ErrorKind::InvalidInput);
    }
    if (!host_is_ip && !is_ascii(host)) {
        return fail(std::string(host) + " is not a DNS name", ErrorKind::InvalidInput);
    }

    ERR_clear_error();
    PkeyPtr key(EVP_EC_gen(SN_X9_62_prime256v1));
    if (!key) return library_error("cannot generate the key");
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        X509_set_pubkey(cert.get(), key.get()) != 1) {
        return library_error("cannot build the certificate");
    }
    TRY(set_serial(cert.get()));
    TRY(set_names(cert.get(), host));
    TRY(set_validity(cert.get(), now));
    TRY(add_alternative_names(cert.get(), host, host_is_ip));
    TRY(add_usages(cert.get()));
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return library_error("cannot sign the certificate");
    }

    SelfSignedCert out;
    out.cert_pem = TRY(pem_text([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); },
                                "certificate"));
    out.key_pem = TRY(pem_text(
        [&](BIO* bio) {
            return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        },
        "private key"));
    return out;
}

Result<SelfSignedCert> generate_self_signed_cert(std::string_view host) {
    return generate_self_signed_cert_at(host, std::chrono::system_clock::now());
}

}  // namespace vesk
