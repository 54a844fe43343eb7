// The environment settings the system keeps in the registry for new programs: the machine's
// key (HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Session Manager\Environment) and
// the user's (HKEY_CURRENT_USER\Environment). Windows only: elsewhere there are none.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vesk::platform {

struct RegistryEntry {
    enum class Type { String, ExpandString, MultiString, Other };
    std::string name;
    Type type = Type::String;
    std::string data;  // the stored UTF-16 text as UTF-8, trailing NULs included
};

// Every value of the key, in the order the registry lists them; none when the key cannot be
// opened (always none outside Windows).
std::optional<std::vector<RegistryEntry>> machine_environment_key();
std::optional<std::vector<RegistryEntry>> user_environment_key();

}  // namespace vesk::platform
