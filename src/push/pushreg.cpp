#include "push/pushreg.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/pytext.h"
#include "base/termtext.h"
#include "base/text.h"
#include "push/hostedrelay.h"
#include "state/notifyprefs.h"

namespace vesk {

namespace {

std::string text_member(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool non_empty_text(const Json& object, const char* key) { return !text_member(object, key).empty(); }

double unix_now_fraction() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const double seconds = std::chrono::duration<double>(since).count();
    return seconds < 0 ? 0.0 : seconds;
}

bool is_road_device(const Json& device, bool relay_mode) {
    const bool relay = non_empty_text(device, "root_secret");
    if (relay_mode) return relay;
    return !relay && non_empty_text(device, "hash");
}

bool unexpired(const Json& device, double now) {
    auto it = device.find("expires");
    if (it == device.end()) return true;
    const double expires = it->is_number() ? it->get<double>() : 0.0;
    return expires >= now;
}

Json* device_with_id(StateStore& store, std::string_view device_id) {
    for (Json& device : state_list_mut(store, "devices")) {
        if (!device.is_object()) continue;
        auto id = device.find("id");
        if (id != device.end() && id->is_string() && id->get_ref<const std::string&>() == device_id) return &device;
    }
    return nullptr;
}

// Removes `key` the way the store's records have always lost one: the object's last key takes
// its place (a swap removal), the other keys keep theirs.
void swap_remove_key(Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return;
    if (std::next(it) == object.end()) {
        object.erase(it);
        return;
    }
    Json rebuilt = Json::object();
    const auto last = std::prev(object.end());
    for (auto item = object.begin(); item != object.end(); ++item) {
        if (item == last) break;
        if (item == it) {
            rebuilt[last.key()] = std::move(last.value());
        } else {
            rebuilt[item.key()] = std::move(item.value());
        }
    }
    object = std::move(rebuilt);
}

}  // namespace

std::vector<PushDevice> load_push_devices(const HostContext& context) {
    struct Kept {
        std::string id;
        Json push;
        Json notify;
    };
    std::vector<Kept> kept;
    {
        std::lock_guard<std::mutex> hold(context.state_store->mutex);
        StateStore& store = context.state_store->store;
        if (auto reloaded = reload_state(store); !reloaded) {
            context.log("push: cannot read the device list (" + reloaded.error().text() + ")");
            return {};
        }
        const double now = unix_now_fraction();
        for (const Json& device : state_object_list(store, "devices")) {
            if (!is_road_device(device, context.relay_mode) || !unexpired(device, now)) continue;
            auto id = device.find("id");
            auto push = device.find("push");
            if (id == device.end() || !id->is_string() || push == device.end() || !push->is_object()) continue;
            auto notify = device.find("notify");
            kept.push_back({id->get<std::string>(), *push, notify == device.end() ? Json() : *notify});
        }
    }
    std::vector<PushDevice> devices;
    for (Kept& entry : kept) {
        auto registration = parse_push_registration(entry.push);
        if (!registration) continue;  // no longer valid today: left out, not repaired
        auto key = push_key_bytes(text_member(*registration, "key"));
        if (!key) continue;
        PushDevice device;
        device.device_id = std::move(entry.id);
        device.url = text_member(*registration, "url");
        device.registration_id = text_member(*registration, "id");
        device.secret = text_member(*registration, "secret");
        device.host = text_member(*registration, "host");
        device.key = std::move(*key);
        device.notify = std::make_shared<const Json>(normalise_notify_prefs(entry.notify));
        devices.push_back(std::move(device));
    }
    return devices;
}

Result<bool> set_push_registration(StateStore& store, std::string_view device_id,
                                   const std::optional<Json>& registration) {
    StateLock lock = TRY(lock_state(store));
    TRY(reload_state(store));
    Json* device = device_with_id(store, device_id);
    if (device == nullptr) return false;
    if (registration) {
        (*device)["push"] = *registration;  // in its place, or appended as the last key
    } else {
        if (device->find("push") == device->end()) return true;
        swap_remove_key(*device, "push");
    }
    TRY(save_state(store));
    return true;
}

Result<bool> forget_push_registration(StateStore& store, std::string_view device_id,
                                      std::string_view registration_id) {
    StateLock lock = TRY(lock_state(store));
    TRY(reload_state(store));
    Json* device = device_with_id(store, device_id);
    if (device == nullptr) return false;
    auto push = device->find("push");
    if (push == device->end() || !push->is_object()) return false;
    auto id = push->find("id");
    if (id == push->end() || !id->is_string() || id->get_ref<const std::string&>() != registration_id) return false;
    swap_remove_key(*device, "push");
    TRY(save_state(store));
    return true;
}

}  // namespace vesk
