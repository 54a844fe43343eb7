// Watching processes from a test: their state in /proc, and polling until something holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/strings.h"

namespace vesk::support {

inline constexpr auto kEventuallyLimit = std::chrono::milliseconds(5000);
inline constexpr auto kEventuallyPoll = std::chrono::milliseconds(1);

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or none when no such process.
inline std::optional<char> process_state(int pid) {
    std::string text;
    try {  // the process may vanish while its file is read
        text = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto close = text.rfind(')');  // the command name in brackets may hold anything
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    return text[close + 2];
}

// What /proc/<pid>/exe names (the program after its exec), or "" when it cannot be read.
inline std::filesystem::path process_exe(int pid) {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored);
}

// Polls `done` until it holds or `limit` has passed, then asks it once more (work done on other
// threads or in other processes).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = kEventuallyLimit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(kEventuallyPoll);
    }
    return done();
}

// Whether `pid` is a live process: a zombie no longer counts (it only waits to be reaped, and
// the container's first process may never do that).
inline bool process_alive(int pid) {
    const auto state = process_state(pid);
    return state && *state != 'Z';
}

// The resident memory of a process in bytes, from /proc; 0 when it cannot be read.
inline std::size_t resident_bytes(int pid) {
    std::string status;
    try {
        status = read_file("/proc/" + std::to_string(pid) + "/status");
    } catch (const std::exception&) {
        return 0;
    }
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// The children of a live process, from each of its threads' /proc children lists.
inline std::vector<int> child_pids(int pid) {
    std::vector<int> out;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::string list;
        try {  // a thread may end while its file is read
            list = read_file(task.path() / "children");
        } catch (const std::exception&) {
            continue;
        }
        std::size_t at = 0;
        while (at < list.size()) {
            const std::size_t end = list.find(' ', at);
            const std::string word = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!word.empty()) out.push_back(std::stoi(word));
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return out;
}

}  // namespace vesk::support
