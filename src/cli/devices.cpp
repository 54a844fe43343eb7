// The devices command.
#include "cli/devices.h"

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/termtext.h"
#include "state/cmdsettings.h"
#include "state/devices.h"
#include "state/state.h"

namespace vesk {

namespace {

constexpr std::string_view kRevokeAllKeyword = "all";

Result<int> rename_device(StateStore& store, std::string_view id, std::string_view name,
                          Console& console) {
    if (name.empty()) {
        console.err("--rename needs --name\n");
        return kDevicesNeedsName;
    }
    const std::string new_name = truncate_chars(name, kDeviceNameMaxChars).text;
    {
        auto lock = TRY(lock_state(store));
        TRY(reload_state(store));
        Json* found = nullptr;
        for (Json& device : state_list_mut(store, "devices")) {
            if (!device.is_object()) continue;
            auto stored = device.find("id");
            if (stored != device.end() && stored->is_string() &&
                stored->get_ref<const std::string&>() == id) {
                found = &device;
                break;
            }
        }
        if (found == nullptr) {
            lock.release();
            console.err("no device with id " + std::string(id) + "\n");
            return kDevicesNoSuchDevice;
        }
        (*found)["name"] = json_string(new_name);
        TRY(save_state(store));
    }
    console.out("renamed " + std::string(id) + " to " + py_repr_str(new_name) + "\n");
    return kDevicesDone;
}

Result<int> revoke_all(StateStore& store, Console& console) {
    std::size_t count = 0;
    {
        auto lock = TRY(lock_state(store));
        TRY(reload_state(store));
        count = state_object_list(store, "devices").size();
        state_set_list(store, "devices", {});
        state_set_list(store, "pairings", {});
        TRY(save_state(store));
    }
    console.out("revoked " + std::to_string(count) + " device(s) and cleared pending codes\n");
    return kDevicesDone;
}

Result<int> revoke_one(StateStore& store, std::string_view id, Console& console) {
    if (TRY(remove_device(store, id))) {
        console.out("revoked " + std::string(id) + "\n");
        return kDevicesDone;
    }
    console.err("no device with id " + std::string(id) + "\n");
    return kDevicesNoSuchDevice;
}

std::string name_text(const Json& device) {
    auto name = device.find("name");
    return name == device.end() ? "" : py_str_or_empty(*name);
}

std::string kind_text(const Json& device) {
    auto kind = device.find("kind");
    return kind == device.end() ? "direct" : py_str(*kind);
}

// A non-zero number is a time in seconds; absent, 0 and anything else is "never".
std::string last_seen_text(const Json& device) {
    auto seen = device.find("last_seen");
    if (seen == device.end() || !seen->is_number()) return "never";
    const double value = seen->get<double>();
    if (value == 0.0) return "never";
    std::int64_t seconds = 0;
    constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63
    if (std::isnan(value)) {
        seconds = 0;
    } else if (value >= kInt64Bound) {
        seconds = std::numeric_limits<std::int64_t>::max();
    } else if (value < -kInt64Bound) {
        seconds = std::numeric_limits<std::int64_t>::min();
    } else {
        seconds = static_cast<std::int64_t>(std::trunc(value));
    }
    return format_local_minute(seconds);
}

Result<int> list_devices(StateStore& store, Console& console) {
    const auto devices = TRY(public_device_list(store));
    if (devices.empty()) {
        console.out("no paired devices\n");
        return kDevicesDone;
    }
    std::string text = fit_width("ID", kDevicesIdColumns) + " " +
                       fit_width("NAME", kDevicesNameColumns) + " " +
                       fit_width("KIND", kDevicesKindColumns) + " LAST SEEN\n";
    for (const Json& device : devices) {
        text += fit_width(terminal_safe_text(device_id_text(device)), kDevicesIdColumns);
        text += ' ';
        text += fit_width(terminal_safe_text(name_text(device)), kDevicesNameColumns);
        text += ' ';
        text += fit_width(terminal_safe_text(kind_text(device)), kDevicesKindColumns);
        text += ' ';
        text += last_seen_text(device);
        text += '\n';
    }
    console.out(text);
    return kDevicesDone;
}

}  // namespace

Result<int> devices_command(std::string_view revoke, std::string_view rename,
                            std::string_view name, Console& console) {
    auto store = TRY(open_state());
    if (!rename.empty()) return rename_device(store, rename, name, console);
    if (revoke == kRevokeAllKeyword) return revoke_all(store, console);
    if (!revoke.empty()) return revoke_one(store, revoke, console);
    return list_devices(store, console);
}

Result<int> devices_command(const CliCommand::Devices& args, Console& console) {
    return devices_command(args.revoke, args.rename, args.name, console);
}

}  // namespace vesk
