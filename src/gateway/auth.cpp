#include "gateway/auth.h"

#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "base/console.h"
#include "base/pytext.h"
#include "base/text.h"
#include "platform/filestamp.h"
#include "runtime/runtime.h"
#include "state/devices.h"
#include "state/state.h"
#include "state/tokens.h"

namespace vesk {

namespace {

constexpr std::string_view kBearerPrefix = "bearer ";  // compared lower-cased
constexpr std::size_t kBearerPrefixChars = 7;

// What the last full reading of one store's file left: the file's stamp and the store's whole
// document right after it. Read and written only under that store's mutex.
struct ReadingMemo {
    bool valid = false;
    Path path;
    platform::FileStamp stamp;
    Json memory;
};

struct MemoSlot {
    std::weak_ptr<SharedStateStore> owner;
    std::shared_ptr<ReadingMemo> memo;
};

// One memo per live store, so parallel gateways (tests run several) never share one.
std::shared_ptr<ReadingMemo> memo_for(const std::shared_ptr<SharedStateStore>& store) {
    static std::mutex mutex;
    static std::vector<MemoSlot> slots;
    std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(slots, [](const MemoSlot& slot) { return slot.owner.expired(); });
    for (const MemoSlot& slot : slots) {
        if (slot.owner.lock() == store) return slot.memo;
    }
    slots.push_back({store, std::make_shared<ReadingMemo>()});
    return slots.back().memo;
}

bool settled(const platform::FileStamp& stamp) {
    const auto now = real_clock().system_now().time_since_epoch();
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() -
                     stamp.modified_ns;
    return age >= std::chrono::duration_cast<std::chrono::nanoseconds>(kStampSettleTime).count();
}

// reload_state, skipped when it would give the document the store already holds: the file is
// the one last read (same stamp) and memory is what that reading left.
Result<void> reload_unless_unchanged(StateStore& store, ReadingMemo& memo) {
    auto before = platform::file_stamp(store.path());
    const bool have_stamp = before.ok() && before->has_value();
    if (have_stamp && memo.valid && memo.path == store.path() && memo.stamp == **before &&
        store.data() == memo.memory) {
        return ok();
    }
    memo.valid = false;
    TRY(reload_state(store));
    if (!have_stamp || !settled(**before)) return ok();
    // The file must not have been replaced while it was read.
    auto after = platform::file_stamp(store.path());
    if (!after.ok() || !after->has_value() || **after != **before) return ok();
    memo.path = store.path();
    memo.stamp = **before;
    memo.memory = store.data();
    memo.valid = true;
    return ok();
}

void log_line(std::string line) {
    line.push_back('\n');
    std_console().out(line);
}

// The lookup, under the store's in-process lock from the re-read to the last-seen update.
AuthResult lookup_device(SharedStateStore& shared, ReadingMemo& memo, const std::string& token) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    StateStore& store = shared.store;
    if (auto reloaded = reload_unless_unchanged(store, memo); !reloaded) {
        return AuthStoreError{state_error_text(reloaded.error())};
    }
    const Json* device = device_with_hash(store.data(), sha256_hex(token));
    if (device == nullptr || device_expires(*device) < static_cast<double>(unix_now())) {
        return AuthNoDevice{};
    }
    Json copy = *device;
    if (auto seen = record_device_seen(store, copy); !seen) {
        log_line("could not save when device was last seen (" + seen.error().text() + ")");
    }
    return std::make_shared<const Json>(std::move(copy));
}

awaitable<AuthResult> lookup_on_blocking_pool(std::shared_ptr<SharedStateStore> store,
                                              std::string token) {
    auto memo = memo_for(store);
    auto job = [store, memo, token = std::move(token)]() {
        return lookup_device(*store, *memo, token);
    };
    auto op = spawn_blocking(std::move(job));
    auto done = co_await std::move(op);
    if (!done) co_return AuthStoreError{state_error_text(done.error())};
    co_return done.release_value();
}

awaitable<AuthResult> no_device() { co_return AuthNoDevice{}; }

std::string cookie_token(std::string_view cookie) {
    std::size_t start = 0;
    while (start <= cookie.size()) {
        std::size_t end = cookie.find(';', start);
        if (end == std::string_view::npos) end = cookie.size();
        const std::string_view piece = py_strip(cookie.substr(start, end - start));
        const std::size_t eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        if (name == kTokenCookieName) {
            return eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
        }
        start = end + 1;
    }
    return std::string();
}

std::string bearer_token(std::string_view authorization) {
    // Only the ASCII letters of "bearer " can lower-case into it (a head is Latin-1 text), so
    // comparing the first seven bytes ASCII-folded is the full Unicode comparison.
    if (authorization.size() < kBearerPrefixChars) return std::string();
    for (std::size_t i = 0; i < kBearerPrefixChars; ++i) {
        char c = authorization[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kBearerPrefix[i]) return std::string();
    }
    return std::string(py_strip(slice_chars_from(authorization, kBearerPrefixChars)));
}

}  // namespace

const Json* device_with_hash(const Json& data, std::string_view digest) {
    auto list = data.find("devices");
    if (list == data.end() || !list->is_array()) return nullptr;
    for (const Json& device : *list) {
        if (!device.is_object()) continue;
        auto hash = device.find("hash");
        const std::string_view stored =
            hash != device.end() && hash->is_string() ? hash->get_ref<const std::string&>()
                                                      : std::string_view();
        if (constant_time_equal(stored, digest)) return &device;
    }
    return nullptr;
}

double device_expires(const Json& device) {
    auto expires_at = device.find("expires");
    return expires_at != device.end() && expires_at->is_number() ? expires_at->get<double>() : 0.0;
}

std::string state_error_text(const Error& error) {
    std::string name = error.type();
    if (name.empty()) {
        name = std::string(error.os_code() != 0 ? kOsErrorType : kStateErrorType);
    }
    return name + "(" + py_repr_str(error.text()) + ")";
}

std::string slice_chars_from(std::string_view text, std::size_t n) {
    return std::string(text.substr(utf8_prefix_bytes(text, n)));
}

std::string request_token(const HttpRequest& request) {
    std::string token = cookie_token(get_header(request.headers, "cookie"));
    if (!token.empty()) return token;
    token = bearer_token(get_header(request.headers, "authorization"));
    if (!token.empty()) return token;
    for (const auto& [key, values] : request.query) {
        if (key == "token") return values.empty() ? std::string() : values.front();
    }
    return std::string();
}

awaitable<AuthResult> authenticate_request(ServerStatePtr state, const HttpRequest& request) {
    std::string token = request_token(request);
    if (token.empty()) {
        return no_device();  // the state store is not touched
    }
    return lookup_on_blocking_pool(state->store, std::move(token));
}

bool same_origin(const HeaderList& headers) {
    const std::string origin = get_header(headers, "origin");
    if (origin.empty()) return true;
    const std::string host = get_header(headers, "host");
    auto split = split_url(origin);
    const auto* parts = std::get_if<SplitUrl>(&split);
    return parts != nullptr && parts->netloc == host;
}

}  // namespace vesk
