// The sensitive-path rules of files/sensitiverules.h with their Keynote test on the disk:
// a "*.key" file passes when it is a ZIP whose central directory lists a Keynote entry.
// Blocking calls on the calling thread; a file that cannot be read is not a Keynote document.
#pragma once

#include <optional>
#include <string_view>

#include "files/sensitiverules.h"
#include "platform/fs.h"

namespace vesk {

// The rules on a path text; the Keynote test (only when "*.key" is the one match) reads the
// file that the path names.
Refusal reject_sensitive_path(std::string_view path);

// The answer of the Keynote test of one open file, shared by the checks of that file so that
// it is read once: unknown until the first check needs it.
using KeynoteAnswer = std::optional<bool>;
// The rules on a path text, the Keynote test reading the open file instead.
Refusal reject_sensitive_opened_path(std::string_view path, const platform::File& file,
                                     KeynoteAnswer& cache);

// Reads the first four bytes and the last MiB of an open regular file; no for anything else
// and on any read error. The file's position does not move.
bool is_keynote_zip(const platform::File& file);
// The same for a path: nothing but a regular file is opened (never a link, pipe or device).
bool is_keynote_file(std::string_view path);

}  // namespace vesk
