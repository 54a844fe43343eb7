// The embedded web client: the files of `web/`, built into the program as a read-only table.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vesk {

struct WebEntry {
    bool is_folder = false;
    std::string_view bytes;  // files only
};

// One row of the table that tools/embed_web.py generates at build time: every folder and file
// below `web/`, by its path relative to `web/` ("vendor", "vendor/xterm.js"), sorted by path.
struct WebTableEntry {
    std::string_view path;
    bool is_folder = false;
    std::string_view bytes;  // files only
};

// The generated table of this build.
std::span<const WebTableEntry> web_table();

// The entry at `relative` ("app.js", "vendor/xterm.js"; "/" and "\" both separate
// components, empty and "." components are skipped), or none.
std::optional<WebEntry> find_web_file(std::string_view relative);
// The same lookup in any table.
std::optional<WebEntry> find_web_entry(std::span<const WebTableEntry> table,
                                       std::string_view relative);

}  // namespace vesk
