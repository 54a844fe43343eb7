// The upload folder, its temporary files and the finishing step; see uploaddir.h.
#include "files/uploaddir.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/filetype.h"
#include "platform/browse.h"
#include "platform/dirfiles.h"
#include "platform/env.h"
#include "state/paths.h"
#include "state/platform_fs.h"
#include "state/tokens.h"

namespace vesk {

namespace {

constexpr std::string_view kCacheRootUnknown = "无法确认缓存目录";
constexpr std::string_view kUploadDirUnknown = "无法确认上传目录";
constexpr std::string_view kUploadDirMisplaced = "上传目录不是缓存目录下的普通目录，拒绝写入";
constexpr std::string_view kTempFileUnknown = "无法确认上传文件位置";
constexpr std::string_view kTempFileMisplaced = "上传文件位置异常，拒绝写入";
constexpr std::string_view kUploadDirReplaced = "上传目录已被替换，拒绝写入";

Error refused(std::string_view text) { return Error(std::string(text), ErrorKind::PermissionDenied); }

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string child_path(std::string_view dir, std::string_view name) {
    return without_trailing_slashes(std::string(dir)) + "/" + std::string(name);
}

// `name` joined to `dir` as the system joins paths: the temporary file's and the stored
// upload's paths, which the phone is given ("C:/Users/u/.cache/tavro-mobile/uploads\<name>").
std::string joined_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/' && out.back() != platform::kJoinSeparator) out += platform::kJoinSeparator;
    return out + std::string(name);
}

Result<FileIdentity> identity_of(const platform::File& file) {
    auto attributes = platform::file_attributes(file);
    if (!attributes) return refused(kUploadDirUnknown);
    return FileIdentity{attributes->volume, attributes->index};
}

Result<std::string> final_path_or(const platform::File& file, std::string_view refusal) {
    auto path = final_path_of_handle(file);
    if (!path) return refused(refusal);
    return std::move(*path);
}

std::int64_t modified_ns(const platform::FileAttributes& a) {
    return a.modified_seconds * 1'000'000'000 + a.modified_nanoseconds;
}

bool same_path(const std::string& a, const std::string& b) { return utf8_path(a) == utf8_path(b); }

}  // namespace

UploadFailure cannot_save(const Error& error) { return UploadFailure{500, "无法保存文件：" + error.text()}; }

UploadTarget::UploadTarget(FileIdentity dir_identity, std::string dir_final_path, std::string temp_name,
                           platform::File file)
    : dir_identity_(dir_identity),
      dir_final_path_(std::move(dir_final_path)),
      temp_name_(std::move(temp_name)),
      temp_path_(joined_path(dir_final_path_, temp_name_)),
      file_(std::move(file)) {}

UploadTarget::UploadTarget(UploadTarget&& other) noexcept
    : dir_identity_(other.dir_identity_),
      dir_final_path_(std::move(other.dir_final_path_)),
      temp_name_(std::move(other.temp_name_)),
      temp_path_(std::exchange(other.temp_path_, std::string())),
      file_(std::move(other.file_)) {}

UploadTarget::~UploadTarget() {
    if (!temp_path_.empty()) (void)platform::remove_file(utf8_path(temp_path_));
    file_.close();
}

std::string upload_cache_dir() {
    auto root = platform::get_env(kCacheHomeEnv.data());
    if (root && platform::is_absolute_path(*root)) return *root;
    return path_utf8(home_path(".cache"));
}

Result<UploadTarget> open_upload_target(const std::string& cache_root) {
    TRY(platform::create_directories(cache_root));
    const std::string middle = posix_join(cache_root, kUploadMiddleDir);
    const std::string uploads = posix_join(middle, kUploadDir);
    TRY(ensure_private_dir(utf8_path(middle)));
    TRY(ensure_private_dir(utf8_path(uploads)));

    auto root_dir = TRY(platform::open_directory_no_follow(cache_root));
    auto middle_dir = TRY(platform::open_directory_no_follow(middle));
    auto upload_dir = TRY(platform::open_directory_no_follow(uploads));
    const std::string root_final = TRY(final_path_or(root_dir, kCacheRootUnknown));
    const std::string middle_final = TRY(final_path_or(middle_dir, kUploadDirUnknown));
    std::string upload_final = TRY(final_path_or(upload_dir, kUploadDirUnknown));
    // A link anywhere on the way, or a folder that lies elsewhere, shows in the final paths.
    if (middle_final != child_path(root_final, kUploadMiddleDir) ||
        upload_final != child_path(middle_final, kUploadDir))
        return refused(kUploadDirMisplaced);
    const FileIdentity identity = TRY(identity_of(upload_dir));
    root_dir.close();
    middle_dir.close();

    std::string temp_name = std::string(kUploadTempPrefix) + random_hex(kUploadNameRandomBytes);
    auto file = TRY(platform::create_file_in(upload_dir, temp_name, 0600));
    upload_dir.close();
    UploadTarget target(identity, std::move(upload_final), std::move(temp_name), std::move(file));

    const std::string file_final = TRY(final_path_or(target.file(), kTempFileUnknown));
    if (file_final != child_path(target.dir_final_path(), target.temp_name())) return refused(kTempFileMisplaced);
    TRY(upload_dir_unchanged(target));
    TRY(set_private_acl(target.file(), 0600));
    return target;
}

Result<platform::File> upload_dir_unchanged(const UploadTarget& target) {
    auto dir = TRY(platform::open_directory_no_follow(target.dir_final_path()));
    auto identity = identity_of(dir);
    if (!identity || *identity != target.dir_identity()) return refused(kUploadDirReplaced);
    return dir;
}

UploadAnswer finish_upload_task(FinishJob job) {
    const UploadTarget& target = job.target;
    if (auto flushed = platform::flush_to_disk(target.file()); !flushed) return cannot_save(flushed.error());
    std::optional<std::string_view> extension;
    {
        auto mapping = platform::ReadOnlyMapping::map(target.file(), job.length);
        if (!mapping) return cannot_save(mapping.error());
        extension = detect_file_type(mapping->bytes(), job.name);
    }
    if (!extension) return UploadFailure{415, std::string(kUnsupportedFileTypeText)};

    auto dir = upload_dir_unchanged(target);
    if (!dir) return cannot_save(dir.error());
    auto dir_final = final_path_or(*dir, kUploadDirUnknown);
    if (!dir_final) return cannot_save(dir_final.error());
    std::string stored;
    for (std::size_t attempt = 0;; ++attempt) {
        const std::string name = random_hex(kUploadNameRandomBytes) + "." + std::string(*extension);
        auto linked = platform::link_file_into(target.file(), *dir, name);
        if (linked) {
            stored = joined_path(*dir_final, name);
            break;
        }
        if (linked.error().kind() != ErrorKind::AlreadyExists || attempt + 1 == kStoredNameAttempts)
            return cannot_save(linked.error());
    }
    dir->close();

    // The clean-up runs only in the folder that is still the checked one.
    if (auto again = platform::open_directory_no_follow(*dir_final)) {
        auto identity = identity_of(*again);
        auto final_path = final_path_of_handle(*again);
        if (identity && *identity == target.dir_identity() && final_path)
            prune_upload_dir(*final_path, stored, job.quota);
    }

    Json answer = Json::object();
    answer["ok"] = true;
    answer["path"] = std::move(stored);
    answer["bytes"] = job.length;
    return answer;
}

void prune_upload_dir(const std::string& dir, const std::string& keep, std::uint64_t quota) {
    auto names = platform::list_directory(dir);
    if (!names) return;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const auto older_than = [now](std::int64_t modified, std::chrono::seconds age) {
        return std::max<std::int64_t>(0, now - modified) > std::chrono::nanoseconds(age).count();
    };
    struct Stored {
        std::int64_t modified;
        std::uint64_t size;
        std::string path;
    };
    std::vector<Stored> stored;
    for (const std::string& name : *names) {
        std::string path = child_path(dir, name);
        const auto seen = platform::path_attributes(path, false);
        if (!seen || seen->directory || seen->reparse_point) continue;
        const std::int64_t modified = modified_ns(*seen);
        if (name.starts_with(kUploadTempPrefix)) {
            if (older_than(modified, kAbandonedTempAge)) (void)platform::remove_file(utf8_path(path));
            continue;
        }
        if (older_than(modified, kStoredUploadAge) && !same_path(path, keep)) {
            (void)platform::remove_file(utf8_path(path));
            continue;
        }
        stored.push_back({modified, seen->size, std::move(path)});
    }
    std::stable_sort(stored.begin(), stored.end(),
                     [](const Stored& a, const Stored& b) { return a.modified < b.modified; });
    std::uint64_t total = 0;
    for (const Stored& file : stored) total += file.size;
    for (const Stored& file : stored) {
        if (total <= quota) break;
        if (same_path(file.path, keep)) continue;
        if (platform::remove_file(utf8_path(file.path))) total -= file.size;
    }
}

}  // namespace vesk
