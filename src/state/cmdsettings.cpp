// Settings text, certificate paths, device id text and local minute stamps.
#include "state/cmdsettings.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "platform/localtime.h"
#include "state/paths.h"

namespace vesk {

std::string get_setting_text(const StateStore& store, std::string_view key) {
    const Json& data = store.data();
    auto settings = data.find("settings");
    if (settings == data.end() || !settings->is_object()) return "";
    auto value = settings->find(key);
    if (value == settings->end() || !py_bool(*value)) return "";
    if (value->is_string()) return value->get<std::string>();
    return py_repr(*value);
}

GatewayCertPaths gateway_cert_paths() {
    const Path dir = config_dir() / std::string(kStateDirName);
    return GatewayCertPaths{dir / std::string(kGatewayCertFileName),
                            dir / std::string(kGatewayKeyFileName)};
}

Path gateway_cert_file(const StateStore& store) {
    std::string configured = get_setting_text(store, "cert_file");
    if (!configured.empty()) return utf8_path(configured);
    return gateway_cert_paths().cert;
}

std::string device_id_text(const Json& device) {
    if (!device.is_object()) return "None";
    auto id = device.find("id");
    if (id == device.end()) return "None";
    return py_str(*id);
}

std::string format_local_minute(std::int64_t seconds) {
    std::int64_t shifted = 0;
    std::int64_t ticks = 0;
    if (__builtin_add_overflow(seconds, kFileTimeEpochOffset, &shifted) ||
        __builtin_mul_overflow(shifted, kFileTimeTicksPerSecond, &ticks) || ticks < 0)
        return "";
    auto local = platform::local_calendar_time(seconds);
    if (!local) return "";
    char text[48];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d",
                  static_cast<long long>(local->year), local->month, local->day, local->hour,
                  local->minute);
    return text;
}

}  // namespace vesk
