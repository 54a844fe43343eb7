// QR module grids as images for zbarimg.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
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

// ---- QR codes read back from the console text ----

// The QR block of a pair output: the lines after the first blank line, up to the next one.
inline std::vector<std::string> qr_lines(const std::string& output) {
    std::vector<std::string> lines = split_lines(output);
    std::vector<std::string> block;
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) block.push_back(lines[i]);
    return block;
}

// Cells of the padded square (quiet zone included), from either rendering.
inline std::optional<Grid> parse_rendering(const std::vector<std::string>& lines) {
    constexpr std::string_view kDarkFg = "\x1b[38;5;16m", kLightFg = "\x1b[38;5;15m";
    constexpr std::string_view kDarkBg = "\x1b[48;5;16m", kLightBg = "\x1b[48;5;15m";
    constexpr std::string_view kHalf = "\u2580", kReset = "\x1b[0m", kFull = "\u2588\u2588";
    if (lines.empty()) return std::nullopt;
    std::vector<std::vector<std::uint8_t>> rows;
    if (lines[0].ends_with(kReset)) {
        for (const std::string& whole : lines) {
            std::string_view line = whole;
            if (!line.ends_with(kReset)) return std::nullopt;
            line.remove_suffix(kReset.size());
            std::vector<std::uint8_t> upper, lower;
            while (!line.empty()) {
                const std::string_view fg = line.substr(0, 10), bg = line.substr(10, 10);
                if ((fg != kDarkFg && fg != kLightFg) || (bg != kDarkBg && bg != kLightBg) ||
                    line.substr(20, 3) != kHalf) {
                    return std::nullopt;
                }
                upper.push_back(fg == kDarkFg);
                lower.push_back(bg == kDarkBg);
                line.remove_prefix(23);
            }
            rows.push_back(upper);
            rows.push_back(lower);
        }
        rows.resize(rows[0].size());  // the last half row is below the padded square
    } else {
        for (const std::string& whole : lines) {
            std::string_view line = whole;
            std::vector<std::uint8_t> row;
            while (!line.empty()) {
                if (line.starts_with(kFull)) {
                    row.push_back(1);
                    line.remove_prefix(kFull.size());
                } else if (line.starts_with("  ")) {
                    row.push_back(0);
                    line.remove_prefix(2);
                } else {
                    return std::nullopt;
                }
            }
            rows.push_back(row);
        }
    }
    Grid grid;
    grid.size = static_cast<int>(rows.size());
    for (const auto& row : rows) {
        if (row.size() != rows.size()) return std::nullopt;
        grid.cells.insert(grid.cells.end(), row.begin(), row.end());
    }
    return grid;
}

}  // namespace vesk::support
