// Path texts against the disk: the absolute form of a text (the current directory joined, no
// link followed), its canonical form (every link followed, also for a path that does not
// exist yet), and the relative form between two texts. Blocking calls on the calling thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// The absolute canonical slash text. A missing path resolves to the canonical form of its
// deepest existing ancestor followed by the missing names as given; with no such ancestor
// it is the absolute form itself. The empty text gives ".". Never fails.
std::string resolve_path(std::string_view text);

// The text joined to the current directory unless it is rooted, then normalised
// (slash_path_text); links are not followed. The empty text gives ".".
std::string absolute_slash_path(std::string_view text);

// Python's os.path.relpath of the absolute forms of the two texts.
std::string relative_path(std::string_view path, std::string_view start);

}  // namespace vesk
