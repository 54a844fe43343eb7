// Pairings and paired devices: making and redeeming single-use pairing codes, relay devices,
// expiry, removal, listing, last-seen bookkeeping and per-device notification preferences.
// All of it works on the `devices` and `pairings` lists of the state store; changes follow the
// lock -> reload -> change -> save rule, reads reload first without the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "state/state.h"

namespace vesk {

inline constexpr std::int64_t kDeviceLifetime = 31'536'000;  // seconds (365 days)
inline constexpr std::size_t kDeviceNameMaxChars = 60;        // code points
inline constexpr std::string_view kDefaultPairedName = "device";
inline constexpr std::string_view kDefaultRelayName = "phone";
inline constexpr std::size_t kPairingCodeBytes = 24;  // token_urlsafe: 32 characters
inline constexpr std::size_t kDeviceTokenBytes = 32;  // token_urlsafe: 43 characters
inline constexpr std::size_t kRelaySecretBytes = 32;  // stored as 44 characters of base64
inline constexpr std::size_t kShortCodeDigits = 8;
inline constexpr double kSeenThreshold = 60.0;        // seconds between written last_seen

// The results below hold a Json by value. As templates they need the full JSON header only
// where they are used, so this header can keep to json_fwd.hpp.
template <typename J = Json>
struct BasicRedemption {
    std::string token;  // the bearer token, shown once; only its hash is stored
    J device;           // a copy of the new record
};
using Redemption = BasicRedemption<>;

template <typename J = Json>
struct BasicNewRelayDevice {
    J device;            // a copy of the new record
    std::string secret;  // the 32 root-secret bytes
};
using NewRelayDevice = BasicNewRelayDevice<>;

// A pairing just stored; neither code is kept, only their hashes.
struct NewPairing {
    std::string code;        // 32 characters, the fragment of the pairing link
    std::string short_code;  // 8 digits, typed by hand
    std::int64_t expires = 0;
};

struct RelayDeviceSecret {
    std::string root_secret;  // decoded bytes
    std::optional<std::string> id;
    std::optional<std::string> name;
};

// One relay device with its secret decoded on its own, so that one bad secret stands apart
// from the others: the decoded bytes, or "root_secret: <why>" (ValueError).
struct RelayDeviceEntry {
    Result<std::string> root_secret;
    std::optional<std::string> id;
    std::optional<std::string> name;
};

enum class SeenState { Unknown, Fresh, Stale };

// Lock, reload, prune, append a pairing that expires `ttl_seconds` from now, save. A ttl that
// puts the expiry beyond the 64-bit range is a ValueError, and nothing is written.
Result<NewPairing> create_pairing(StateStore& store, std::int64_t ttl_seconds,
                                  std::string_view label);
// Drops, in memory only, pairings and devices whose `expires` is not after now, and every
// element of the two lists that is not an object.
void prune_expired(StateStore& store);
// Matches the code (trimmed) or its 8 numeric characters (short code) against the pending
// pairings; consumes the first match into a new device. No match is no error, and the pruned
// lists are saved anyway.
Result<std::optional<Redemption>> redeem_pairing(StateStore& store, std::string_view code,
                                                 std::string_view name);
Result<NewRelayDevice> add_relay_device(StateStore& store, std::string_view name);
// Whether any device had that id; the file is written only then.
Result<bool> remove_device(StateStore& store, std::string_view id);
// Memory only. By token hash when not empty, else by id (any JSON value; nullptr for none).
SeenState needs_seen_update(const StateStore& store, std::string_view token_hash, const Json* id,
                            std::int64_t now);
// Sets the caller's copy's last_seen to now; writes it to the file only when the stored one is
// more than kSeenThreshold away.
Result<void> record_device_seen(StateStore& store, Json& device);

// Reads (each reloads first, without the lock).
Result<std::vector<Json>> public_device_list(StateStore& store);  // no hash, root_secret, push
// Fails with the first device's decoding error.
Result<std::vector<RelayDeviceSecret>> relay_device_secrets(StateStore& store);
// The same devices, each with its own decoding outcome; fails only when the reload does.
Result<std::vector<RelayDeviceEntry>> relay_device_entries(StateStore& store);
Result<std::vector<std::string>> device_names(StateStore& store);
Result<Json> device_notify_prefs(StateStore& store, std::string_view id);
// Stores the normalised preferences on the device; none when no device has the id (nothing is
// written then).
Result<std::optional<Json>> set_device_notify(StateStore& store, std::string_view id,
                                              const Json& value);

// The text of a stored `name` value as the devices listing shows it (Python's str() forms for
// scalars, compact JSON for lists and objects, "" when missing).
std::string device_name_text(const Json* name);

}  // namespace vesk
