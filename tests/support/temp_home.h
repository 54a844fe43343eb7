// A private home for code that reads HOME, XDG_CONFIG_HOME or APPDATA, a private bin folder
// first on PATH for stand-ins of outside programs, and one variable set for a scope.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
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

// Sets (a value) or unsets (none) one environment variable for as long as this lives, and puts
// back what was there before when it goes.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace vesk::support
