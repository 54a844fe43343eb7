// A pipe whose reading end the test holds, filled with lines "#" from the start (written
// without waiting), so that a writer given its writing end is stuck at its first write until
// the test reads. The writing end is a descriptor: a POSIX one, or on Windows one of the C
// runtime (what the log queue takes).
//  - Linux: a pipe of one page, the smallest the kernel allows.
//  - Windows: an anonymous pipe asked for a buffer of one page. Wine 8 takes those 4096 bytes
//    without waiting, then about 32 KiB more of a write that waits.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vesk::support {

class StuckPipe {
public:
#ifdef _WIN32
    StuckPipe() {
        HANDLE write = nullptr;
        EXPECT_TRUE(::CreatePipe(&read_, &write, nullptr, 4096)) << ::GetLastError();
        DWORD mode = PIPE_NOWAIT;
        EXPECT_TRUE(::SetNamedPipeHandleState(write, &mode, nullptr, nullptr)) << ::GetLastError();
        DWORD n = 0;
        while (::WriteFile(write, "#\n", 2, &n, nullptr) && n == 2) filled_ += 2;
        mode = PIPE_WAIT;
        EXPECT_TRUE(::SetNamedPipeHandleState(write, &mode, nullptr, nullptr)) << ::GetLastError();
        write_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(write), _O_WRONLY | _O_BINARY);
        EXPECT_GE(write_, 0);
        EXPECT_GT(filled_, 0u);
    }
    ~StuckPipe() {
        if (write_ >= 0) ::_close(write_);
        close_reader();
    }
    void close_reader() {
        if (read_ != nullptr) ::CloseHandle(read_);
        read_ = nullptr;
    }
    // The bytes waiting in the pipe, unread.
    std::size_t waiting() const {
        DWORD available = 0;
        if (read_ == nullptr || !::PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr)) return 0;
        return available;
    }
#else
    StuckPipe() {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read_ = ends[0];
        write_ = ends[1];
        ::fcntl(write_, F_SETPIPE_SZ, 4096);
        const int flags = ::fcntl(write_, F_GETFL);
        ::fcntl(write_, F_SETFL, flags | O_NONBLOCK);
        while (::write(write_, "#\n", 2) == 2) filled_ += 2;
        ::fcntl(write_, F_SETFL, flags);
        EXPECT_GT(filled_, 0u);
    }
    ~StuckPipe() {
        if (write_ >= 0) ::close(write_);
        close_reader();
    }
    void close_reader() {
        if (read_ >= 0) ::close(read_);
        read_ = -1;
    }
    // The bytes waiting in the pipe, unread.
    std::size_t waiting() const {
        int available = 0;
        if (read_ < 0 || ::ioctl(read_, FIONREAD, &available) != 0) return 0;
        return static_cast<std::size_t>(available);
    }
#endif
    StuckPipe(const StuckPipe&) = delete;
    StuckPipe& operator=(const StuckPipe&) = delete;

    int writer() const { return write_; }
    // The bytes of the filling.
    std::size_t filled() const { return filled_; }

    // Everything that arrives until nothing more comes for `quiet`.
    std::string read_all(std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
        std::string got;
        auto last = std::chrono::steady_clock::now();
        for (;;) {
            const std::size_t available = waiting();
            if (available == 0) {
                if (std::chrono::steady_clock::now() - last > quiet) return got;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const std::size_t n = read_some(got, available);
            if (n == 0) return got;
            last = std::chrono::steady_clock::now();
        }
    }

private:
    // Appends up to `size` bytes of the pipe to `into`; 0 when the read fails.
    std::size_t read_some(std::string& into, std::size_t size) {
        const std::size_t before = into.size();
        into.resize(before + size);
#ifdef _WIN32
        DWORD n = 0;
        if (!::ReadFile(read_, into.data() + before, static_cast<DWORD>(size), &n, nullptr)) n = 0;
        const std::size_t got = n;
#else
        const ssize_t n = ::read(read_, into.data() + before, size);
        const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
#endif
        into.resize(before + got);
        return got;
    }

#ifdef _WIN32
    HANDLE read_ = nullptr;
#else
    int read_ = -1;
#endif
    int write_ = -1;
    std::size_t filled_ = 0;
};

}  // namespace vesk::support
