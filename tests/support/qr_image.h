// QR module grids as images for zbarimg.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/strings.h"

namespace vesk::support {

inline constexpr int kImageScale = 4;          // pixels per module side
inline constexpr int kImageQuietModules = 4;   // zbar wants the standard's quiet zone in the image

// A module grid as the renderings show it, row-major, 1 dark.
struct Grid {
    int size = 0;
    std::vector<std::uint8_t> cells;
    bool operator==(const Grid&) const = default;
};

// A P4 (binary PBM) image of the grid, with a wider quiet zone than the console's.
inline void write_pbm(const Grid& g, const std::filesystem::path& path) {
    const int side = (g.size + 2 * kImageQuietModules) * kImageScale;
    const int row_bytes = (side + 7) / 8;
    std::string data = "P4\n" + std::to_string(side) + " " + std::to_string(side) + "\n";
    for (int py = 0; py < side; ++py) {
        std::string row(static_cast<std::size_t>(row_bytes), '\0');
        for (int px = 0; px < side; ++px) {
            const int y = py / kImageScale - kImageQuietModules;
            const int x = px / kImageScale - kImageQuietModules;
            const bool dark = x >= 0 && y >= 0 && x < g.size && y < g.size &&
                              g.cells[static_cast<std::size_t>(y * g.size + x)];
            if (dark) row[static_cast<std::size_t>(px / 8)] |= static_cast<char>(0x80 >> (px % 8));
        }
        data += row;
    }
    write_file(path, data);
}

}  // namespace vesk::support
