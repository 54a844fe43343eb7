// The upload size limit in force: fixed for the process by VESK_UPLOAD_MAX_MB, else the
// setting `upload_max_mb` of the state file, else 20 MiB.
//
// The state file is read again only when it has changed: one process-wide entry remembers the
// path, size, last-write time and file index it was read at (a save replaces the file, so it
// always gets a new index), and the limit found. Its mutex is held across the one read, so
// callers that miss together read the file one after the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/fs.h"

namespace vesk {

inline constexpr const char* kUploadMaxMbEnv = "VESK_UPLOAD_MAX_MB";
inline constexpr std::uint64_t kMebibyte = 1'048'576;                       // bytes
inline constexpr std::uint64_t kUploadMinMb = 1;
inline constexpr std::uint64_t kUploadMaxMb = 256;
inline constexpr std::uint64_t kUploadDefaultMb = 20;
inline constexpr std::uint64_t kUploadDefaultBytes = kUploadDefaultMb * kMebibyte;
// The state file is read for its settings up to this size; a larger one gives the default.
inline constexpr std::size_t kUploadStateReadLimit = std::size_t{64} * 1024 * 1024;

// The limit in bytes that VESK_UPLOAD_MAX_MB fixes, read on the first call and kept for the
// process. None when the variable is unset, not valid UTF-8, blank, or not a whole number
// from 1 to 256 (then one warning line goes to standard error, once).
std::optional<std::uint64_t> upload_max_mb_env();

// Pure: the limit of a VESK_UPLOAD_MAX_MB value (trimmed of Unicode white space; an optional
// "+" and ASCII digits). `blank` tells an empty value (silently ignored) from a bad one.
struct UploadEnvLimit {
    std::optional<std::uint64_t> bytes;
    bool blank = false;
    std::string_view trimmed;
};
UploadEnvLimit parse_upload_max_mb(std::string_view value);

// Pure: the limit that a state file's text sets (settings.upload_max_mb, a non-negative JSON
// integer from 1 to 256, in MiB); none otherwise.
std::optional<std::uint64_t> upload_limit_from_state_text(std::string_view text);

// The limit now in force for the state file at `state_file` ("" when there is none). Never
// fails: every failure on the way gives the default; a file that cannot be read or parsed is
// remembered as giving none. Reads the file when it changed (blocking, but one small file).
std::uint64_t upload_limit_bytes(const Path& state_file);

// Tests only: how many times the state file has been read for its limit in this process.
std::uint64_t upload_limit_state_reads();

}  // namespace vesk
