// The phone names a file by a text relative to the folder that bounds a pane's file requests.
// This turns such a text into a resolved path inside that folder, and opens the file so that
// one swapped for a link or for another file between the check and the open is refused.
// Blocking calls on the calling thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/valueor.h"
#include "files/fileerror.h"
#include "files/sensitiverules.h"
#include "platform/fs.h"

namespace vesk {

inline constexpr std::string_view kOutsidePaneDirText = "路径超出了这个窗格的工作目录";
inline constexpr std::string_view kSwappedFileText = "文件在检查之后被换掉了，不允许读取";

// The identity of a file on its volume (st_dev and st_ino here): the same file when both match.
struct FileIdentity {
    std::uint64_t volume_serial_number = 0;
    std::uint64_t file_index = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct ConfinedPath {
    std::string path;  // resolve_path of the request joined to the folder
    std::string rel;   // relative to the resolved folder; "" for the folder itself
};

// An open regular file with one link, and the metadata read from its handle.
struct OpenedFile {
    platform::File file;
    platform::FileAttributes attributes;
};

struct OpenError {
    enum class Kind {
        Io,        // the system refused an open or a metadata read: `io`
        NotAFile,  // not a regular file with one link (a link, a folder, a pipe, a device...)
        Refused,   // `refusal`: swapped, outside the folder, or a sensitive path
    };
    Kind kind = Kind::Io;
    Error io;
    std::string refusal;
};
using OpenResult = ValueOr<OpenedFile, OpenError>;

// The requested path value as a relative text: Python's str(value or ""), "\" as "/", stripped
// of white space, leading "/" removed. "路径无效" when it holds NUL or ":".
FileResult<std::string> request_path_text(const Json& value);

// The device-name rule and the secret-file patterns on the last name of the joined request,
// as the phone spelled it (before links are followed).
Refusal check_requested_name(std::string_view joined);

// The request inside the folder: outside it (also through a link), a device name, a secret
// file or a sensitive segment of the resolved path is refused.
FileResult<ConfinedPath> confine_to_pane_dir(std::string_view pane_dir, const Json& value);

// Opens the `path` of a ConfinedPath for reading; see OpenError for what it refuses. The
// identity of the open handle must equal that of the path opened again, and the handle's
// final path must lie inside the folder's and pass the sensitive-path rules.
OpenResult open_confined_file(std::string_view pane_dir, std::string_view path);

// The identity of the regular file at `path` (never a link, folder, pipe or device: those
// fail with ErrorKind::InvalidInput and no OS error number); the open's error, or "file id
// unavailable".
Result<FileIdentity> file_identity(std::string_view path);

// The final path of the resolved folder, opened as a directory that is not a link; none on
// any failure.
std::optional<std::string> pane_dir_final_path(std::string_view pane_dir);

// Tests only: runs between the checked open of open_confined_file and its second open of the
// path, with the path, so a test can swap the file there. Empty to remove it.
void set_confined_open_hook(std::function<void(const std::string&)> hook);

}  // namespace vesk
