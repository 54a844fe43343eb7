// Access that outlives its request: a terminal socket is authenticated once, when it opens,
// but stays open for hours. Each one holds a watch on the device it speaks for, and the watch
// tells it when that device is no longer paired: revoked by any process (`vesk devices
// --revoke`, the API), or expired.
//
// One task per gateway does the looking, and only while some socket is watched: every
// kDeviceRecheckInterval it compares the state file's stamp with the one it last read, and
// reads the file only when it changed, when a watched device's `expires` has come, or when
// asked to (recheck_now). Idle sockets thus cost one stat call per interval in
// all, however many there are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "state/hostcontext.h"

namespace vesk {

// A revocation saved by another process is seen within this long (plus one reading).
inline constexpr auto kDeviceRecheckInterval = std::chrono::seconds(2);

class DeviceWatch;

// Called at most once, on a thread of the runtime or of its blocking pool: hand the work to
// the watcher's own strand.
using DeviceGone = std::function<void()>;

// Held by the watcher; dropping it ends the watch: once that has returned, `gone` is not
// running and is never called.
class DeviceWatchHandle {
public:
    DeviceWatchHandle() = default;
    DeviceWatchHandle(DeviceWatchHandle&& other) noexcept;
    DeviceWatchHandle& operator=(DeviceWatchHandle&& other) noexcept;
    DeviceWatchHandle(const DeviceWatchHandle&) = delete;
    DeviceWatchHandle& operator=(const DeviceWatchHandle&) = delete;
    ~DeviceWatchHandle();

private:
    friend class DeviceWatch;
    DeviceWatchHandle(std::shared_ptr<DeviceWatch> watch, std::uint64_t id)
        : watch_(std::move(watch)), id_(id) {}
    std::shared_ptr<DeviceWatch> watch_;
    std::uint64_t id_ = 0;
};

class DeviceWatch : public std::enable_shared_from_this<DeviceWatch> {
public:
    explicit DeviceWatch(std::shared_ptr<SharedStateStore> store);
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Watches the device whose bearer token is `token` (the first device with its hash
    // decides, as in authentication): `gone` runs once that device is missing or expired.
    // A failure to read the state file changes nothing. Needs a running runtime.
    DeviceWatchHandle watch(const std::string& token, DeviceGone gone);

    // Reads the state file at once instead of at the next interval: for a change this process
    // made itself (a revocation through the API).
    void recheck_now();

    // Watched devices now.
    std::size_t watched() const;

    struct Shared;

private:
    friend class DeviceWatchHandle;
    void unwatch(std::uint64_t id);
    std::shared_ptr<Shared> shared_;
};

}  // namespace vesk
