// The private folder uploads land in, <cache root>/tavro-mobile/uploads, treated as hostile
// ground: before every write the folder is proved to be the one that was checked, by its final
// path and its identity. An upload's chunks go to an exclusive ".part-" file in it; finishing
// checks the content's type, links the file under a new random name with the detected
// extension, and keeps the folder within its quota. Blocking calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/valueor.h"
#include "files/uploadchunk.h"
#include "files/confine.h"
#include "platform/fs.h"

namespace vesk {

inline constexpr std::string_view kCacheHomeEnv = "XDG_CACHE_HOME";
inline constexpr std::string_view kUploadMiddleDir = "tavro-mobile";
inline constexpr std::string_view kUploadDir = "uploads";
inline constexpr std::string_view kUploadTempPrefix = ".part-";
inline constexpr std::size_t kUploadNameRandomBytes = 16;    // 32 hexadecimal digits
inline constexpr auto kAbandonedTempAge = std::chrono::seconds(600);
inline constexpr auto kStoredUploadAge = std::chrono::seconds(86'400);
inline constexpr std::uint64_t kMinUploadQuota = 209'715'200;  // bytes
inline constexpr std::size_t kStoredNameAttempts = 64;        // names drawn before giving up

// The answer of an upload request: its JSON, or the refusal.
using UploadAnswer = ValueOr<Json, UploadFailure>;

// "无法保存文件：{}" with the text of `error`, status 500.
UploadFailure cannot_save(const Error& error);

// The temporary file of one upload in progress. Dropping it deletes the file (errors ignored)
// and closes it, so no ".part-" file outlives its upload in this process.
class UploadTarget {
public:
    UploadTarget(FileIdentity dir_identity, std::string dir_final_path, std::string temp_name,
                 platform::File file);
    UploadTarget(UploadTarget&& other) noexcept;
    UploadTarget& operator=(UploadTarget&&) = delete;
    UploadTarget(const UploadTarget&) = delete;
    ~UploadTarget();

    const FileIdentity& dir_identity() const { return dir_identity_; }
    const std::string& dir_final_path() const { return dir_final_path_; }
    const std::string& temp_name() const { return temp_name_; }
    const std::string& temp_path() const { return temp_path_; }  // "" once moved from
    const platform::File& file() const { return file_; }

private:
    FileIdentity dir_identity_;
    std::string dir_final_path_;
    std::string temp_name_;
    std::string temp_path_;
    platform::File file_;
};

// XDG_CACHE_HOME when it is an absolute path, else ~/.cache; read at each call.
std::string upload_cache_dir();

// Creates what is missing of the folders (the two below the cache root private), checks them,
// and makes a new private ".part-" file in the upload folder. Refusals are PermissionDenied
// errors with the phone's text ("上传目录不是缓存目录下的普通目录，拒绝写入", ...).
Result<UploadTarget> open_upload_target(const std::string& cache_root);

// The upload folder opened again, when it is still the one the target was made in; else
// "上传目录已被替换，拒绝写入".
Result<platform::File> upload_dir_unchanged(const UploadTarget& target);

struct FinishJob {
    UploadTarget target;
    std::optional<std::string> name;  // the phone's, for a text file's extension only
    std::uint64_t length = 0;         // bytes received: the file's length
    std::uint64_t quota = 0;          // bytes the folder's stored uploads may take
};

// {"ok": true, "path": <stored path>, "bytes": <length>}, or 415 with the type refusal, or 500
// "无法保存文件：{}". Always drops the target.
UploadAnswer finish_upload_task(FinishJob job);

// Removes ".part-" files older than kAbandonedTempAge, stored uploads older than
// kStoredUploadAge, then the oldest stored uploads until the rest fit in `quota`; `keep` is
// never removed. Failures skip an entry; nothing is reported.
void prune_upload_dir(const std::string& dir, const std::string& keep, std::uint64_t quota);

}  // namespace vesk
