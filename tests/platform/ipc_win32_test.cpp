// The event-stream client on Windows against a named-pipe server in the test: lines both ways,
// the end of the stream, a missing pipe, and a busy pipe waited for until an instance is free.
#include "platform/ipc.h"

#include <windows.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/widetext_win32.h"
#include "support/win32_tests.h"

namespace vesk {
namespace {

using support::random_suffix;
using support::run_async;

std::string endpoint_name() { return "vesk-ipc-test-" + random_suffix(); }

HANDLE make_server(const std::string& name, DWORD instances) {
    const std::wstring wide = L"\\\\.\\pipe\\" + platform::to_wide(name);
    return ::CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                              instances, 4096, 4096, 0, nullptr);
}

asio::awaitable<Result<std::string>> talk(std::string name) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto stream = co_await IpcStream::connect(Path(name), deadline);
    if (!stream) co_return stream.release_error();
    auto wrote = co_await (*stream)->write_all("{\"subscribe\":true}\n");
    if (!wrote) co_return wrote.release_error();
    std::string got;
    char buf[64];
    for (;;) {
        auto read = (*stream)->try_read(buf, sizeof buf);
        if (!read) co_return read.release_error();
        if (!*read) {
            auto waited = co_await (*stream)->wait_readable();
            if (!waited) co_return waited.release_error();
            continue;
        }
        if (**read == 0) break;  // the server closed its end
        got.append(buf, **read);
    }
    co_return got;
}

TEST(IpcStream, LinesBothWaysAndTheEndOfTheStream) {
    const std::string name = endpoint_name();
    HANDLE server = make_server(name, 1);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::string request;
    std::thread serving([&] {
        ::ConnectNamedPipe(server, nullptr);
        char buf[256];
        DWORD n = 0;
        while (request.find('\n') == std::string::npos && ::ReadFile(server, buf, sizeof buf, &n, nullptr) && n > 0)
            request.append(buf, n);
        const std::string events = "{\"event\":\"a\"}\n{\"event\":\"b\"}\n";
        ::WriteFile(server, events.data(), static_cast<DWORD>(events.size()), &n, nullptr);
        ::FlushFileBuffers(server);
        ::DisconnectNamedPipe(server);
        ::CloseHandle(server);
    });
    auto got = run_async(talk(name));
    serving.join();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(request, "{\"subscribe\":true}\n");
    EXPECT_EQ(*got, "{\"event\":\"a\"}\n{\"event\":\"b\"}\n");
}

TEST(IpcStream, AMissingPipeIsOsError2) {
    auto got = run_async(talk(endpoint_name()));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().os_code(), 2) << got.error().text();
    EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
}

asio::awaitable<Result<bool>> connect_once(std::string name, std::chrono::milliseconds patience) {
    auto stream = co_await IpcStream::connect(Path(name), std::chrono::steady_clock::now() + patience);
    if (!stream) co_return stream.release_error();
    co_return true;
}

TEST(IpcStream, ABusyPipeIsWaitedForUntilAnInstanceIsFree) {
    const std::string name = endpoint_name();
    HANDLE first = make_server(name, 1);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Another client holds the only instance.
    const std::wstring wide = L"\\\\.\\pipe\\" + platform::to_wide(name);
    HANDLE holder = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    auto refused = run_async(connect_once(name, std::chrono::milliseconds(300)));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().os_code(), ERROR_PIPE_BUSY) << refused.error().text();

    // The instance comes free while the client waits: it opens again and gets it.
    std::thread freeing([&] {
        ::Sleep(300);
        ::CloseHandle(holder);
        ::DisconnectNamedPipe(first);
        ::ConnectNamedPipe(first, nullptr);
    });
    auto opened = run_async(connect_once(name, std::chrono::seconds(10)));
    freeing.join();
    ::CloseHandle(first);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
}

TEST(EndpointModifiedTime, FollowsTheFileAndIsNoneWhenMissing) {
    EXPECT_FALSE(endpoint_modified_time(Path("C:\\no\\such\\tavro.sock")).has_value());
    wchar_t temp[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, temp);
    const std::wstring file = std::wstring(temp) + platform::to_wide(endpoint_name());
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME t;
    const ULONGLONG ticks = 116444736000000000ULL + 10000001ULL;  // 1970, 1 s and 100 ns
    t.dwLowDateTime = static_cast<DWORD>(ticks);
    t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &t));
    ::CloseHandle(h);
    auto got = endpoint_modified_time(Path(file));
    ::DeleteFileW(file.c_str());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->seconds, 1);
    EXPECT_EQ(got->nanoseconds, 100u);
}

}  // namespace
}  // namespace vesk
