// The gateway's own certificate, made when no other one is given: ECDSA P-256, named after
// the host the phone uses, valid 825 days from today (UTC). Only PEM texts are made here;
// writing cert.pem and key.pem is up to the caller. No state, no I/O besides the system's
// random source.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vesk {

inline constexpr auto kSelfSignedValidity = std::chrono::days(825);
inline constexpr std::size_t kSelfSignedSerialBytes = 16;

struct SelfSignedCert {
    std::string cert_pem;  // "CERTIFICATE" section, CR LF line ends
    std::string key_pem;   // unencrypted PKCS#8 "PRIVATE KEY" section, CR LF line ends
};

// Subject and issuer CN=host; alternative names: the host (an IPv4 address when it has four
// numeric groups, else a DNS name), DNS "localhost" and IP 127.0.0.1. Errors: "{host} is not a
// valid IP address", "{host} is not a DNS name" (non-ASCII), or the TLS library's text.
Result<SelfSignedCert> generate_self_signed_cert(std::string_view host);

// The same, with the validity counted from the calendar date (UTC) of `now`.
Result<SelfSignedCert> generate_self_signed_cert_at(std::string_view host,
                                                    std::chrono::system_clock::time_point now);

}  // namespace vesk
