// The state store: the one JSON document, `state.json`, that holds the paired devices, the
// pending pairings and the settings, shared by the gateway, the relay bridge and the commands.
//
// Every change runs lock -> reload -> change `data()` -> save -> unlock; a pure read runs
// reload -> read, without the lock. The store has no mutex of its own: the long-running
// processes keep theirs around each whole store operation and take it before the file lock;
// the short-lived commands use the store from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/fs.h"
#include "state/statedoc.h"

namespace vesk {

inline constexpr std::string_view kStateDirName = "tavro-mobile";
inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kStateLockSuffix = ".lock";
inline constexpr std::string_view kStateTempPrefix = ".state-";
inline constexpr std::string_view kStateTempSuffix = ".tmp";
inline constexpr unsigned kStateFileMode = 0600;
// A save removes the temporary files of earlier saves that are at least this old: a writer
// killed before its rename leaves one behind, and none lives this long otherwise.
inline constexpr auto kStaleStateTempAge = std::chrono::minutes(10);

// A store failure is an Error whose type() is one of these; API answers report it by that name.
inline constexpr std::string_view kStateErrorType = "StateError";  // the file cannot be used
inline constexpr std::string_view kOsErrorType = "OSError";        // a lock, save or directory step
inline constexpr std::string_view kValueErrorType = "ValueError";  // a malformed stored value
using StoreError = Error;

// The current Unix time in whole seconds, truncated, from the system clock; 0 before 1970.
// Stored times (`expires`, `last_seen`) are compared with this.
std::int64_t unix_now();

// The in-memory copy of `state.json`. `data()` is always a JSON object whose first keys are
// version, devices, pairings and settings (in that order, unless the file had its own order).
class StateStore {
public:
    explicit StateStore(Path path);
    ~StateStore();
    StateStore(StateStore&&) noexcept;
    StateStore& operator=(StateStore&&) noexcept;
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    const Path& path() const { return path_; }
    Json& data() { return *data_; }
    const Json& data() const { return *data_; }

private:
    Path path_;
    std::unique_ptr<Json> data_;
};

// The exclusive lock on `state.json.lock`, held while this object lives (or until release()).
class StateLock {
public:
    explicit StateLock(platform::File file) : file_(std::move(file)) {}
    StateLock(StateLock&&) noexcept = default;
    StateLock& operator=(StateLock&&) noexcept = default;
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    void release() { file_.close(); }
    bool held() const { return file_.is_open(); }

private:
    platform::File file_;
};

// <config_dir>/tavro-mobile/state.json
Path default_state_path();

// Opens the store at `path` (the default location when none or empty): makes its directory
// private, then reloads. A missing file reads as the initial document.
Result<StateStore> open_state(std::optional<Path> path = std::nullopt);
// Reads the file into memory: each of its top-level keys replaces the one in memory (in place)
// or is appended; keys absent from the file keep their values. A file that is not an object
// changes nothing. A missing file resets memory to the initial document. A file that exists
// but cannot be used is a StateError and leaves memory as it was.
Result<void> reload_state(StateStore& store);
// Blocks until this process holds the exclusive lock on `state.json.lock`.
Result<StateLock> lock_state(const StateStore& store);
// Writes memory as it stands: a private temporary file beside the state file, flushed, then
// moved over it in one step. On failure the old file stays whole and the temporary file is
// removed. Temporary files older than kStaleStateTempAge are removed as well.
Result<void> save_state(const StateStore& store);


// Copies of the object elements of the top-level list `key`; anything else gives none.
std::vector<Json> state_object_list(const StateStore& store, std::string_view key);
// The top-level list `key` itself, for changes in place: a missing key is appended as [], a
// key holding something other than a list gets [] in its place.
Json& state_list_mut(StateStore& store, std::string_view key);
// Sets the top-level key to a list of these objects, in its place or appended.
void state_set_list(StateStore& store, std::string_view key, std::vector<Json> objects);

// Settings. A complete change: lock, reload, set each pair in order, save, unlock.
Result<void> update_settings(StateStore& store,
                             const std::vector<std::pair<std::string, Json>>& settings);
// Memory only, for callers that hold the lock and have reloaded. Repairs a missing or
// non-object `settings`; an existing key keeps its place. Never fails.
void state_set_setting(StateStore& store, std::string_view key, Json value);

}  // namespace vesk
