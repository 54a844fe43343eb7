// Unix stream sockets as the client side of tavro's event stream.
#include "platform/ipc.h"

#include <asio/local/stream_protocol.hpp>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/streamwrite.h"

namespace vesk {

using UnixSocket = asio::local::stream_protocol::socket;

struct IpcStream::Impl {
    explicit Impl(const Executor& ex) : socket(ex) {}
    UnixSocket socket;
};

namespace {


Result<sockaddr_un> endpoint_address(const Path& path, socklen_t& length) {
    const std::string& text = path.native();
    if (text.empty()) return Error::from_errno(ENOENT);
    if (text.find('\0') != std::string::npos) return Error::from_errno(EINVAL);
    if (text.size() > kIpcPathMaxBytes) return Error::from_errno(ENAMETOOLONG);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.data(), text.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return address;
}

struct OwnedFd {
    int fd = -1;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

IpcStream::IpcStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IpcStream::~IpcStream() = default;

awaitable<Result<std::unique_ptr<IpcStream>>> IpcStream::connect(Path path,
                                                                 SteadyTime busy_deadline,
                                                                 const Clock& clock) {
    socklen_t length = 0;
    auto address = endpoint_address(path, length);
    if (!address) co_return address.release_error();
    OwnedFd raw;
    raw.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (raw.fd < 0) co_return Error::from_errno(errno);
    auto ex = co_await asio::this_coro::executor;
    auto impl = std::make_unique<Impl>(ex);
    for (;;) {
        if (::connect(raw.fd, reinterpret_cast<const sockaddr*>(&*address), length) == 0) break;
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN) {
            // The listener's queue is full: the Unix form of "every pipe instance is busy".
            if (clock.now() >= busy_deadline) co_return Error::from_errno(err);
            co_await sleep_for(clock, kIpcBusyRetryPause);
            continue;
        }
        if (err != EINPROGRESS) co_return Error::from_errno(err);
        // Not expected of a Unix socket, but harmless: wait for the outcome.
        asio::error_code ec;
        impl->socket.assign(asio::local::stream_protocol(), raw.fd, ec);
        if (ec) co_return asio_error(ec);
        raw.fd = -1;
        auto [wait_ec] = co_await impl->socket.async_wait(UnixSocket::wait_write,
                                                          asio::experimental::as_tuple(use_awaitable));
        if (wait_ec) {
            co_await rethrow_if_cancelled(wait_ec);
            co_return asio_error(wait_ec);
        }
        int so_error = 0;
        socklen_t so_length = sizeof so_error;
        if (::getsockopt(impl->socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &so_length) != 0)
            co_return Error::from_errno(errno);
        if (so_error != 0) co_return Error::from_errno(so_error);
        impl->socket.non_blocking(true, ec);
        if (ec) co_return asio_error(ec);
        co_return std::unique_ptr<IpcStream>(new IpcStream(std::move(impl)));
    }
    asio::error_code ec;
    impl->socket.assign(asio::local::stream_protocol(), raw.fd, ec);
    if (ec) co_return asio_error(ec);
    raw.fd = -1;
    // Reads never block the thread: try_read answers "would block" instead.
    impl->socket.non_blocking(true, ec);
    if (ec) co_return asio_error(ec);
    co_return std::unique_ptr<IpcStream>(new IpcStream(std::move(impl)));
}

Result<std::optional<std::size_t>> IpcStream::try_read(char* data, std::size_t size) {
    auto& socket = impl_->socket;
    if (!socket.is_open()) return std::optional<std::size_t>(0);
    asio::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(data, size), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::optional<std::size_t>();
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
        return std::optional<std::size_t>(0);
    if (ec) return asio_error(ec);
    return std::optional<std::size_t>(n);
}

awaitable<Result<void>> IpcStream::wait_readable() {
    auto& socket = impl_->socket;
    if (!socket.is_open()) co_return ok();
    auto [ec] = co_await socket.async_wait(UnixSocket::wait_read,
                                           asio::experimental::as_tuple(use_awaitable));
    if (ec) {
        co_await rethrow_if_cancelled(ec);
        co_return asio_error(ec);
    }
    co_return ok();
}

awaitable<Result<void>> IpcStream::write_all(std::string_view bytes) {
    if (!impl_->socket.is_open()) co_return Error::from_errno(EBADF);
    auto writing = platform::write_whole(impl_->socket, bytes);
    const asio::error_code ec = co_await std::move(writing);
    if (ec) co_return asio_error(ec);
    co_return ok();
}

void IpcStream::close() {
    asio::error_code ec;
    impl_->socket.close(ec);
}

std::optional<FileTimeSpec> endpoint_modified_time(const Path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileTimeSpec{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                        static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

}  // namespace vesk
