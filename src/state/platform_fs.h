// Private files and folders: the checks every private file passes when it is read back, the
// private access list, private directories, temporary files and the atomic replace.
// The decisions are pure functions over plain data (an owner, an access list, attribute bits),
// so the Windows cases stay testable as tables; platform/ feeds them from the OS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace vesk {

// SID texts of the accounts the checks admit besides the current user.
inline constexpr std::string_view kSidLocalSystem = "S-1-5-18";
inline constexpr std::string_view kSidAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kSidTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view kSidEveryone = "S-1-1-0";
// Rights that let another account replace or re-permission what lies below a directory.
inline constexpr std::uint32_t kTakeoverRights = 0x520D0150;

// Pure: the owner and access-list test on plain data ("owner {} is not the current user", ...).
Result<void> check_security(const platform::SecurityInfo& info, std::string_view current_user,
                            bool strict);
// Pure: the private access-list text (SDDL) for a user and a mode.
std::string private_acl_text(std::string_view user_sid, unsigned mode);
// Pure: the final-path text of what the system reports ("\\?\C:\x" gives "C:/x").
std::string final_path_text(std::string_view reported);

// A regular file with exactly one link whose owner and access list admit only the user. A
// file with no link left was removed or replaced after it was opened ("file was replaced
// while it was opened"); more than one is "file has multiple hard links".
Result<void> check_plain_file(const platform::File& file);
// Opens an existing private file for reading and checks it with check_plain_file. A save by
// another process replaces the file by a rename, so a file opened just before it has no link
// left: such a file is opened again, kPlainFileOpenAttempts times in all, under the same rules.
// Each new attempt means another save completed in between; on a busy machine a reader may be
// held between its open and its check through several saves of a writer in a loop, so the
// count leaves room for that while a file replaced without end is still refused.
inline constexpr int kPlainFileOpenAttempts = 16;
Result<platform::File> open_plain_file(const Path& path);
Result<void> check_owner_and_dacl(const platform::File& file, bool strict);
Result<void> set_private_acl(const platform::File& file, unsigned mode);
// Writes the whole file with the private access list of `mode`: through a private temporary
// file beside it and an atomic replace, so the bytes are never readable by others.
Result<void> write_file_with_mode(const Path& path, std::string_view bytes, unsigned mode);
// Creates what is missing of `path`, makes the target private and tests it and the directories
// above it (strictly the target, leniently up to the home directory or the root).
Result<void> ensure_private_dir(const Path& path);

struct TempFile {
    platform::File file;
    Path path;
};
// A new, empty private file "<prefix><8 random characters><suffix>" in `dir` (mode 0600,
// created exclusively, a link under the name never followed). A name that exists is drawn
// again, up to 10,000 times. Nothing is left behind on failure.
Result<TempFile> mkstemp(const Path& dir, std::string_view prefix, std::string_view suffix);
// Removes the files of mkstemp's names with this prefix and suffix in `dir` that were last
// changed `max_age` or longer ago: what writers killed between creating and renaming their
// temporary file left behind. Only plain files of exactly that name form go; failures are
// of no interest (the next sweep tries again).
void remove_stale_temp_files(const Path& dir, std::string_view prefix, std::string_view suffix,
                             std::chrono::seconds max_age);
// The same with the 8-character codes taken from `draw_code`.
Result<TempFile> mkstemp_with(const Path& dir, std::string_view prefix, std::string_view suffix,
                              const std::function<std::string()>& draw_code);
// Moves `source` over `destination` in one step; the caller has closed its handle on source.
// Refuses a source that is not a plain file, a destination directory that is a link, and a
// destination that is a directory or a link ("refusing to replace {}").
Result<void> replace_file(const Path& source, const Path& destination);
// The path of an open file or directory as the system reports it, with "/" separators; none
// when the system gives none (the object has no name any more, or is no file).
std::optional<std::string> final_path_of_handle(const platform::File& file);

}  // namespace vesk
