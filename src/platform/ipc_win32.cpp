// Named pipes as the client side of tavro's event stream on Windows: the endpoint path names
// the pipe "\\.\pipe\<path>", opened for overlapped reading and writing and driven by Asio's
// stream handle. Reads go through a buffer of this stream, so try_read can answer without
// waiting: wait_readable fills it.
#include "platform/ipc.h"

#include <asio/windows/stream_handle.hpp>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/streamwrite.h"
#include "platform/widetext_win32.h"

namespace vesk {

namespace {

// Bytes one read of the pipe asks for.
constexpr std::size_t kPipeReadBytes = 8 * 1024;
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01, and per second.
constexpr std::int64_t kEpochDifference = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000;

}  // namespace

struct IpcStream::Impl {
    explicit Impl(const Executor& ex) : pipe(ex) {}
    asio::windows::stream_handle pipe;
    std::vector<char> buffer;   // read from the pipe, not yet taken by try_read
    std::size_t taken = 0;      // bytes of `buffer` already taken
    bool at_end = false;        // the pipe has ended (or broken)
};

IpcStream::IpcStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

IpcStream::~IpcStream() = default;

awaitable<Result<std::unique_ptr<IpcStream>>> IpcStream::connect(Path path, SteadyTime busy_deadline,
                                                                 const Clock& clock) {
    const std::string text = path_utf8(path);
    if (text.find('\0') != std::string::npos) co_return platform::windows_error(ERROR_INVALID_NAME);
    const std::wstring name = L"\\\\.\\pipe\\" + platform::to_wide(text);
    HANDLE h = INVALID_HANDLE_VALUE;
    for (;;) {
        h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        const DWORD err = ::GetLastError();
        if (err != ERROR_PIPE_BUSY) co_return platform::windows_error(err);
        // Every instance is taken: wait for one to come free, then open again.
        if (clock.now() >= busy_deadline) co_return platform::windows_error(err);
        co_await sleep_for(clock, kIpcBusyRetryPause);
    }
    auto ex = co_await asio::this_coro::executor;
    auto impl = std::make_unique<Impl>(ex);
    asio::error_code ec;
    impl->pipe.assign(h, ec);
    if (ec) {
        ::CloseHandle(h);
        co_return asio_error(ec);
    }
    co_return std::unique_ptr<IpcStream>(new IpcStream(std::move(impl)));
}

Result<std::optional<std::size_t>> IpcStream::try_read(char* data, std::size_t size) {
    Impl& s = *impl_;
    if (s.taken < s.buffer.size()) {
        const std::size_t n = std::min(size, s.buffer.size() - s.taken);
        std::memcpy(data, s.buffer.data() + s.taken, n);
        s.taken += n;
        if (s.taken == s.buffer.size()) {
            s.buffer.clear();
            s.taken = 0;
        }
        return std::optional<std::size_t>(n);
    }
    if (s.at_end || !s.pipe.is_open()) return std::optional<std::size_t>(0);
    return std::optional<std::size_t>();
}

awaitable<Result<void>> IpcStream::wait_readable() {
    Impl& s = *impl_;
    if (s.taken < s.buffer.size() || s.at_end || !s.pipe.is_open()) co_return ok();
    s.buffer.resize(kPipeReadBytes);
    s.taken = 0;
    auto [ec, n] = co_await s.pipe.async_read_some(asio::buffer(s.buffer.data(), s.buffer.size()),
                                                   asio::experimental::as_tuple(use_awaitable));
    // Bytes that arrived before a cancellation are kept for the next try_read.
    s.buffer.resize(n);
    if (ec == asio::error::eof || ec == asio::error::broken_pipe ||
        ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED) {
        s.at_end = true;
        co_return ok();
    }
    if (ec) {
        co_await rethrow_if_cancelled(ec);
        if (n > 0) co_return ok();
        co_return asio_error(ec);
    }
    co_return ok();
}

awaitable<Result<void>> IpcStream::write_all(std::string_view bytes) {
    if (!impl_->pipe.is_open()) co_return platform::windows_error(ERROR_INVALID_HANDLE);
    auto writing = platform::write_whole(impl_->pipe, bytes);
    const asio::error_code ec = co_await std::move(writing);
    if (ec) co_return asio_error(ec);
    co_return ok();
}

void IpcStream::close() {
    asio::error_code ec;
    impl_->pipe.close(ec);
}

std::optional<FileTimeSpec> endpoint_modified_time(const Path& path) {
    // The ordinary metadata query: links and other name surrogates followed to their target.
    auto wide = platform::wide_path(path.native());
    if (!wide) return std::nullopt;
    HANDLE h = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    FILETIME written;
    const BOOL got = ::GetFileTime(h, nullptr, nullptr, &written);
    ::CloseHandle(h);
    if (!got) return std::nullopt;
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime) -
        kEpochDifference;
    std::int64_t seconds = ticks / kTicksPerSecond;
    std::int64_t rest = ticks % kTicksPerSecond;
    if (rest < 0) {  // before 1970
        rest += kTicksPerSecond;
        --seconds;
    }
    return FileTimeSpec{seconds, static_cast<std::uint32_t>(rest * 100)};
}

}  // namespace vesk
