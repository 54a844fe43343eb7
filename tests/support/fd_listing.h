// What a process holds open, for the tests of inherited descriptors: the descriptors above
// standard error that a program it starts would inherit (no O_CLOEXEC in /proc/<pid>/fdinfo),
// and the listing a shell prints of its own descriptors (`ls -l /proc/$$/fd`, then "FDS-END"),
// read back out of a terminal's output.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/strings.h"

namespace vesk::support {

inline constexpr unsigned kFdinfoCloseOnExec = 02000000;  // O_CLOEXEC in fdinfo's octal "flags"
inline constexpr const char* kFdListingEnd = "FDS-END";

// What /proc/<pid>/fd/<fd> names ("socket:[123]", "/dev/pts/4", "pipe:[9]"); "" once closed.
inline std::string descriptor_target(int pid, int fd) {
    std::error_code ec;
    const auto target =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : target.string();
}

// Every descriptor above standard error of `pid` without O_CLOEXEC, with what it names.
// Descriptors closed while the folder is read are left out.
inline std::map<int, std::string> inheritable_descriptors(int pid) {
    std::map<int, std::string> out;
    const std::filesystem::path info = "/proc/" + std::to_string(pid) + "/fdinfo";
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(info, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const int fd = std::stoi(it->path().filename().string());
        if (fd <= 2) continue;
        const std::string text = read_file(it->path());
        const auto at = text.find("flags:");
        if (at == std::string::npos) continue;  // closed meanwhile
        const unsigned flags = static_cast<unsigned>(std::stoul(text.substr(at + 6), nullptr, 8));
        if ((flags & kFdinfoCloseOnExec) == 0) out[fd] = descriptor_target(pid, fd);
    }
    return out;
}

// Shell commands that list the descriptors of the shell that runs them ($$) with `ls -l`, then
// print kFdListingEnd (written so that the typed line's echo does not hold it). `ls` runs as a
// child of the shell, so the listing holds nothing of its own.
inline std::string fd_listing_commands() { return "ls -l /proc/$$/fd; echo FDS''-END"; }

// The descriptors of a listing in `output` (a terminal's, with CR LF line ends), once its end
// marker has come; none before.
inline std::optional<std::map<int, std::string>> listed_descriptors(const std::string& output) {
    const auto end = output.find(std::string(kFdListingEnd) + "\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::map<int, std::string> out;
    for (std::string line : split_lines(output.substr(0, end))) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto arrow = line.find(" -> ");
        const auto name = arrow == std::string::npos ? arrow : line.rfind(' ', arrow - 1);
        if (name == std::string::npos || line.find(" -> ", arrow + 1) != std::string::npos) continue;
        const std::string fd = line.substr(name + 1, arrow - name - 1);
        if (fd.empty() || fd.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string target = line.substr(arrow + 4);
        // ls quotes a name with special characters: 'socket:[123]'.
        if (target.size() >= 2 && target.front() == '\'' && target.back() == '\'') target = target.substr(1, target.size() - 2);
        out[std::stoi(fd)] = target;
    }
    return out;
}

// The entries of a listing that are not its terminal ("/dev/pts/N", or "/dev/tty", which an
// interactive shell opens for its job control) nor `script` (which a shell holds open while
// it runs a script), as "fd -> target".
inline std::vector<std::string> foreign_descriptors(const std::map<int, std::string>& listed,
                                                    const std::string& script) {
    std::vector<std::string> out;
    for (const auto& [fd, target] : listed) {
        if (target.starts_with("/dev/pts/") || target == "/dev/tty" || target == script) continue;
        out.push_back(std::to_string(fd) + " -> " + target);
    }
    return out;
}

// How many of `foreign` are sockets.
inline std::size_t socket_count(const std::vector<std::string>& foreign) {
    std::size_t n = 0;
    for (const auto& entry : foreign) n += entry.find("socket:") != std::string::npos;
    return n;
}

}  // namespace vesk::support
