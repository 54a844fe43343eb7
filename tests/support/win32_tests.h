// What the tests of the Windows platform modules share: telling Wine from Windows, names no
// other run uses, a task run to its end on a context of its own, and reading a child's pipe
// until it says a word.
#pragma once

#include <windows.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/random.h"

namespace vesk::support {

// Wine names itself through an export of its ntdll.
inline bool under_wine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Twelve random hex digits, for names that no other test run takes.
inline std::string random_suffix() {
    unsigned char bytes[6];
    EXPECT_TRUE(platform::system_random(bytes, sizeof bytes).ok());
    std::string text;
    for (unsigned char b : bytes) text += "0123456789abcdef"[b & 15];
    return text;
}

// Runs `task` on an io_context of its own until it is done, and gives its value.
template <class T>
T run_async(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
    io.run();
    return std::move(*result);
}

// Reads the parent's end of a child's pipe (overlapped, as ChildProcess makes it) until what
// came holds `word`, the pipe ends, or `limit` passes; everything read.
inline std::string read_until_word(const platform::Fd& pipe, std::string_view word,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string seen;
    char buf[512];
    const auto until = ::GetTickCount64() + static_cast<ULONGLONG>(limit.count());
    while (seen.find(word) == std::string::npos && ::GetTickCount64() < until) {
        OVERLAPPED at{};
        at.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD n = 0;
        HANDLE h = reinterpret_cast<HANDLE>(pipe.get());
        if (!::ReadFile(h, buf, sizeof buf, &n, &at) && ::GetLastError() == ERROR_IO_PENDING)
            ::GetOverlappedResult(h, &at, &n, TRUE);
        ::CloseHandle(at.hEvent);
        if (n == 0) break;
        seen.append(buf, n);
    }
    return seen;
}

}  // namespace vesk::support
