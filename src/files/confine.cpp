// Confinement and the checked open; see confine.h.
#include "files/confine.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "files/pathtext.h"
#include "files/resolve.h"
#include "files/sensitive.h"
#include "platform/browse.h"
#include "state/paths.h"
#include "state/platform_fs.h"

namespace vesk {

namespace {

std::mutex hook_mutex;
std::function<void(const std::string&)> confined_open_hook;
std::atomic<bool> hook_set{false};

void run_confined_open_hook(const std::string& path) {
    if (!hook_set.load(std::memory_order_acquire)) return;
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(hook_mutex);
        hook = confined_open_hook;
    }
    if (hook) hook(path);
}

constexpr std::string_view kNotARegularFileText = "not a regular file";

bool names_no_regular_file(const Error& error) {
    return error.os_code() == 0 && error.kind() == ErrorKind::InvalidInput;
}

OpenError io_error(Error error) { return OpenError{OpenError::Kind::Io, std::move(error), {}}; }
OpenError not_a_file() { return OpenError{OpenError::Kind::NotAFile, {}, {}}; }
OpenError refused(std::string_view text) {
    return OpenError{OpenError::Kind::Refused, {}, std::string(text)};
}

// The final path of an open handle as a slash text.
std::optional<std::string> final_slash_path(const platform::File& file) {
    auto final_path = final_path_of_handle(file);
    if (!final_path) return std::nullopt;
    return path_to_text(*final_path);
}

}  // namespace

FileResult<std::string> request_path_text(const Json& value) {
    std::string text = py_str_or_empty(value);
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string_view stripped = py_strip(text);
    if (stripped.find('\0') != std::string_view::npos || stripped.find(':') != std::string_view::npos)
        return FileError::refusal(std::string(kInvalidPathText));
    while (!stripped.empty() && stripped.front() == '/') stripped.remove_prefix(1);
    return std::string(stripped);
}

Refusal check_requested_name(std::string_view joined) {
    const std::size_t slash = joined.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? joined : joined.substr(slash + 1);
    if (auto refusal = check_windows_component(name, false)) return refusal;
    const auto patterns = is_secret_file_name(name);
    if (patterns.empty()) return std::nullopt;
    if (patterns.size() == 1 && patterns.front() == kKeynotePattern && is_keynote_file(joined))
        return std::nullopt;
    return secret_file_refusal(name);
}

FileResult<ConfinedPath> confine_to_pane_dir(std::string_view pane_dir, const Json& value) {
    const std::string root = resolve_path(pane_dir);
    auto rel = request_path_text(value);
    if (!rel) return rel.release_error();
    const std::string joined = posix_join(root, *rel);
    std::string candidate = resolve_path(joined);
    if (!path_is_within(candidate, root)) return FileError::refusal(std::string(kOutsidePaneDirText));
    if (auto refusal = check_requested_name(joined)) return FileError::refusal(std::move(*refusal));
    if (auto refusal = reject_sensitive_path(candidate)) return FileError::refusal(std::move(*refusal));
    ConfinedPath confined;
    confined.rel = candidate == root ? std::string() : relative_path(candidate, root);
    confined.path = std::move(candidate);
    return confined;
}

OpenResult open_confined_file(std::string_view pane_dir, std::string_view path) {
    auto opened = platform::open_regular_file(path);
    if (!opened) return io_error(opened.release_error());
    if (!*opened) return not_a_file();
    platform::File file = std::move(**opened);

    auto attributes = platform::file_attributes(file);
    if (!attributes) return io_error(attributes.release_error());
    // A second name of the file could lie outside the folder or under a refused one; the
    // names cannot all be found, so such a file is not served.
    if (!attributes->regular || attributes->links > 1) return not_a_file();

    auto itself = platform::path_attributes(path, false);
    if (!itself) return io_error(itself.release_error());
    if (itself->reparse_point) return refused(kSwappedFileText);

    run_confined_open_hook(std::string(path));
    const FileIdentity held{attributes->volume, attributes->index};
    auto again = file_identity(path);
    if (!again) {
        // No longer a regular file at the path: something else was put there.
        if (names_no_regular_file(again.error())) return refused(kSwappedFileText);
        return io_error(again.release_error());
    }
    if (*again != held) return refused(kSwappedFileText);

    auto final_path = final_slash_path(file);
    if (!final_path) return refused(kSwappedFileText);
    auto folder = pane_dir_final_path(pane_dir);
    if (!folder || !path_is_within(*final_path, *folder)) return refused(kOutsidePaneDirText);

    KeynoteAnswer keynote;
    if (auto refusal = reject_sensitive_opened_path(path, file, keynote)) return refused(*refusal);
    if (auto refusal = reject_sensitive_opened_path(*final_path, file, keynote)) return refused(*refusal);
    return OpenedFile{std::move(file), *attributes};
}

Result<FileIdentity> file_identity(std::string_view path) {
    auto opened = platform::open_regular_file(path);
    if (!opened) return opened.release_error();
    if (!*opened) return fail(std::string(kNotARegularFileText), ErrorKind::InvalidInput);
    auto attributes = platform::file_attributes(**opened);
    if (!attributes) return fail("file id unavailable");
    return FileIdentity{attributes->volume, attributes->index};
}

std::optional<std::string> pane_dir_final_path(std::string_view pane_dir) {
    auto opened = platform::open_plain_directory(resolve_path(pane_dir));
    if (!opened || !*opened) return std::nullopt;
    return final_slash_path(**opened);
}

void set_confined_open_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    hook_set.store(static_cast<bool>(hook), std::memory_order_release);
    confined_open_hook = std::move(hook);
}

}  // namespace vesk
