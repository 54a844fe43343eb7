#include "state/devices.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/pytext.h"
#include "base/text.h"
#include "state/notifyprefs.h"
#include "state/tokens.h"

namespace vesk {

namespace {

// Compact, with non-ASCII characters kept: how a list or object name is shown.
constexpr JsonDumpOptions kCompactUnicode{",", ":", false};

// A stored time as the readers take it: any number, compared in double precision; anything
// else (or nothing) is 0.
double stored_time(const Json& record, std::string_view key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

const std::string* string_member(const Json& record, std::string_view key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

std::string_view string_member_or_empty(const Json& record, std::string_view key) {
    const std::string* text = string_member(record, key);
    return text ? std::string_view(*text) : std::string_view();
}

bool has_id(const Json& record, std::string_view id) {
    if (!record.is_object()) return false;
    const std::string* stored = string_member(record, "id");
    return stored != nullptr && *stored == id;
}

// The first 60 characters of `name`, not trimmed; `fallback` when that is empty.
std::string device_name(std::string_view name, std::string_view fallback) {
    std::string cut(name.substr(0, utf8_prefix_bytes(name, kDeviceNameMaxChars)));
    return cut.empty() ? std::string(fallback) : cut;
}

// The 8 characters of general category Nd, Nl or No in `code`, as typed; "" unless exactly 8.
std::string short_code_digits(std::string_view code) {
    std::string digits;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < code.size()) {
        const std::size_t start = pos;
        const char32_t cp = utf8_next(code, pos);
        if (is_numeric_category(cp)) {
            digits.append(code.substr(start, pos - start));
            ++count;
        }
    }
    return count == kShortCodeDigits ? digits : std::string();
}

// The device that needs_seen_update and record_device_seen mean: by token hash when there is
// one, else by id as a JSON value.
template <typename J>  // Json or const Json
J* find_seen_device(J& devices, std::string_view token_hash, const Json* id) {
    if (!devices.is_array()) return nullptr;
    for (J& device : devices) {
        if (!device.is_object()) continue;
        if (!token_hash.empty()) {
            const std::string* stored = string_member(device, "hash");
            if (stored != nullptr && *stored == token_hash) return &device;
        } else if (id != nullptr) {
            auto it = device.find("id");
            if (it != device.end() && *it == *id) return &device;
        } else {
            return nullptr;
        }
    }
    return nullptr;
}

SeenState seen_state_of(const Json* device, std::int64_t now) {
    if (device == nullptr) return SeenState::Unknown;
    const double gap = std::fabs(static_cast<double>(now) - stored_time(*device, "last_seen"));
    return gap > kSeenThreshold ? SeenState::Stale : SeenState::Fresh;
}

Json* devices_list(StateStore& store) {
    auto it = store.data().find("devices");
    return it == store.data().end() ? nullptr : &*it;
}

void set_field(Json& record, std::string_view key, Json value) {
    auto it = record.find(key);
    if (it != record.end()) {
        *it = std::move(value);
    } else {
        record.emplace(std::string(key), std::move(value));
    }
}

std::vector<Json> unexpired(const StateStore& store, std::string_view key, double now) {
    std::vector<Json> kept = state_object_list(store, key);
    std::erase_if(kept, [&](const Json& record) { return !(stored_time(record, "expires") > now); });
    return kept;
}

}  // namespace

std::string device_name_text(const Json* name) {
    if (name == nullptr) return "";
    if (name->is_string()) return name->get<std::string>();
    if (name->is_null()) return "None";
    if (name->is_boolean()) return name->get<bool>() ? "True" : "False";
    if (name->is_number()) return json_number_text(*name);
    return json_dumps(*name, kCompactUnicode);
}

void prune_expired(StateStore& store) {
    const double now = static_cast<double>(unix_now());
    state_set_list(store, "pairings", unexpired(store, "pairings", now));
    state_set_list(store, "devices", unexpired(store, "devices", now));
}

Result<NewPairing> create_pairing(StateStore& store, std::int64_t ttl_seconds,
                                  std::string_view label) {
    auto lock = TRY(lock_state(store));
    TRY(reload_state(store));
    NewPairing pairing;
    pairing.code = token_urlsafe(kPairingCodeBytes);
    pairing.short_code = random_code(kDigitAlphabet);
    prune_expired(store);
    if (__builtin_add_overflow(unix_now(), ttl_seconds, &pairing.expires)) {
        return fail("pairing lifetime of " + std::to_string(ttl_seconds) +
                    " seconds is out of range")
            .with_type(std::string(kValueErrorType));
    }
    Json record = Json::object();
    record.emplace("hash", sha256_hex(pairing.code));
    record.emplace("short_hash", sha256_hex(pairing.short_code));
    record.emplace("expires", pairing.expires);
    record.emplace("label", std::string(label));
    state_list_mut(store, "pairings").push_back(std::move(record));
    TRY(save_state(store));
    return pairing;
}

Result<std::optional<Redemption>> redeem_pairing(StateStore& store, std::string_view code,
                                                 std::string_view name) {
    auto lock = TRY(lock_state(store));
    TRY(reload_state(store));
    prune_expired(store);

    const std::string full_hash = sha256_hex(py_strip(code));
    const std::string digits = short_code_digits(code);
    const std::string short_hash = digits.empty() ? std::string() : sha256_hex(digits);

    std::vector<Json> pairings = state_object_list(store, "pairings");
    auto matches = [&](const Json& pairing) {
        if (constant_time_equal(string_member_or_empty(pairing, "hash"), full_hash)) return true;
        if (short_hash.empty()) return false;
        const std::string* stored = string_member(pairing, "short_hash");
        return stored != nullptr && constant_time_equal(*stored, short_hash);
    };
    auto match = std::find_if(pairings.begin(), pairings.end(), matches);
    if (match == pairings.end()) {
        TRY(save_state(store));  // keeps what the prune removed
        return std::optional<Redemption>();
    }
    pairings.erase(match);
    state_set_list(store, "pairings", std::move(pairings));

    const std::int64_t now = unix_now();
    Redemption redemption;
    redemption.token = token_urlsafe(kDeviceTokenBytes);
    Json device = Json::object();
    device.emplace("id", random_code(kDeviceIdAlphabet));
    device.emplace("hash", sha256_hex(redemption.token));
    device.emplace("name", device_name(name, kDefaultPairedName));
    device.emplace("created", now);
    device.emplace("expires", now + kDeviceLifetime);
    device.emplace("last_seen", now);
    state_list_mut(store, "devices").push_back(device);
    redemption.device = std::move(device);
    TRY(save_state(store));
    return std::optional<Redemption>(std::move(redemption));
}

Result<NewRelayDevice> add_relay_device(StateStore& store, std::string_view name) {
    auto lock = TRY(lock_state(store));
    TRY(reload_state(store));
    NewRelayDevice added;
    added.secret = random_bytes(kRelaySecretBytes);
    const std::int64_t now = unix_now();
    Json device = Json::object();
    device.emplace("id", random_code(kDeviceIdAlphabet));
    device.emplace("name", device_name(name, kDefaultRelayName));
    device.emplace("root_secret", base64_encode(added.secret));
    device.emplace("created", now);
    device.emplace("expires", now + kDeviceLifetime);
    device.emplace("last_seen", 0);
    device.emplace("kind", "relay");
    state_list_mut(store, "devices").push_back(device);
    added.device = std::move(device);
    TRY(save_state(store));
    return added;
}

Result<bool> remove_device(StateStore& store, std::string_view id) {
    auto lock = TRY(lock_state(store));
    TRY(reload_state(store));
    std::vector<Json> devices = state_object_list(store, "devices");
    const std::size_t before = devices.size();
    std::erase_if(devices, [&](const Json& device) { return has_id(device, id); });
    const bool removed = devices.size() < before;
    state_set_list(store, "devices", std::move(devices));
    if (removed) TRY(save_state(store));
    return removed;
}

SeenState needs_seen_update(const StateStore& store, std::string_view token_hash, const Json* id,
                            std::int64_t now) {
    const Json& data = store.data();
    auto it = data.find("devices");
    if (it == data.end()) return SeenState::Unknown;
    return seen_state_of(find_seen_device(*it, token_hash, id), now);
}

Result<void> record_device_seen(StateStore& store, Json& device) {
    const std::int64_t now = unix_now();
    set_field(device, "last_seen", now);
    const std::string token_hash(string_member_or_empty(device, "hash"));
    auto id_it = device.find("id");
    const Json* id = id_it == device.end() ? nullptr : &*id_it;

    if (needs_seen_update(store, token_hash, id, now) == SeenState::Fresh) return ok();
    auto lock = TRY(lock_state(store));
    TRY(reload_state(store));
    Json* devices = devices_list(store);
    Json* stored = devices ? find_seen_device(*devices, token_hash, id) : nullptr;
    if (seen_state_of(stored, now) != SeenState::Stale) return ok();
    set_field(*stored, "last_seen", now);
    TRY(save_state(store));
    return ok();
}

Result<std::vector<Json>> public_device_list(StateStore& store) {
    TRY(reload_state(store));
    std::vector<Json> devices = state_object_list(store, "devices");
    for (Json& device : devices) {
        device.erase("hash");
        device.erase("root_secret");
        device.erase("push");
    }
    return devices;
}

Result<std::vector<RelayDeviceEntry>> relay_device_entries(StateStore& store) {
    TRY(reload_state(store));
    prune_expired(store);
    std::vector<RelayDeviceEntry> entries;
    for (const Json& device : state_object_list(store, "devices")) {
        const std::string* stored = string_member(device, "root_secret");
        if (stored == nullptr || stored->empty()) continue;
        std::string filtered;
        filtered.reserve(stored->size());
        for (char c : *stored) {
            const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
            if (keep) filtered.push_back(c);
        }
        auto decoded = base64_decode(filtered);
        RelayDeviceEntry entry{decoded ? Result<std::string>(decoded.release_value())
                                       : Result<std::string>(fail("root_secret: " + decoded.error().text())
                                                                 .with_type(std::string(kValueErrorType))),
                               std::nullopt, std::nullopt};
        if (const std::string* id = string_member(device, "id")) entry.id = *id;
        if (const std::string* name = string_member(device, "name")) entry.name = *name;
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<std::vector<RelayDeviceSecret>> relay_device_secrets(StateStore& store) {
    std::vector<RelayDeviceEntry> entries = TRY(relay_device_entries(store));
    std::vector<RelayDeviceSecret> secrets;
    for (RelayDeviceEntry& entry : entries) {
        if (!entry.root_secret) return entry.root_secret.release_error();
        secrets.push_back(RelayDeviceSecret{entry.root_secret.release_value(), std::move(entry.id),
                                            std::move(entry.name)});
    }
    return secrets;
}

Result<std::vector<std::string>> device_names(StateStore& store) {
    TRY(reload_state(store));
    std::vector<std::string> names;
    for (const Json& device : state_object_list(store, "devices")) {
        auto it = device.find("name");
        names.push_back(device_name_text(it == device.end() ? nullptr : &*it));
    }
    return names;
}

Result<Json> device_notify_prefs(StateStore& store, std::string_view id) {
    TRY(reload_state(store));
    if (Json* devices = devices_list(store); devices && devices->is_array()) {
        for (const Json& device : *devices) {
            if (!has_id(device, id)) continue;
            auto it = device.find("notify");
            return normalise_notify_prefs(it == device.end() ? Json() : *it);
        }
    }
    return normalise_notify_prefs(Json());
}

Result<std::optional<Json>> set_device_notify(StateStore& store, std::string_view id,
                                              const Json& value) {
    Json prefs = normalise_notify_prefs(value);
    auto lock = TRY(lock_state(store));
    TRY(reload_state(store));
    Json* devices = devices_list(store);
    if (devices == nullptr || !devices->is_array()) return std::optional<Json>();
    for (Json& device : *devices) {
        if (!has_id(device, id)) continue;
        set_field(device, "notify", prefs);
        TRY(save_state(store));
        return std::optional<Json>(std::move(prefs));
    }
    return std::optional<Json>();
}

}  // namespace vesk
