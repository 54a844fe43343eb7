// The embedded web client: the files of `web/`, built into the program as a read-only table.
#pragma once

#include <optional>
#include <string_view>

namespace vesk {

struct WebEntry {
    bool is_folder = false;
    std::string_view bytes;  // files only
};

// The entry at `relative` ("app.js", "vendor/xterm.js"; "/" and "\" both separate
// components), or none.
std::optional<WebEntry> find_web_file(std::string_view relative);

}  // namespace vesk
