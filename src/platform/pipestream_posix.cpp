// Pipe ends on POSIX: an Asio stream descriptor, read and written in non-blocking mode.
#include "platform/pipestream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/streamwrite.h"

namespace vesk::platform {

struct PipeStream::Impl {
    explicit Impl(const Executor& ex) : stream(ex) {}
    asio::posix::stream_descriptor stream;
};

PipeStream::PipeStream(const Executor& ex, Fd fd) : impl_(std::make_unique<Impl>(ex)) {
    if (!fd.is_open()) return;
    asio::error_code ec;
    int raw = fd.release();
    impl_->stream.assign(raw, ec);
    if (ec) ::close(raw);
}

PipeStream::PipeStream(PipeStream&& other) noexcept = default;
PipeStream& PipeStream::operator=(PipeStream&& other) noexcept = default;
PipeStream::~PipeStream() = default;

bool PipeStream::is_open() const { return impl_ && impl_->stream.is_open(); }

awaitable<Result<std::size_t>> PipeStream::read_some(char* data, std::size_t size) {
    if (!is_open()) co_return std::size_t{0};
    auto buffer = asio::buffer(data, size);
    auto [ec, n] = co_await impl_->stream.async_read_some(buffer, asio::experimental::as_tuple(use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) {
        co_await rethrow_if_cancelled(ec);
        co_return asio_error(ec);
    }
    co_return n;
}

awaitable<Result<void>> PipeStream::write_all(std::string_view bytes) {
    if (!is_open()) co_return Error::from_errno(EBADF);
    auto writing = platform::write_whole(impl_->stream, bytes);
    const asio::error_code ec = co_await std::move(writing);
    if (ec) co_return asio_error(ec);
    co_return ok();
}

Result<std::size_t> PipeStream::try_write(std::string_view bytes) {
    if (!is_open()) return Error::from_errno(EBADF);
    asio::error_code ec;
    impl_->stream.non_blocking(true, ec);
    if (ec) return asio_error(ec);
    const std::size_t written = impl_->stream.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::size_t{0};
    if (ec) return asio_error(ec);
    return written;
}

Result<std::optional<std::size_t>> PipeStream::try_read(char* data, std::size_t size) {
    if (!is_open()) return std::optional<std::size_t>(0);
    asio::error_code ec;
    impl_->stream.non_blocking(true, ec);
    if (ec) return Error(ec.message());
    std::size_t n = impl_->stream.read_some(asio::buffer(data, size), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::optional<std::size_t>();
    if (ec == asio::error::eof) return std::optional<std::size_t>(0);
    if (ec) return asio_error(ec);
    return std::optional<std::size_t>(n);
}

awaitable<Result<void>> PipeStream::wait_readable() {
    if (!is_open()) co_return ok();
    auto waiting = impl_->stream.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::experimental::as_tuple(use_awaitable));
    auto [ec] = co_await std::move(waiting);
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
