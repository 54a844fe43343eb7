// Pipe ends on Windows: one end of an overlapped named pipe (the child pipes of process_win32)
// driven by Asio's stream handle. Windows gives no readiness of a pipe, so the ByteSource side
// reads into the stream's own buffer: wait_readable fills it, try_read answers from it.
#include "platform/pipestream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/windows/stream_handle.hpp>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/streamwrite.h"

namespace vesk::platform {

namespace {

// Bytes a wait for readable data asks of the pipe at once.
constexpr std::size_t kReadBuffer = 16 * 1024;

bool is_end(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::broken_pipe || ec.value() == ERROR_BROKEN_PIPE ||
           ec.value() == ERROR_PIPE_NOT_CONNECTED || ec.value() == ERROR_HANDLE_EOF;
}

}  // namespace

struct PipeStream::Impl {
    explicit Impl(const Executor& ex) : stream(ex) {}
    asio::windows::stream_handle stream;
    std::vector<char> buffer;  // read by a wait, not yet taken
    std::size_t taken = 0;
    bool at_end = false;

    // Bytes of the buffer into `data`; 0 when it holds none.
    std::size_t take(char* data, std::size_t size) {
        const std::size_t n = std::min(size, buffer.size() - taken);
        std::memcpy(data, buffer.data() + taken, n);
        taken += n;
        if (taken == buffer.size()) {
            buffer.clear();
            taken = 0;
        }
        return n;
    }
};

PipeStream::PipeStream(const Executor& ex, Fd fd) : impl_(std::make_unique<Impl>(ex)) {
    if (!fd.is_open()) return;
    asio::error_code ec;
    HANDLE raw = reinterpret_cast<HANDLE>(fd.release());
    impl_->stream.assign(raw, ec);
    if (ec) ::CloseHandle(raw);
}

PipeStream::PipeStream(PipeStream&& other) noexcept = default;
PipeStream& PipeStream::operator=(PipeStream&& other) noexcept = default;
PipeStream::~PipeStream() = default;

bool PipeStream::is_open() const { return impl_ && impl_->stream.is_open(); }

awaitable<Result<std::size_t>> PipeStream::read_some(char* data, std::size_t size) {
    if (!impl_) co_return std::size_t{0};
    if (impl_->taken < impl_->buffer.size()) co_return impl_->take(data, size);
    if (impl_->at_end || !is_open()) co_return std::size_t{0};
    auto buffer = asio::buffer(data, size);
    auto [ec, n] = co_await impl_->stream.async_read_some(buffer, asio::experimental::as_tuple(use_awaitable));
    if (n > 0) co_return n;
    if (is_end(ec)) {
        impl_->at_end = true;
        co_return std::size_t{0};
    }
    if (ec) {
        co_await rethrow_if_cancelled(ec);
        co_return asio_error(ec);
    }
    co_return n;
}

awaitable<Result<void>> PipeStream::write_all(std::string_view bytes) {
    if (!is_open()) co_return Error::from_windows_error(ERROR_INVALID_HANDLE);
    auto writing = platform::write_whole(impl_->stream, bytes);
    const asio::error_code ec = co_await std::move(writing);
    if (is_end(ec)) co_return fail("the pipe's reader has gone", ErrorKind::BrokenPipe);
    if (ec) co_return asio_error(ec);
    co_return ok();
}

Result<std::size_t> PipeStream::try_write(std::string_view) {
    // An overlapped pipe takes no write that returns before it is done: every write goes
    // through write_all.
    if (!is_open()) return Error::from_windows_error(ERROR_INVALID_HANDLE);
    return std::size_t{0};
}

Result<std::optional<std::size_t>> PipeStream::try_read(char* data, std::size_t size) {
    if (!impl_) return std::optional<std::size_t>(0);
    if (impl_->taken < impl_->buffer.size()) return std::optional<std::size_t>(impl_->take(data, size));
    if (impl_->at_end || !is_open()) return std::optional<std::size_t>(0);
    return std::optional<std::size_t>();
}

awaitable<Result<void>> PipeStream::wait_readable() {
    if (!impl_ || impl_->taken < impl_->buffer.size() || impl_->at_end || !is_open()) co_return ok();
    impl_->buffer.resize(kReadBuffer);
    impl_->taken = 0;
    auto reading = impl_->stream.async_read_some(asio::buffer(impl_->buffer.data(), impl_->buffer.size()),
                                                 asio::experimental::as_tuple(use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    // Bytes that came before a cancellation are kept for the next try_read.
    impl_->buffer.resize(n);
    if (n > 0) co_return ok();
    if (is_end(ec)) {
        impl_->at_end = true;
        co_return ok();
    }
    co_await rethrow_if_cancelled(ec);
    if (ec) co_return asio_error(ec);
    co_return ok();
}

void PipeStream::close() {
    if (!impl_) return;
    asio::error_code ec;
    impl_->stream.close(ec);
}

}  // namespace vesk::platform
