// Path texts: every path the gateway compares or joins is UTF-8 text with "/" as the separator
// ("\" always counts as one), Windows long-path prefixes removed ("//?/Volume{...}" kept), and
// these pure operations on it. The drive ("C:/..."), UNC ("//server/share/...") and volume
// forms are told apart here whatever the platform, so texts from tavro, agent logs and the
// phone compare the same way everywhere. Resolution against the disk is in files/resolve.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The normal form, never empty: "." and empty segments vanish, ".." removes the segment before
// it (and is dropped at the root of an absolute text, kept at the front of a relative one), a
// text that starts with one "/" or three or more keeps exactly one, "//" keeps two (a UNC
// root), "//?/UNC/" becomes "//", any other "//?/" is removed, a volume prefix
// ("//?/Volume{...}", no "/" inside the braces) is kept, and a drive root is "C:/". Letters keep
// their case.
std::string slash_path_text(std::string_view text);

// A path as the platform spells it (bytes; invalid UTF-8 as U+FFFD), with "/" separators and
// the long-path prefixes rewritten as above; no segment is normalised.
std::string path_to_text(std::string_view platform_path);

// The non-empty pieces of a text between "/" characters, as they stand (no normalising).
std::vector<std::string_view> path_segments(std::string_view text);

struct PathComponents {
    bool absolute = false;              // "/..." or "C:/..."
    std::vector<std::string> segments;  // the non-empty pieces of the normal form, in order
};
PathComponents path_components(std::string_view text);

// What two texts must share to lie on the same root, lower-cased: "c:" for "C:/...",
// "//srv/share" for a UNC text, the volume prefix, "/" for a rooted text, "" for a relative
// one (a drive-relative "C:x" gets "c::.", which no drive-absolute text has).
std::string path_root_key(std::string_view text);

// Whether `child` is `parent` or lies below it, textually (no links, no disk): the same root,
// the drive letter and the UNC server and share compared without regard to ASCII case, every
// later segment byte for byte. Callers pass resolved texts.
bool path_is_within(std::string_view child, std::string_view parent);

// Python's relpath rule on two absolute slash texts: "." for the same text, `path` itself on
// another root, else the ".." steps out of `start` and the rest of `path`.
std::string relative_slash_path(std::string_view path, std::string_view start);

}  // namespace vesk
