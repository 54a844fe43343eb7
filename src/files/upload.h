// Chunked uploads from the phone: each POST /api/upload carries one base64 chunk of a file;
// the uploads in progress live in an UploadStore (the direct server has one, the relay bridge
// one per device), each appending to its private ".part-" file until the last chunk hands it
// to the finishing step (files/uploaddir.h) on the blocking pool. Nothing survives a restart.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/async.h"
#include "async/clock.h"
#include "base/json.h"
#include "base/valueor.h"
#include "files/uploaddir.h"
#include "gateway/serverstate.h"
#include "platform/fs.h"

namespace vesk {

inline constexpr std::size_t kMaxUploadsInProgress = 4;       // per store
inline constexpr std::size_t kDirectChunkTextLimit = 786'432;  // bytes of base64 text per chunk
inline constexpr std::size_t kRelayChunkTextLimit = 16'384;
inline constexpr auto kUploadIdleLimit = std::chrono::seconds(60);  // then the upload is dropped

// One upload in progress. Dropping it drops its target, which deletes its temporary file.
struct UploadSession {
    UploadTarget target;
    std::string owner;
    std::string id;
    std::optional<std::string> name;
    std::uint64_t size = 0;      // declared by the phone
    std::uint64_t received = 0;  // written so far: the offset of the next chunk
    // Creation or the last chunk written, on the steady clock, so a wall-clock step neither
    // keeps a stale upload in its slot nor drops a live one.
    SteadyTime last_activity;
};

// The upload state of one server (or of one relay device). Any thread may use it; the mutex
// of the list is held only for short list operations, never across a write or a wait.
class UploadStore {
public:
    explicit UploadStore(std::size_t chunk_text_limit, const Clock& clock = real_clock())
        : chunk_text_limit_(chunk_text_limit), clock_(clock) {}
    UploadStore(const UploadStore&) = delete;
    UploadStore& operator=(const UploadStore&) = delete;

    std::size_t chunk_text_limit() const { return chunk_text_limit_; }
    const Clock& clock() const { return clock_; }
    // A copy of the state file's path, taken under its mutex; "" until it is set.
    Path state_path() const;
    void set_state_path(const Path& path);

    // Removes every record of (owner, id); they are dropped after the lock is released.
    void discard(const std::string& owner, const std::string& id);
    // Under the lock: drops records idle longer than kUploadIdleLimit (after the unlock), then
    // takes out the record of (owner, id) when there is one.
    enum class Slot { Taken, Missing, Full };
    Slot take(const std::string& owner, const std::string& id, std::unique_ptr<UploadSession>& out);
    // Puts a record back after a chunk with more to come; hands it back refused when another
    // chunk of the same upload is in the list now (Busy) or a new upload finds no room (Full).
    enum class PutBack { Done, Busy, Full };
    PutBack put_back(std::unique_ptr<UploadSession>& session, bool was_new);
    std::size_t in_progress() const;

private:
    const std::size_t chunk_text_limit_;
    const Clock& clock_;
    mutable std::mutex state_path_mutex_;
    Path state_path_;
    mutable std::mutex uploads_mutex_;
    std::vector<std::unique_ptr<UploadSession>> uploads_;
};

// Sets the store's state-file path (once, right after the store is made).
void set_shared_text(UploadStore& store, const Path& path);

// The limit in bytes for the store's state file (files/uploadlimit.h).
std::uint64_t upload_limit_bytes(const UploadStore& store);

// The direct server's store, made on first use with kDirectChunkTextLimit and the path of the
// gateway's state file, kept in its ServerSlots.
std::shared_ptr<UploadStore> server_upload_store(ServerState& state);

// One chunk request: {"ok": true, "pending": true, "received": N} while more is to come,
// {"ok": true, "cancelled": true} for a cancel, the finishing step's answer for the last chunk,
// or the status and text of a refusal. `owner` tells the devices of one store apart.
awaitable<UploadAnswer> upload_chunk(std::shared_ptr<UploadStore> store, std::string owner, Json body);

// The new limit /api/upload/limit asks for ("mb", a JSON integer from 1 to 256), or its
// refusal: 409 while VESK_UPLOAD_MAX_MB fixes the limit, else 400.
ValueOr<std::uint64_t, UploadFailure> set_upload_limit_mb(const Json& mb);

// The wall clock as Unix seconds with 100-nanosecond resolution; 0.0 before 1970. For the
// relay dispatcher's stamps.
double unix_time_now();

}  // namespace vesk
