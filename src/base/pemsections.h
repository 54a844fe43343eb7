// The sections of a PEM stream (RFC 7468), read in order: how the certificate and key files
// the gateway is given are taken apart.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace vesk {

enum class PemWalk {
    done,       // every section was visited, or the visitor stopped
    malformed,  // a section that starts but cannot be read
};

// Calls `visit` with each section's label and DER bytes, in file order, until it returns
// false. The DER bytes are valid during the call only and wiped after it (key sections hold
// secrets). Text outside the sections is ignored; a stream without sections is done at once.
PemWalk walk_pem_sections(
    std::string_view bytes,
    const std::function<bool(std::string_view label, const unsigned char* der, long length)>& visit);

}  // namespace vesk
