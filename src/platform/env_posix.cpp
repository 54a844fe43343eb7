// The process environment on POSIX.
#include <sys/utsname.h>

#include <cstdlib>

#include "platform/env.h"

namespace vesk::platform {

namespace {

constexpr const char* kComputerNameVariable = "COMPUTERNAME";

}  // namespace

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> computer_name() {
    if (auto set = get_env(kComputerNameVariable)) return set;
    struct utsname names;
    if (::uname(&names) != 0) return std::nullopt;
    return std::string(names.nodename);
}

}  // namespace vesk::platform
