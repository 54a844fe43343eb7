// libFuzzer target for the QR encoder: any byte string either encodes (up to the version-10 M
// capacity) into a well-formed symbol and both renderings, or fails with the too-long error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/qr.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::size_t count_lines(const std::string& text) {
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    auto symbol = vesk::encode_qr_symbol(payload);
    if (size > vesk::kQrMaxPayloadBytes) {
        check(!symbol.ok());
        check(symbol.error().text() == "payload of " + std::to_string(size) +
                                           " bytes is too long for a version-10 M QR code");
        return 0;
    }
    check(symbol.ok());
    const vesk::QrSymbol& s = *symbol;
    check(s.version == vesk::qr_version_for(size));
    check(s.version >= vesk::kQrMinVersion && s.version <= vesk::kQrMaxVersion);
    check(s.size == 4 * s.version + 17);
    check(s.mask >= 0 && s.mask < 8);
    check(s.dark(8, s.size - 8));

    // Masking twice is the identity.
    vesk::QrSymbol twice = s;
    vesk::qr_apply_mask(twice, s.mask);
    vesk::qr_apply_mask(twice, s.mask);
    check(twice.modules == s.modules);

    const std::string ascii = vesk::render_qr(s, true);
    const std::string half = vesk::render_qr(s, false);
    const std::size_t padded = static_cast<std::size_t>(s.size + 2 * vesk::kQrQuietZoneModules);
    check(count_lines(ascii) == padded);
    check(count_lines(half) == (padded + 1) / 2);
    check(half.size() == (padded + 1) / 2 * (padded * 23 + 4) + (padded + 1) / 2 - 1);
    check(std::string_view(half).substr(half.size() - 4) == "\x1b[0m");
    check(*vesk::encode_qr(payload, false) == half);
    return 0;
}
