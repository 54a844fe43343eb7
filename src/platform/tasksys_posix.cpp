// The scheduled-task system facts on POSIX; see tasksys.h.
#include "platform/tasksys.h"

#include <iconv.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/process.h"

namespace vesk::platform {

namespace {

constexpr unsigned kUtf8CodePage = 65001;
// getpwuid_r's buffer when sysconf names no size.
constexpr std::size_t kPasswdBufferBytes = 16 * 1024;
// The longest executable path readlink is given room for.
constexpr std::size_t kExePathMaxBytes = 64 * 1024;

std::string login_name_of(uid_t uid) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : kPasswdBufferBytes);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < 64 * kPasswdBufferBytes) {
        buffer.resize(buffer.size() * 2);
    }
    return found != nullptr && found->pw_name != nullptr ? std::string(found->pw_name) : "";
}

}  // namespace

std::optional<std::string> system_tool_path(std::string_view name) {
    auto found = resolve_program(std::string(name));
    if (!found) return std::nullopt;
    return found.release_value();
}

bool task_scheduler_available() {
    return system_tool_path(kSchtasksTool).has_value() &&
           system_tool_path(kPowerShellTool).has_value();
}

Result<std::string> current_user_sam_name() {
    struct utsname names {};
    if (::uname(&names) != 0) return Error::from_errno(errno);
    std::string node(names.nodename);
    node = node.substr(0, node.find('.'));
    return node + "\\" + login_name_of(::geteuid());
}

Result<std::string> current_exe_path() {
    std::string buffer(4096, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return Error::from_errno(errno);
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        if (buffer.size() >= kExePathMaxBytes) return Error::from_errno(ENAMETOOLONG);
        buffer.resize(buffer.size() * 2);
    }
}

unsigned console_output_code_page() { return 0; }

std::optional<std::string> multibyte_to_utf8(unsigned code_page, std::string_view bytes) {
    if (code_page == 0) return std::nullopt;
    const std::string from = code_page == kUtf8CodePage ? "UTF-8" : "CP" + std::to_string(code_page);
    iconv_t cd = ::iconv_open("UTF-8", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(bytes.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* dest = out.data();
    std::size_t out_left = out.size();
    const std::size_t rc = ::iconv(cd, &in, &in_left, &dest, &out_left);
    ::iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

bool is_sharing_violation(const Error&) { return false; }

}  // namespace vesk::platform
