// `vesk devices`: list, rename or revoke the paired devices of state.json. Works on the state
// store only; a running gateway is not contacted.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/console.h"
#include "base/result.h"
#include "cli/args.h"

namespace vesk {

// Display columns of the first three listing columns.
inline constexpr std::size_t kDevicesIdColumns = 10;
inline constexpr std::size_t kDevicesNameColumns = 22;
inline constexpr std::size_t kDevicesKindColumns = 7;

inline constexpr int kDevicesDone = 0;
inline constexpr int kDevicesNoSuchDevice = 1;
inline constexpr int kDevicesNeedsName = 2;

// Each text is "" when its option is absent (an empty value counts as absent). A non-empty
// rename wins over revoke; revoke "all" (exactly) drops every device and pending pairing;
// otherwise the devices are listed. Answers the exit status; a store failure is an error.
// Texts stored in state.json (ids, names, kinds) reach the terminal with their control
// characters replaced by U+FFFD.
Result<int> devices_command(std::string_view revoke, std::string_view rename,
                            std::string_view name, Console& console);
Result<int> devices_command(const CliCommand::Devices& args, Console& console);

}  // namespace vesk
