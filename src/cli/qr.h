// QR Code (ISO/IEC 18004, Model 2) for pairing payloads: byte mode, error-correction level M,
// versions 1 to 10, automatic mask choice, and the two console renderings (coloured half blocks,
// or two full blocks per module for `--ascii`). Pure: no I/O, no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vesk {

inline constexpr int kQrMinVersion = 1;
inline constexpr int kQrMaxVersion = 10;
inline constexpr std::size_t kQrMaxPayloadBytes = 213;  // the version-10 M capacity, bytes
inline constexpr int kQrQuietZoneModules = 2;           // per side; narrower than the standard's 4

// The symbol under construction. Both grids are size × size, indexed [y * size + x]
// (row y, column x). A module is 1 when dark. A set `is_function` flag marks function patterns,
// format and version areas and the dark module: they take no data bits and are never masked.
struct QrSymbol {
    int version = 0;
    int size = 0;
    int mask = -1;  // the mask applied by encode_qr_symbol; -1 while still unmasked
    std::vector<std::uint8_t> modules;
    std::vector<std::uint8_t> is_function;

    bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y * size + x)] != 0; }
    bool function(int x, int y) const {
        return is_function[static_cast<std::size_t>(y * size + x)] != 0;
    }
};

// The smallest version whose level-M data capacity holds n payload bytes; 0 when n exceeds
// kQrMaxPayloadBytes.
int qr_version_for(std::size_t n);

// An all-light symbol of the version, without any pattern drawn.
QrSymbol qr_blank_symbol(int version);

// Sets module (x, y) and its function flag; coordinates outside the symbol are ignored.
void qr_set_function_module(QrSymbol& symbol, int x, int y, bool dark);
// Inverts every data module where data mask `mask` (0 to 7) holds; applying it twice restores.
void qr_apply_mask(QrSymbol& symbol, int mask);
// Writes both copies of the level-M format information for `mask` and sets the dark module.
void qr_write_format_info(QrSymbol& symbol, int mask);

// The 15-bit format word for level M and `mask`, after the 0x5412 XOR.
std::uint16_t qr_format_bits(int mask);
// The 18-bit version word (versions 7 to 10 carry it).
std::uint32_t qr_version_bits(int version);
// The mask-choice penalty of the whole symbol as it stands (all four rules).
int qr_penalty(const QrSymbol& symbol);

// The finished, masked symbol of the payload bytes, or the too-long error.
Result<QrSymbol> encode_qr_symbol(std::string_view payload);
// The console text of a symbol with its quiet zone; lines joined by "\n", none after the last.
std::string render_qr(const QrSymbol& symbol, bool ascii);
// encode_qr_symbol, then render_qr.
Result<std::string> encode_qr(std::string_view payload, bool ascii);

}  // namespace vesk
