// Push registrations of devices: what a phone hands the host so that it can be notified (the
// push service's address, the registration id and secret, the 32-byte sealing key and a name
// for this host), its validation, the per-device view delivery works from, and the store
// operation that sets or removes it. The secret and the key are never logged.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "push/pushregtext.h"
#include "state/hostcontext.h"
#include "state/state.h"

namespace vesk {

// One device that can receive pushes; in memory only.
struct PushDevice {
    std::string device_id;
    std::string url;
    std::string registration_id;
    std::string secret;
    std::string host;
    std::string key;  // 32 bytes
    std::shared_ptr<const Json> notify;  // normalised preferences; never null
};

// The devices of the context's road (relay devices in relay mode, directly paired ones
// otherwise) that hold a usable registration and have not expired, in state.json order.
// Takes the store's mutex for the reload and the copy; blocks (file I/O). A reload failure is
// logged as "push: cannot read the device list (...)" and gives none.
std::vector<PushDevice> load_push_devices(const HostContext& context);

// Sets (a registration given) or removes the `push` entry of the first device with that id,
// under the state file lock; whether the device was found. Nothing is written for an unknown
// device or a removal of nothing. The caller holds the store's mutex.
Result<bool> set_push_registration(StateStore& store, std::string_view device_id,
                                   const std::optional<Json>& registration);

// Removes `push` from the first device with that id while it still holds `registration_id`;
// whether anything was removed. The caller holds the store's mutex.
Result<bool> forget_push_registration(StateStore& store, std::string_view device_id,
                                      std::string_view registration_id);

}  // namespace vesk
