// Pairing and service utilities.
#include "pairing/pairutil.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/pytext.h"
#include "base/termtext.h"
#include "base/text.h"
#include "state/cmdsettings.h"
#include "state/devices.h"
#include "state/paths.h"
#include "state/platform_fs.h"

namespace vesk {

namespace {

constexpr std::string_view kRelayPairingPrefix = "vesk://r?u=";
constexpr std::string_view kPlainHttpPrefix = "http://";

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_certificate(const std::string& der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
}

// The DER encoding of a name; none when it cannot be encoded.
std::optional<std::string> name_der(const X509_NAME* name) {
    unsigned char* out = nullptr;
    const int length = i2d_X509_NAME(name, &out);
    if (length < 0 || out == nullptr) return std::nullopt;
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    return der;
}

std::string replace_all(std::string text, std::string_view what) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(what, start);
        if (at == std::string::npos) break;
        out.append(text, start, at - start);
        start = at + what.size();
    }
    out.append(text, start, std::string::npos);
    return out;
}

// The first character that would change the meaning of the unencoded pairing text: a
// separator of its query, white space, or a control character.
std::optional<char32_t> first_link_breaking_char(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = utf8_next(text, pos);
        if (cp == U'&' || cp == U'#' || is_unicode_white_space(cp) || is_terminal_control(cp)) {
            return cp;
        }
    }
    return std::nullopt;
}

Result<void> check_link_text(std::string_view text, std::string_view what) {
    if (auto bad = first_link_breaking_char(text)) {
        std::string character;
        append_utf8(*bad, character);
        return fail("the " + std::string(what) + " cannot go into a pairing link: it holds " +
                    py_repr_str(character));
    }
    return ok();
}

bool path_metadata_readable(const Path& path) { return platform::stat_path(path).ok(); }

}  // namespace

bool gateway_is_plain_http(const StateStore& store) {
    return get_setting_text(store, "public_url").starts_with(kPlainHttpPrefix) &&
           get_setting_text(store, "cert_file").empty();
}

bool gateway_ready(const StateStore& store) {
    if (get_setting_text(store, "public_url").empty()) return false;
    if (gateway_is_plain_http(store)) return true;
    return path_metadata_readable(gateway_cert_file(store));
}

awaitable<DetectedHost> resolve_public_host(const StateStore& store) {
    std::string configured = get_setting_text(store, "public_host");
    if (!configured.empty()) co_return DetectedHost{std::move(configured), "config"};
    co_return co_await detect_host_address();
}

std::string url_host_text(std::string_view host) {
    if (host.find(':') == std::string_view::npos) return std::string(host);
    // Appended, not `"[" + std::string(host)`: g++ 12 takes that for an overlapping copy (a
    // false -Wrestrict in the release build).
    std::string bracketed = "[";
    bracketed.append(host);
    bracketed += ']';
    return bracketed;
}

bool cert_is_self_signed(const Path& path) {
    auto der = first_pem_certificate(path);
    if (!der) return false;
    X509Ptr cert = parse_certificate(*der);
    if (!cert) return false;
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    const X509_NAME* issuer = X509_get_issuer_name(cert.get());
    if (subject == nullptr || issuer == nullptr || X509_NAME_entry_count(subject) < 1) return false;
    auto subject_der = name_der(subject);
    auto issuer_der = name_der(issuer);
    return subject_der && issuer_der && *subject_der == *issuer_der;
}

std::string certificate_fingerprint(const Path& path) {
    auto der = first_pem_certificate(path);
    if (!der) return "";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(der->data(), der->size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        return "";
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length * 3);
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) text.push_back(':');
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0xF]);
    }
    return text;
}

Result<std::string> relay_pairing_uri(std::string_view relay_url, std::string_view relay_token,
                                      std::string_view secret) {
    const std::string url = replace_all(replace_all(std::string(relay_url), "wss://"), "ws://");
    TRY(check_link_text(url, "relay url"));
    TRY(check_link_text(relay_token, "relay credential"));
    std::string text(kRelayPairingPrefix);
    text += url;
    text += "&t=";
    text += relay_token;
    text += "&s=";
    text += base64url_encode(secret);
    return text;
}

Result<bool> should_register_hosted(StateStore& store) {
    if (!get_setting_text(store, "relay_url").empty() ||
        !get_setting_text(store, "relay_token").empty()) {
        return false;
    }
    if (!get_setting_text(store, "public_url").empty()) return false;
    const auto devices = TRY(public_device_list(store));
    if (!devices.empty()) return false;
    return !service_task_exists(ServiceTaskKind::Gateway);
}

std::string write_pair_fallback(std::string_view value, std::string_view label) {
    // The label is a device id of ours; it names a file in the folder, never a path.
    if (label.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return "";
    const std::string name =
        label.empty() ? std::string(kPairFallbackName)
                      : "pair-fallback-" + std::string(label) + ".txt";
    const Path dir = config_dir() / kStateDirName;
    if (!ensure_private_dir(dir)) return "";
    const Path path = dir / utf8_path(name);
    std::string content(value);
    content.push_back('\n');
    if (!write_file_with_mode(path, content, kPairFallbackMode)) return "";
    return path_utf8(path);
}

std::string gateway_log_path() { return path_utf8(service_log_path(ServiceTaskKind::Gateway)); }

}  // namespace vesk
