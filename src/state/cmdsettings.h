// Small readers the commands share: settings as text, the gateway's certificate paths, the
// text of a device id, and the local minute stamp of listings. None of them writes, locks or
// reloads anything: they read what the caller has loaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/fs.h"
#include "state/state.h"

namespace vesk {

inline constexpr std::string_view kGatewayCertFileName = "cert.pem";
inline constexpr std::string_view kGatewayKeyFileName = "key.pem";

// The gateway's own certificate and key in <config_dir>/tavro-mobile; neither the files nor the
// directory are created or examined here.
struct GatewayCertPaths {
    Path cert;
    Path key;
};

// A setting as text with Python truthiness: "" when `settings` or the key is missing, when
// `settings` is no object, or when the value is false in Python terms (NaN is true); a text as
// it is; any other value in its Python repr() form (8443, True, [1, 2]).
std::string get_setting_text(const StateStore& store, std::string_view key);
GatewayCertPaths gateway_cert_paths();
// The `cert_file` setting when it is not empty, else the default certificate path.
Path gateway_cert_file(const StateStore& store);
// Python's str() of the device's `id`: a text as it is, "None" when absent.
std::string device_id_text(const Json& device);

// Windows file times (100 ns since 1601-01-01 UTC) bound the range of listed times.
inline constexpr std::int64_t kFileTimeEpochOffset = 11'644'473'600;  // seconds 1601 -> 1970
inline constexpr std::int64_t kFileTimeTicksPerSecond = 10'000'000;
// "YYYY-MM-DD HH:MM" in the local time zone, seconds dropped; "" when the time lies before
// 1601, its file time overflows 64 signed bits, or the system cannot convert it.
std::string format_local_minute(std::int64_t seconds);

}  // namespace vesk
