// A private home for code that reads HOME, XDG_CONFIG_HOME or APPDATA, and a private bin folder
// first on PATH for stand-ins of outside programs.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vesk::support {

// HOME at `home`, XDG_CONFIG_HOME at `home`/cfg, APPDATA unset: the configuration folder is
// then config_dir(home), and nothing reaches the real user's files.
inline void use_private_home(const std::filesystem::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    ::unsetenv("APPDATA");
}

// The configuration folder for a home whose XDG_CONFIG_HOME is `home`/cfg.
inline std::filesystem::path config_dir(const std::filesystem::path& home) {
    return home / "cfg" / "tavro-mobile";
}

// Makes `root`/bin and puts it on PATH before /usr/bin and /bin (nothing else), so a stand-in
// copied there is the program found.
inline void put_bin_first_on_path(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "bin");
    ::setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
}

}  // namespace vesk::support
