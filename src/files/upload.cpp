// Chunked uploads; see upload.h. The checks of a chunk run in a fixed order and the first that
// fails answers. From the fourth check on, a failure before the record is taken out discards
// every record of this owner and id; after that the record in hand is dropped; either way its
// temporary file is deleted and the phone must start over at offset 0.
#include "files/upload.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/text.h"
#include "files/uploadchunk.h"
#include "files/uploadlimit.h"
#include "runtime/runtime.h"
#include "state/state.h"

namespace vesk {

namespace {

UploadFailure refusal(std::uint16_t status, std::string message) { return UploadFailure{status, std::move(message)}; }

Json ok_answer(std::string_view key, Json value) {
    Json answer = Json::object();
    answer["ok"] = true;
    answer[std::string(key)] = std::move(value);
    return answer;
}

std::uint64_t upload_quota(const UploadStore& store) {
    return std::max<std::uint64_t>(2 * upload_limit_bytes(store), kMinUploadQuota);
}

bool same_upload(const UploadSession& session, const std::string& owner, const std::string& id) {
    return session.owner == owner && session.id == id;
}

}  // namespace

Path UploadStore::state_path() const {
    std::lock_guard<std::mutex> hold(state_path_mutex_);
    return state_path_;
}

void UploadStore::set_state_path(const Path& path) {
    std::lock_guard<std::mutex> hold(state_path_mutex_);
    state_path_ = path;
}

void UploadStore::discard(const std::string& owner, const std::string& id) {
    std::vector<std::unique_ptr<UploadSession>> removed;
    {
        std::lock_guard<std::mutex> hold(uploads_mutex_);
        for (auto it = uploads_.begin(); it != uploads_.end();) {
            if (same_upload(**it, owner, id)) {
                removed.push_back(std::move(*it));
                it = uploads_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

UploadStore::Slot UploadStore::take(const std::string& owner, const std::string& id,
                                    std::unique_ptr<UploadSession>& out) {
    // Destroyed after `hold`: the expired temporary files go once the lock is released.
    std::vector<std::unique_ptr<UploadSession>> expired;
    std::lock_guard<std::mutex> hold(uploads_mutex_);
    const SteadyTime now = clock_.now();
    for (auto it = uploads_.begin(); it != uploads_.end();) {
        if (now - (*it)->last_activity > kUploadIdleLimit) {
            expired.push_back(std::move(*it));
            it = uploads_.erase(it);
        } else {
            ++it;
        }
    }
    auto found = std::find_if(uploads_.begin(), uploads_.end(),
                              [&](const auto& session) { return same_upload(*session, owner, id); });
    if (found != uploads_.end()) {
        out = std::move(*found);
        uploads_.erase(found);
        return Slot::Taken;
    }
    return uploads_.size() >= kMaxUploadsInProgress ? Slot::Full : Slot::Missing;
}

UploadStore::PutBack UploadStore::put_back(std::unique_ptr<UploadSession>& session, bool was_new) {
    std::lock_guard<std::mutex> hold(uploads_mutex_);
    const bool busy = std::any_of(uploads_.begin(), uploads_.end(), [&](const auto& other) {
        return same_upload(*other, session->owner, session->id);
    });
    if (busy) return PutBack::Busy;
    if (was_new && uploads_.size() >= kMaxUploadsInProgress) return PutBack::Full;
    uploads_.push_back(std::move(session));
    return PutBack::Done;
}

std::size_t UploadStore::in_progress() const {
    std::lock_guard<std::mutex> hold(uploads_mutex_);
    return uploads_.size();
}

void set_shared_text(UploadStore& store, const Path& path) { store.set_state_path(path); }

std::uint64_t upload_limit_bytes(const UploadStore& store) { return upload_limit_bytes(store.state_path()); }

std::shared_ptr<UploadStore> server_upload_store(ServerState& state) {
    Path state_file;
    {
        std::lock_guard<std::mutex> hold(state.store->mutex);
        state_file = state.store->store.path();
    }
    std::lock_guard<std::mutex> lock(state.slots->mutex);
    if (!state.slots->uploads) {
        auto store = std::make_shared<UploadStore>(kDirectChunkTextLimit);
        set_shared_text(*store, state_file);
        state.slots->uploads = std::move(store);
    }
    return state.slots->uploads;
}

awaitable<UploadAnswer> upload_chunk(std::shared_ptr<UploadStore> store, std::string owner, Json body) {
    UploadChunkRead read = read_upload_chunk(body, store->chunk_text_limit(), [&store] { return upload_limit_bytes(*store); });
    const std::string& id = read.chunk.id;
    if (read.chunk.cancel || read.discard) store->discard(owner, id);
    if (read.refusal) co_return std::move(*read.refusal);
    if (read.chunk.cancel) co_return ok_answer("cancelled", true);
    const std::optional<std::uint64_t> offset = read.chunk.offset;
    const std::optional<std::uint64_t> size = read.chunk.size;
    const std::optional<bool> more = read.chunk.more;
    std::optional<std::string> name = std::move(read.chunk.name);
    const std::string& bytes = read.chunk.bytes;

    std::unique_ptr<UploadSession> session;
    const UploadStore::Slot slot = store->take(owner, id, session);
    if (slot != UploadStore::Slot::Taken && *offset != 0) co_return refusal(400, "上传已过期或不存在，请重新上传");
    if (slot == UploadStore::Slot::Full) co_return refusal(429, "同时进行的上传太多，请稍后再试");
    if (!session) {
        auto target = open_upload_target(upload_cache_dir());
        if (!target) co_return cannot_save(target.error());
        session = std::make_unique<UploadSession>(UploadSession{target.release_value(), owner, id, std::move(name),
                                                                *size, 0, store->clock().now()});
    }

    // From here on, returning without putting the record back drops it.
    if (*offset != session->received)
        co_return refusal(400, "上传分片顺序不对：期望偏移 " + std::to_string(session->received) + "，收到 " +
                                   std::to_string(*offset));
    if (*size != session->size) co_return refusal(400, "上传过程中文件大小变了");
    if (bytes.size() > *size - *offset) co_return refusal(413, "上传的数据超过了声明的大小");
    const bool was_new = session->received == 0;
    if (auto written = platform::write_all(session->target.file(), bytes); !written)
        co_return cannot_save(written.error());
    session->received += bytes.size();
    session->last_activity = store->clock().now();

    if (*more) {
        const std::uint64_t received = session->received;
        switch (store->put_back(session, was_new)) {
            case UploadStore::PutBack::Busy: co_return refusal(400, "同一个上传的分片同时到达，请重新上传");
            case UploadStore::PutBack::Full: co_return refusal(429, "同时进行的上传太多，请稍后再试");
            case UploadStore::PutBack::Done: break;
        }
        Json answer = ok_answer("pending", true);
        answer["received"] = received;
        co_return answer;
    }

    if (session->received != session->size)
        co_return refusal(400, "上传不完整：收到 " + std::to_string(session->received) + " 字节，应为 " +
                                   std::to_string(session->size) + " 字节");
    const std::uint64_t quota = upload_quota(*store);
    auto finish_op = spawn_blocking([session = std::move(session), quota]() mutable {
        const std::uint64_t length = session->received;
        return finish_upload_task(FinishJob{std::move(session->target), std::move(session->name), length, quota});
    });
    auto finished = co_await std::move(finish_op);
    if (!finished) co_return cannot_save(finished.error());
    co_return finished.release_value();
}

ValueOr<std::uint64_t, UploadFailure> set_upload_limit_mb(const Json& mb) {
    if (upload_max_mb_env()) return UploadFailure{409, "上限由主机的 VESK_UPLOAD_MAX_MB 设定，请在主机上修改"};
    std::optional<std::uint64_t> whole;
    if (mb.is_number_unsigned()) whole = mb.get<std::uint64_t>();
    if (whole && *whole >= kUploadMinMb && *whole <= kUploadMaxMb) return *whole;
    return UploadFailure{400, "上限须是 " + std::to_string(kUploadMinMb) + " 到 " + std::to_string(kUploadMaxMb) +
                                  " 之间的整数（MB）"};
}

double unix_time_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0.0;
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;  // 100 ns
    const auto ticks = std::chrono::duration_cast<Ticks>(since).count();
    return static_cast<double>(ticks / 10'000'000) + static_cast<double>(ticks % 10'000'000 * 100) / 1e9;
}

}  // namespace vesk
