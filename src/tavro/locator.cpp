// The tavro locator: its search and the shared handle.
#include "tavro/locator.h"

#include <mutex>
#include <shared_mutex>

#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "state/paths.h"

namespace vesk {

std::vector<std::string> tavro_install_dirs() {
    std::vector<std::string> dirs;
    if (auto local = platform::get_env("LOCALAPPDATA"))
        dirs.push_back(utf8_lossy(*local) + "/Programs/Tavro/bin");
    dirs.push_back(home_dir_string() + "/.local/bin");
    return dirs;
}

std::optional<std::string> find_tavro_binary() {
    if (auto configured = platform::get_env(kTavroPathEnv);
        configured && !configured->empty() && !utf8_validate(*configured) &&
        is_plain_file(*configured))
        return configured;
    if (auto found = which(kTavroProgramName)) return found;
    for (const auto& dir : tavro_install_dirs()) {
        std::string candidate = posix_join(dir, kTavroInstalledName);
        if (is_plain_file(candidate)) return candidate;
    }
    std::string linux_name = path_utf8(home_path(kTavroLinuxInstallPath));
    if (is_plain_file(linux_name)) return linux_name;
    return std::nullopt;
}

struct TavroLocator::Shared {
    // Written once, before the locator is shared; readers take it shared for one copy.
    mutable std::shared_mutex lock;
    std::optional<std::string> path;
};

TavroLocator::TavroLocator() : shared_(std::make_shared<Shared>()) {}

TavroLocator TavroLocator::with_path(std::optional<std::string> path) {
    auto shared = std::make_shared<Shared>();
    shared->path = std::move(path);
    return TavroLocator(std::move(shared));
}

TavroLocator new_tavro_locator() { return TavroLocator::with_path(find_tavro_binary()); }

std::optional<std::string> tavro_binary_path(const TavroLocator& locator) {
    std::shared_lock<std::shared_mutex> read(locator.shared_->lock);
    return locator.shared_->path;
}

bool tavro_available(const TavroLocator& locator) {
    std::shared_lock<std::shared_mutex> read(locator.shared_->lock);
    return locator.shared_->path.has_value();
}

}  // namespace vesk
