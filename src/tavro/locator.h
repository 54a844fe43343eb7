// Locating the tavro command-line executable, and the locator that shares the result.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

inline constexpr const char* kTavroPathEnv = "VESK_TAVRO_PATH";
inline constexpr std::string_view kTavroProgramName = "tavro";
inline constexpr std::string_view kTavroInstalledName = "tavro.exe";  // in the install folders
inline constexpr std::string_view kTavroLinuxInstallPath = ".local/bin/tavro";  // below home

// The folders tavro's installer uses: "$LOCALAPPDATA/Programs/Tavro/bin" when LOCALAPPDATA is
// set, then "<home>/.local/bin"; text that is not valid UTF-8 becomes U+FFFD.
std::vector<std::string> tavro_install_dirs();

// The first of: VESK_TAVRO_PATH as it is, when it is valid UTF-8, not empty and names a plain
// file (links followed); "tavro" found on PATH by `which`; "tavro.exe" in each install folder;
// "~/.local/bin/tavro". None when all are missing. Never fails, runs nothing: it only looks at
// the environment and at files (blocking, so async callers run it on the blocking pool).
std::optional<std::string> find_tavro_binary();

// The tavro executable found once at start-up, shared read-mostly by every task. Copies are
// references to one value; the path never changes after the locator is built, so a tavro
// installed later is seen only by a new process. Any thread may read it at any time.
class TavroLocator {
public:
    // A locator without tavro.
    TavroLocator();
    // A locator holding `path` as it is; none (or "") means tavro is not there.
    static TavroLocator with_path(std::optional<std::string> path);

private:
    friend std::optional<std::string> tavro_binary_path(const TavroLocator& locator);
    friend bool tavro_available(const TavroLocator& locator);
    struct Shared;
    explicit TavroLocator(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// Runs find_tavro_binary once (blocking) and keeps its answer.
TavroLocator new_tavro_locator();
// A copy of the path, taken under the shared lock; none when tavro was not found.
std::optional<std::string> tavro_binary_path(const TavroLocator& locator);
// Whether a path is held (an empty path counts as held: the runner refuses it).
bool tavro_available(const TavroLocator& locator);

}  // namespace vesk
