// An LD_PRELOAD library that makes one call fail, for the fault tests of the real program:
// the Nth write, fsync (or fdatasync) or rename whose file lies under a given path prefix
// fails with the given errno, and every other call goes through untouched.
//
//   VESK_FAULT_PREFIX  the path prefix (a folder, or a folder and the start of a file name)
//   VESK_FAULT_CALL    write, fsync or rename
//   VESK_FAULT_NTH     which matching call fails, from 1 (default 1)
//   VESK_FAULT_ERRNO   the error number (default EIO)
//   VESK_FAULT_LOG     when set, a line "<call> <path>" is appended to it when the fault fires
//
// A write or fsync matches by the path its descriptor names, a rename by either of its paths.
// Built without the sanitizers; the sanitizer build's program needs
// ASAN_OPTIONS=verify_asan_link_order=0 beside it.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

enum class Call { None, Write, Fsync, Rename };

struct Config {
    const char* prefix = nullptr;
    Call call = Call::None;
    long nth = 1;
    int error = EIO;
    const char* log = nullptr;
};

Config load_config() {
    Config config;
    config.prefix = getenv("VESK_FAULT_PREFIX");
    const char* call = getenv("VESK_FAULT_CALL");
    if (config.prefix == nullptr || *config.prefix == '\0' || call == nullptr) return config;
    if (strcmp(call, "write") == 0) config.call = Call::Write;
    if (strcmp(call, "fsync") == 0) config.call = Call::Fsync;
    if (strcmp(call, "rename") == 0) config.call = Call::Rename;
    if (const char* nth = getenv("VESK_FAULT_NTH")) config.nth = strtol(nth, nullptr, 10);
    if (const char* error = getenv("VESK_FAULT_ERRNO")) config.error = static_cast<int>(strtol(error, nullptr, 10));
    config.log = getenv("VESK_FAULT_LOG");
    return config;
}

const Config& config() {
    static const Config loaded = load_config();
    return loaded;
}

std::atomic<long> seen{0};

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool under_prefix(const char* path) {
    const char* prefix = config().prefix;
    return path != nullptr && strncmp(path, prefix, strlen(prefix)) == 0;
}

bool fd_path(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, size - 1);
    if (n <= 0) return false;
    out[n] = '\0';
    return true;
}

// The path a name given relative to a directory descriptor stands for.
void at_path(int dirfd, const char* name, char* out, size_t size) {
    if (name[0] == '/' || dirfd == AT_FDCWD) {
        if (name[0] != '/' && getcwd(out, size) != nullptr) {
            strncat(out, "/", size - strlen(out) - 1);
            strncat(out, name, size - strlen(out) - 1);
        } else {
            snprintf(out, size, "%s", name);
        }
        return;
    }
    char dir[PATH_MAX];
    if (!fd_path(dirfd, dir, sizeof dir)) dir[0] = '\0';
    snprintf(out, size, "%s/%s", dir, name);
}

void log_fault(const char* call, const char* path) {
    if (config().log == nullptr) return;
    const int fd = open(config().log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[PATH_MAX + 32];
    const int n = snprintf(line, sizeof line, "%s %s\n", call, path);
    static auto real_write = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (n > 0) (void)real_write(fd, line, static_cast<size_t>(n));
    close(fd);
}

// Whether this call is the one to fail; counts the matching calls.
bool strikes(Call call, const char* name, const char* path) {
    if (config().call != call || !under_prefix(path)) return false;
    if (seen.fetch_add(1) + 1 != config().nth) return false;
    log_fault(name, path);
    return true;
}

bool fd_strikes(Call call, const char* name, int fd) {
    if (config().call != call) return false;
    char path[PATH_MAX];
    return fd_path(fd, path, sizeof path) && strikes(call, name, path);
}

bool rename_strikes(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    if (config().call != Call::Rename) return false;
    char from[PATH_MAX];
    char to[PATH_MAX];
    at_path(olddirfd, oldpath, from, sizeof from);
    at_path(newdirfd, newpath, to, sizeof to);
    return strikes(Call::Rename, "rename", under_prefix(from) ? from : to);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (fd_strikes(Call::Write, "write", fd)) {
        errno = config().error;
        return -1;
    }
    return real(fd, buf, count);
}

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    if (fd_strikes(Call::Fsync, "fsync", fd)) {
        errno = config().error;
        return -1;
    }
    return real(fd);
}

int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    if (fd_strikes(Call::Fsync, "fdatasync", fd)) {
        errno = config().error;
        return -1;
    }
    return real(fd);
}

int rename(const char* oldpath, const char* newpath) {
    static auto real = next<int (*)(const char*, const char*)>("rename");
    if (rename_strikes(AT_FDCWD, oldpath, AT_FDCWD, newpath)) {
        errno = config().error;
        return -1;
    }
    return real(oldpath, newpath);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    if (rename_strikes(olddirfd, oldpath, newdirfd, newpath)) {
        errno = config().error;
        return -1;
    }
    return real(olddirfd, oldpath, newdirfd, newpath);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    if (rename_strikes(olddirfd, oldpath, newdirfd, newpath)) {
        errno = config().error;
        return -1;
    }
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

}  // extern "C"
