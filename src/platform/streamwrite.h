// The whole write of bytes to one of the Asio streams of this folder (a pipe end, a Unix
// socket, a named pipe), the same on every system. Pulls in Asio: for .cpp files only.
#pragma once

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/write.hpp>

#include <string_view>

#include "async/async.h"

namespace vesk::platform {

// Writes all of `bytes`, suspending the task while the stream is full. The failure of the
// write, or none when every byte went out; a task that is aborted meanwhile unwinds instead.
template <class Stream>
awaitable<asio::error_code> write_whole(Stream& stream, std::string_view bytes) {
    auto buffer = asio::buffer(bytes.data(), bytes.size());
    auto [ec, n] = co_await asio::async_write(stream, buffer, asio::experimental::as_tuple(use_awaitable));
    (void)n;
    if (ec) co_await rethrow_if_cancelled(ec);
    co_return ec;
}

}  // namespace vesk::platform
