// A private home for code that reads HOME, XDG_CONFIG_HOME or APPDATA, a private bin folder
// first on PATH for stand-ins of outside programs, and one variable set for a scope.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/windows_h.h"

namespace vesk::support {

// Sets or removes one variable of this process's environment. On Windows both the C library's
// copy and the system's block (which the program reads) get it; the C library cannot hold an
// empty value, so only the system's block holds "".
inline void set_env_var(const char* name, const char* value) {
#if defined(_WIN32)
    ::_putenv_s(name, value);
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, value, -1, nullptr, 0);
    std::wstring wide(n > 0 ? n : 1, L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, value, -1, wide.data(), n);
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    ::SetEnvironmentVariableW(wide_name.c_str(), wide.c_str());
#else
    ::setenv(name, value, 1);
#endif
}
inline void unset_env_var(const char* name) {
#if defined(_WIN32)
    ::_putenv_s(name, "");  // an empty value removes it
#else
    ::unsetenv(name);
#endif
}

// HOME at `home`, XDG_CONFIG_HOME at `home`/cfg, APPDATA unset: the configuration folder is
// then config_dir(home), and nothing reaches the real user's files.
inline void use_private_home(const std::filesystem::path& home) {
    set_env_var("HOME", home.string().c_str());
    set_env_var("XDG_CONFIG_HOME", (home / "cfg").string().c_str());
    unset_env_var("APPDATA");
}

// The configuration folder for a home whose XDG_CONFIG_HOME is `home`/cfg.
inline std::filesystem::path config_dir(const std::filesystem::path& home) {
    return home / "cfg" / "tavro-mobile";
}

// Makes `root`/bin and puts it on PATH before /usr/bin and /bin (nothing else), so a stand-in
// copied there is the program found.
inline void put_bin_first_on_path(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "bin");
    set_env_var("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str());
}

// Sets (a value) or unsets (none) one environment variable for as long as this lives, and puts
// back what was there before when it goes.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) set_env_var(name, value->c_str());
        else unset_env_var(name);
    }
    ~ScopedEnv() {
        if (old_) set_env_var(name_, old_->c_str());
        else unset_env_var(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace vesk::support
