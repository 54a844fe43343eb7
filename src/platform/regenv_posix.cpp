// No registry outside Windows.
#include "platform/regenv.h"

namespace vesk::platform {

std::optional<std::vector<RegistryEntry>> machine_environment_key() { return std::nullopt; }

std::optional<std::vector<RegistryEntry>> user_environment_key() { return std::nullopt; }

}  // namespace vesk::platform
